// Recording listeners of the cloud-wrapper tests: one per looper wrapper,
// each call added to a Recorder as a short text ("started", "result1:...",
// "failed:<code>:<text>"), and one of the assistant.
#ifndef ORV_TESTS_CLOUD_WRAPPER_LISTENERS_H_
#define ORV_TESTS_CLOUD_WRAPPER_LISTENERS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/kiv_listeners.h"
#include "cloud/kiv_va_listener.h"
#include "wrapper_support.h"

namespace orv::test {

// The cast holds only for a pointer that was stored as a Recorder*, as the factories below do with
// user_data.
inline Recorder* Rec(void* user) { return static_cast<Recorder*>(user); }

// The callbacks capture nothing and reach the recorder through their last argument, so they work
// only if the wrapper hands user_data back there. The listener does not own the recorder, which
// must outlive the last callback.
inline KivAsrListener AsrListener(Recorder* r) {
  KivAsrListener l;
  l.on_started = [](const std::string&, void* u) { Rec(u)->Add("started"); };
  // The number sits between "result" and a colon, so (0, "hi") becomes "result0:hi" and a wait for
  // "result0:" matches that value of partial alone.
  l.on_result = [](int partial, const std::string& t, void* u) { Rec(u)->Add("result" + std::to_string(partial) + ":" + t); };
  l.on_failed = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("failed:" + std::to_string(c) + ":" + t); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  l.user_data = r;
  return l;
}

inline KivStListener StListener(Recorder* r) {
  KivStListener l;
  l.on_started = [](const std::string&, void* u) { Rec(u)->Add("started"); };
  l.on_sentence_begin = [](const std::string&, void* u) { Rec(u)->Add("begin"); };
  l.on_sentence_end = [](const std::string& t, void* u) { Rec(u)->Add("end:" + t); };
  l.on_result = [](int partial, const std::string& t, void* u) { Rec(u)->Add("result" + std::to_string(partial) + ":" + t); };
  l.on_sentence_semantics = [](const std::string&, void* u) { Rec(u)->Add("semantics"); };
  l.on_failed = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("failed:" + std::to_string(c) + ":" + t); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  l.user_data = r;
  return l;
}

inline KivWwvListener WwvListener(Recorder* r) {
  KivWwvListener l;
  l.on_started = [](const std::string&, void* u) { Rec(u)->Add("started"); };
  // std::string comes first because the conditional yields a const char*, and two C strings cannot
  // be joined with +.
  l.on_completed = [](bool accepted, void* u) { Rec(u)->Add(std::string("completed:") + (accepted ? "1" : "0")); };
  l.on_failed = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("failed:" + std::to_string(c) + ":" + t); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  l.user_data = r;
  return l;
}

inline KivUdsListener UdsListener(Recorder* r) {
  KivUdsListener l;
  l.on_started = [](const std::string&, void* u) { Rec(u)->Add("started"); };
  l.on_result = [](int partial, const std::string& t, void* u) { Rec(u)->Add("result" + std::to_string(partial) + ":" + t); };
  l.on_wwv_completed = [](bool accepted, void* u) { Rec(u)->Add(std::string("wwv:") + (accepted ? "1" : "0")); };
  l.on_dialog_result = [](const std::string& t, void* u) { Rec(u)->Add("dialog:" + t); };
  // A prefix of its own keeps warnings out of Count("failed:").
  l.on_warning = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("warning:" + std::to_string(c) + ":" + t); };
  l.on_failed = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("failed:" + std::to_string(c) + ":" + t); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  // Recorder matches from the first character, so WaitFor("started") is not met by this item.
  l.on_request_started = [](void* u) { Rec(u)->Add("request_started"); };
  l.user_data = r;
  return l;
}

// A listener of the assistant that records every call; an optional hook
// runs inside VAOnSynthesisCompleted.
class VaRecorder : public orv::KivVAListener {
 public:
  // Locks itself, so a test thread can read it while callbacks add to it.
  Recorder rec;
  // Read without a lock on the thread that delivers the event, so set it before events can arrive.
  std::function<void()> on_synthesis_completed;
  void VAOnTaskStart(const std::string&) override { rec.Add("start"); }
  void VAOnTaskStop(const std::string&) override { rec.Add("stop"); }
  void VAOnTaskFailed(const std::string& t) override { rec.Add("failed:" + t); }
  void VAOnChannelClosed(const std::string& t) override { rec.Add("closed:" + t); }
  void VAOnRecognitionResultChange(const std::string& t) override { rec.Add("partial:" + t); }
  void VAOnRecognitionComplete(const std::string& t) override { rec.Add("final:" + t); }
  void VAOnDialogResult(const std::string&) override { rec.Add("dialog"); }
  void VAOnWakeWordVerificationCompleted(const std::string&) override { rec.Add("wwv"); }
  void VAOnAttrComplete(const std::string&) override { rec.Add("attr"); }
  void VAOnVprCompleted(const std::string&) override { rec.Add("vpr"); }
  // Keeps the size, not the audio: 640 bytes give "tts:640". One item per call lets Count("tts:")
  // count deliveries, and the colon keeps "tts_done" out.
  void VAOnTtsDataRecevied(const std::vector<uint8_t>& bytes) override { rec.Add("tts:" + std::to_string(bytes.size())); }
  void VAOnSynthesisCompleted(const std::string&) override {
    rec.Add("tts_done");
    // Runs after Add has released the recorder's lock, so the hook may use rec, and a test woken
    // by "tts_done" may go on before the hook ends. An empty std::function would throw if called.
    if (on_synthesis_completed) on_synthesis_completed();
  }
};

}  // namespace orv::test

#endif  // ORV_TESTS_CLOUD_WRAPPER_LISTENERS_H_
