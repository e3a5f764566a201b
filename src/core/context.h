// The request context: what the SDK tells the cloud service about the
// application, the SDK itself, the system, the device, the network, the
// location, and a set of free "custom" values.
//
// Every component that sends cloud requests keeps its own Context, fills its
// fields directly, merges the application's context text into it
// (UpdateContext) and sends ToJson()'s text as the request's "context".
//
// Thread-safety: one owner thread fills and reads the public fields. The
// operations (ToJson, UpdateContext, SetParam, RemoveParam, copying) each run
// under the context's own lock, so they may be called from several threads at
// once, as long as nobody writes a public field at the same time. Copying
// reads the source under the source's lock.
#ifndef ORV_CORE_CONTEXT_H_
#define ORV_CORE_CONTEXT_H_

#include <json/value.h>

#include <map>
#include <string>

#include "core/thread_safety.h"

namespace orv {

class Context {
 public:
  Context();
  Context(const Context& other);
  Context& operator=(const Context& other);
  ~Context();

  // The context JSON text (compact, members in byte order, final line feed).
  // Stamps the system time and merges the custom fields into the custom
  // value, which keeps them for later calls.
  std::string ToJson();

  // Merges an application context text (a strict JSON object) into the
  // fields and replaces the custom value by its "custom" object. False when
  // the text is empty or not JSON; the fields are then unchanged.
  bool UpdateContext(const std::string& text);

  // Adds or replaces one extra parameter, written as a text member of
  // "custom". An empty key or value is refused.
  void SetParam(const std::string& key, const std::string& value);
  void RemoveParam(const std::string& key);

  // The text value of text.section.key; false (with a log line) when the text
  // is not JSON, the section is missing or not an object, or the value is
  // missing or not a text.
  static bool GetContextValue(const std::string& section, const std::string& key, const std::string& text,
                              std::string* value);
  // The text's "custom" object; false when there is none.
  static bool GetCustom(const std::string& text, Json::Value* custom);

  // Fields, in the order of the context's sections.
  std::string sdk_name;
  std::string sdk_version;
  std::string sdk_language;
  std::string app_name;
  std::string app_version;
  std::string app_developer;  // taken from updates, never written
  std::string system_name;
  std::string system_version;
  std::string system_time;  // set by ToJson
  std::string system_timezone;
  std::string system_locale;
  std::string device_uuid;
  std::string device_model;
  std::string device_brand;
  std::string device_type;
  std::string device_imei;
  std::string network_ip;
  std::string network_mac;
  std::string network_type;
  std::string bluetooth_state;  // "connected", "unconnected" or other
  std::string network_subtype;
  std::string network_carrier;
  std::string longitude;
  std::string latitude;
  std::string address_l1;
  std::string address_l2;
  std::string address_l3;
  std::string address_l4;
  std::string address_l5;
  std::string city_code;
  std::string dialect;
  // Custom fields, written into "custom" when not empty.
  std::string wakeup_mode;
  std::string wakeup_word;
  std::string wakeup_confid_start;
  std::string wakeup_confid_end;
  std::string wakeup_decision;
  std::string voice_len;
  std::string tts_interrupted;  // "not_interrupt" when empty
  std::string tts_package_name;
  std::string sourcefrom;
  std::string source_from;
  std::string system_media_volume;
  std::string kws_model_ver;
  std::string is_dynamic_thresh;

 private:
  // A copy constructor holds only the source's lock: the new object is not
  // shared yet.
  void CopyFieldsFrom(const Context& other) REQUIRES(mutex_, other.mutex_);

  mutable Mutex mutex_;
  Json::Value custom_ GUARDED_BY(mutex_);  // null until ToJson or an update makes it an object
  std::map<std::string, std::string> extra_params_ GUARDED_BY(mutex_);
};

}  // namespace orv

#endif  // ORV_CORE_CONTEXT_H_
