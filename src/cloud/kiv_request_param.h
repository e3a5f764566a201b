// The parameters of one cloud request and the JSON commands built from them.
//
// Every cloud request owns one `IKivRequestParam`: the connection settings the
// protocol session reads when it connects (token, direct address, time-outs),
// the command header's identifiers (task id, message id, namespace, name,
// application key), the request context, the service's own payload settings
// and the custom parameters. One subclass per service mode adds its keys and
// writes its commands (see cloud/request_params.h).
//
// A command is one compact JSON line: "header" (appkey, message_id, name,
// namespace, task_id), a "payload" where the service has one, and a
// "context" where the command carries it; members sorted by name at every
// depth; a final line feed. Every command gets a fresh message id under the
// request's one task id.
//
// Thread-safety: none. The owner sets parameters before the start command;
// the session builds one command at a time. Building writes the name and
// the message id, so two builders (or a builder and `setParam`) must never
// run at once on one object.
#ifndef ORV_CLOUD_KIV_REQUEST_PARAM_H_
#define ORV_CLOUD_KIV_REQUEST_PARAM_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

#include "transport/connect_setup.h"

// Service modes of the cloud requests.
enum KivServiceMode {
  kKivModeRecognizer = 0,
  kKivModeWakeWordVerifier = 1,
  kKivModeSynthesis = 2,
  kKivModeAssistantV3 = 3,
  kKivModeVoiceprintRecognizer = 4,
  kKivModeVoiceprintManager = 5,
  kKivModeDialogAssistant = 6,
  kKivModeVirtualAssistant = 7,
  kKivModeTranscriber = 8,
};

class IKivRequestParam {
 public:
  IKivRequestParam(const IKivRequestParam&) = delete;
  IKivRequestParam& operator=(const IKivRequestParam&) = delete;
  virtual ~IKivRequestParam();

  // Command texts with their final line feed, or "{}" where the service has
  // no such command. Each call sets the name and a fresh message id.
  virtual std::string getStartCommand() = 0;
  virtual std::string getControlCommand();
  virtual std::string getStopCommand() = 0;
  virtual std::string getStartUpdateCommand();
  virtual std::string getStopUpdateCommand();
  virtual std::string getExecuteDialogCommand();

  // Keeps the context JSON text; null leaves it unchanged.
  virtual void setContext(const char* text);
  // 0 when the key was taken (a key nobody knows becomes a custom parameter,
  // first value kept), -1 when it was refused (null value, invalid JSON,
  // unsupported encoding).
  virtual int setParam(const char* key, const char* value);
  // No stored value is given back: an empty text.
  virtual std::string getParam(const char* key);
  virtual int setToken(const char* token);
  virtual void setDnsTimeout(int ms) { dns_timeout_ms_ = ms; }
  virtual void setSendTimeoutOnHttpDns(int ms) { send_timeout_direct_ms_ = ms; }
  virtual void setSendTimeoutOnLocalDns(int ms) { send_timeout_lookup_ms_ = ms; }
  virtual void setRecvTimeout(int ms) { recv_timeout_ms_ = ms; }

  // What the session and the request object read.
  int mode() const { return mode_; }
  const std::string& url() const { return url_; }
  const std::string& outputFormat() const { return output_format_; }
  const std::string& token() const { return token_; }
  const std::string& directAddress() const { return direct_address_; }
  void clearDirectAddress() { direct_address_.clear(); }
  bool directHost() const { return direct_host_; }
  int timeoutSeconds() const { return timeout_seconds_; }
  int dnsTimeoutMs() const { return dns_timeout_ms_; }
  int sendTimeoutOnHttpDnsMs() const { return send_timeout_direct_ms_; }
  int sendTimeoutOnLocalDnsMs() const { return send_timeout_lookup_ms_; }
  int recvTimeoutMs() const { return recv_timeout_ms_; }
  const std::string& taskId() const { return task_id_; }
  const std::string& messageId() const { return message_id_; }
  const std::string& name() const { return name_; }
  const std::string& nameSpace() const { return namespace_; }
  const std::string& context() const { return context_; }
  // The set-up deadline of the connection and the cancel of its set-up (the
  // owner that may cancel a start sets it before the start).
  transport::ConnectLimits& connectLimits() { return connect_limits_; }
  const transport::ConnectLimits& connectLimits() const { return connect_limits_; }
  // The service's audio format ("format" key); empty when it has none.
  std::string format() const;
  // The value `command` was written from, when it is the text of the last
  // command built and that command was built while a command line could be
  // written (the log level at info or below); null otherwise. The sessions
  // write their command lines from it instead of parsing the text again.
  const Json::Value* CommandValue(const std::string& command) const;

