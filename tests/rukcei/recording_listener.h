// A recording AsrCeiListener for the engine tests: every call with the
// thread it came on; waits with deadlines.
#ifndef ORV_TESTS_RUKCEI_RECORDING_LISTENER_H_
#define ORV_TESTS_RUKCEI_RECORDING_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rukcei/asr_cei_listener.h"

namespace orv::test {

// Callbacks the engine tests do not expect share the kind "unexpected", so one count at the end of
// a test covers them all. Events arrive on engine threads as well as on the caller's, hence the
// mutex around the list.
class RecordingCeiListener : public rukcei::AsrCeiListener {
 public:
  struct Event {
    // One of the short words passed to Add; Count, Sequence and WaitFor compare it exactly.
    std::string kind;
    std::string text;
    int32_t value = 0;
    std::thread::id thread;
  };

  void OnTextNote(const char*) override { Add("unexpected", "", 0); }
  void OnReserved() override { Add("unexpected", "", 0); }
  void OnVoiceStart() override { Add("start", "", 0); }
  void OnVoiceData(const unsigned char* data, int32_t length) override {
    // Built with an explicit length because encoded voice may contain zero bytes, which would end
    // a C string early.
    Add("data", std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), length);
  }
  void OnVoiceEnd() override { Add("end", "", 0); }
  // State 1 is a partial result and any other state counts as a result; the state itself stays in
  // value. The text must not be null, since a std::string is made from it.
  void OnSrResult(const char* text, int32_t state) override { Add(state == 1 ? "partial" : "result", text, state); }
  void OnKeywordSpotted(rukcei::CeiKeywordInfo*) override { Add("unexpected", "", 0); }
  void OnKeywordStart(const char*) override { Add("unexpected", "", 0); }
  void OnKeywordData(const unsigned char*, int32_t) override { Add("unexpected", "", 0); }
  void OnKeywordTrusted(rukcei::CeiKeywordInfo*) override { Add("unexpected", "", 0); }
  void OnKeywordEnd(const char*) override { Add("unexpected", "", 0); }
  void OnCancelled() override { Add("cancelled", "", 0); }
  void OnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override { Add("unexpected", "", 0); }
  void OnDebugWavPath(int32_t type, const char* path) override { Add("wav", path, type); }

  // Answers a copy, so callers can loop over it without the lock while further callbacks arrive.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(const std::string& kind) {
    int n = 0;
    for (const Event& e : Events()) n += e.kind == kind;
    return n;
  }
  std::string Data() {
    std::string all;
    for (const Event& e : Events()) {
      if (e.kind == "data") all += e.text;
    }
    return all;
  }
  // Kinds in order, partial results left out.
  std::string Sequence() {
    std::string out;
    for (const Event& e : Events()) {
      if (e.kind == "partial") continue;
      // Folds a run of data into one word, so the sequence does not depend on the number of
      // packets: start, data, data, end gives "start data end". Skipped partials do not break a
      // run.
      if (e.kind == "data" && out.size() >= 4 && out.compare(out.size() - 4, 4, "data") == 0) continue;
      if (!out.empty()) out += ' ';
      out += e.kind;
    }
    return out;
  }
  // Looks at the events already recorded before it sleeps, so one that came before the call
  // counts. Answers false when the time runs out.
  bool WaitFor(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const Event& e : events_) {
        if (e.kind == kind) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(const char* kind, std::string text, int32_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(Event{kind, std::move(text), value, std::this_thread::get_id()});
    }
    // The lock is released first, so a woken waiter can take it at once.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_RUKCEI_RECORDING_LISTENER_H_
