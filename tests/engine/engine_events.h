// Test doubles of the speech engine's neighbours: a local-engine event
// listener that records what reaches it and on which thread.
#ifndef ORV_TESTS_ENGINE_ENGINE_EVENTS_H_
#define ORV_TESTS_ENGINE_ENGINE_EVENTS_H_

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/asr_event_listener.h"

namespace orv::test {

// Turns listener callbacks into an ordered log that tests can read while other threads still
// deliver. The callbacks pass a short kind name, some with a text, to one private method that
// appends the entry under a mutex; voice bytes are also gathered in a separate buffer. Readers
// take the same mutex and get copies, so what they hold does not change as deliveries go on.
inline std::string ThisThreadName() {
  // Zero-filled, so a failed name lookup gives an empty string.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class RecordingEventListener : public AsrEventListener {
 public:
  struct Event {
    std::string kind;
    std::string text;
    std::string thread;
  };

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string Sequence() const {
    std::string out;
    // Iterates over a copy, so the mutex is free while the text is built; start, data and end give
    // "start data end".
    for (const Event& e : Events()) out += (out.empty() ? "" : " ") + e.kind;
    return out;
  }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  // Runs inside every delivery, before it is recorded.
  std::function<void(const std::string& kind)> hook;

  void OnTextNote(const char* text) override { Add("text", text); }
  void OnVoiceStart() override { Add("start"); }
  void NotifyOnVoiceData(const uint8_t* data, int32_t length) override {
    {
      // This scope must close before Add, which locks the same non-recursive mutex. Appending
      // first means whoever sees the "data" event finds its bytes already in Data().
      std::lock_guard<std::mutex> lock(mutex_);
      data_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    Add("data");
  }
  void OnVoiceEnd() override { Add("end"); }
  void OnVoiceTimeout() override { Add("timeout"); }
  void NotifyOnLocalRecognitionResult(const std::string& text, bool partial) override {
    Add(partial ? "partial" : "final", text);
  }
  void OnKwsStart(const std::string& text) override { Add("kws_start", text); }
  // Keyword audio leaves only an event; its bytes do not reach Data().
  void OnKwsData(const uint8_t*, int32_t) override { Add("kws_data"); }
  void OnKwsEnd(const std::string& text) override { Add("kws_end", text); }
  void OnKwsSpotted(const KwsEventInfo& info) override { Add("kws_spotted", info.keyword); }
  void OnKwsTrusted(const KwsEventInfo& info) override { Add("kws_trusted", info.keyword); }
  void OnCeiCancelled() override { Add("cancelled"); }
  void OnDebugWavPath(int32_t, const std::string& path) override { Add("wav", path); }
  void NotifyOnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override { Add("upload"); }

 private:
  void Add(const std::string& kind, const std::string& text = "") {
    // Called without the mutex, so a hook may use Events() or Count() without deadlocking.
    if (hook) hook(kind);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{kind, text, ThisThreadName()});
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string data_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_ENGINE_ENGINE_EVENTS_H_