 protected:
  // How a service key's text value is converted and stored.
  enum class Kind {
    kText,             // stored unchanged
    kInteger,          // leading blanks, sign, digits; 0 without digits
    kPositiveInteger,  // as kInteger, stored only when above 0
    kTriState,         // "true" 1, "false" 0, else unchanged; -1 unset
    kSetOnlyFlag,      // "true" sets it for good; anything else leaves it
    kNumericFlag,      // decimal conversion: non-zero sets, zero clears
    kReal,             // decimal real held in single precision
    kJsonLenient,      // any JSON value, comments allowed
    kJsonStrict,       // an object or an array, no comments
    kJsonArray,        // lenient, and the value must be an array
    kEncoding,         // "UTF-8" or "GBK"
    kConvertedText,    // text stored after the "FileEncoding" conversion
  };

  // How a command attaches the request context.
  enum class ContextRule {
    kNone,            // never
    kLenient,         // any JSON value; "parse context failed" at error
    kLenientWarning,  // the same, logged at warning
    kStrict,          // only an object or an array
    kObjectWithApp,   // only an object with a non-null "app"
  };

  // How the custom parameters' "payload[%s] = %s" lines are logged.
  enum class CustomLog { kDebug, kInfo, kSilent };

  struct Field {
    Kind kind = Kind::kText;
    std::string text;
    int32_t number = 0;
    float real = 0.0f;
    Json::Value json;
  };

  IKivRequestParam(int mode, const char* tag, const char* name_space, const char* output_format);

  // Declares a service key with its kind and default.
  void Declare(const char* key, Kind kind, const char* default_text = "");
  void Declare(const char* key, Kind kind, int32_t default_number);
  void DeclareReal(const char* key, float default_real);

  const std::string& Text(const char* key) const;
  int32_t Number(const char* key) const;
  float Real(const char* key) const;
  const Json::Value& JsonValue(const char* key) const;

  // The per-service log line written before the base keys are looked at.
  virtual void LogSetParam(const char* key, const char* value);

  // Sets the name and a fresh message id (through `setParam`, as a caller
  // would) and answers the header object.
  Json::Value BeginCommand(const std::string& command_name);
  // Adds the custom parameters as text members, replacing same-named ones.
  void AddCustomParams(Json::Value* payload, CustomLog log) const;
  // Assembles the root from the header, the payload (null: none) and the
  // context, and writes it (the root kept for CommandValue while a command
  // line could be written).
  std::string FinishCommand(Json::Value header, const Json::Value* payload, ContextRule rule);

  const char* tag() const { return tag_; }

 private:
  // 0 taken, -1 refused, 1 not a base key.
  // `shown` is the value as the log line shows it, null when the line is not
  // written.
  int SetBaseParam(const std::string& key, const char* value, const char* shown);
  int SetServiceParam(Field* field, const char* key, const char* value);

  const char* const tag_;
  const int mode_;

  std::string url_;
  std::string output_format_;
  std::string token_;
  std::string direct_address_;
  int timeout_seconds_ = -1;
  int dns_timeout_ms_ = 5000;
  int send_timeout_direct_ms_ = 5000;
  int send_timeout_lookup_ms_ = 5000;
  int recv_timeout_ms_ = 12000;
  transport::ConnectLimits connect_limits_;
  std::string message_id_;
  std::string task_id_;
  std::string namespace_;
  std::string name_;
  std::string appkey_;
  std::string context_;
  std::map<std::string, std::string> custom_;
  bool direct_host_ = false;
  // The last command's value and text, while its line can be written (the
  // text empty otherwise).
  Json::Value last_command_;
  std::string last_command_text_;

  std::map<std::string, Field> fields_;
};

// Decimal conversions of parameter texts: leading white space, an optional
// sign and the digits (and for reals the fraction and exponent) that follow;
// 0 when there are none. Integers saturate at the 32-bit range.
int32_t ParamTextToInt(const char* text);
float ParamTextToFloat(const char* text);

#endif  // ORV_CLOUD_KIV_REQUEST_PARAM_H_
