// What the C-level API tests of voice dialogs against the stand-in of the
// cloud share (full cloud mode, the application serving a speech-like
// signal one 20 ms frame per request): the application's record of its
// events and its audio, the workspace and the initialisation, the wait for
// a dialog's voice on a connection of its own, and the check that each of
// a row's dialogs ended once, with its result and a trace of its own uuid.
#ifndef ORV_TESTS_API_STANDIN_DIALOGS_H_
#define ORV_TESTS_API_STANDIN_DIALOGS_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "api/orv_api.h"
#include "support/audio_setup.h"
#include "support/speech_like.h"
#include "support/test_paths.h"
#include "tts/engine_fixture.h"

namespace orv::test {

using Clock = std::chrono::steady_clock;

constexpr int kEventAsrPartial = 8;
constexpr int kEventAsrError = 10;
constexpr int kEventDialogResult = 13;
constexpr int kEventDialogEx = 20;
// How long a step of a dialog (its audio, its end, its start) may take.
constexpr auto kStepLimit = std::chrono::seconds(8);

inline long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct Delivered {
  int32_t event;
  std::string asr;
  bool finish;
};

inline std::string Names(const std::vector<Delivered>& events) {
  std::string out;
  for (const auto& e : events) out += std::to_string(e.event) + (e.finish ? "! " : " ");
  return out;
}

// What the application has seen, and its microphone; a test's application
// derives from it and adds what its callbacks do.
struct SpeechApp {
  // Notes a delivered event; called with `mutex` held.
  void Note(int32_t event, const char* asr, bool finish) {
    events.push_back(Delivered{event, asr != nullptr ? asr : "", finish});
    if (finish) ++finishes;
    if (event == kEventDialogEx) ++traces;
  }

  // The need-audio callback's answer: the next frame of the looped signal.
  int32_t Serve(char* buffer, int32_t length) {
    if (length <= 0) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto* in = reinterpret_cast<const char*>(speech.data());
      const size_t total = speech.size() * sizeof(int16_t);
      for (int32_t i = 0; i < length; ++i) buffer[i] = in[(offset + static_cast<size_t>(i)) % total];
      offset += static_cast<size_t>(length);
      ++frames;
    }
    changed.notify_all();
    return length;
  }

  template <typename Pred>
  bool WaitFor(Pred pred, Clock::duration limit = kStepLimit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  // A new row: nothing seen yet; called with `mutex` held.
  void ClearSeen(int32_t vad) {
    vad_mode = vad;
    events.clear();
    finishes = 0;
    traces = 0;
    frames = 0;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int16_t> speech = SpeechLike(16000 * 4);
  size_t offset = 0;
  int frames = 0;  // frames asked for since the current dialog's start
  std::vector<Delivered> events;
  int finishes = 0;
  int traces = 0;  // EVENT_DIALOG_EX deliveries
  int32_t vad_mode = 0;
};

// The workspace of a test (full cloud mode), the SDK's initialisation
// against the stand-in, and the stand-in's records of this test's
// connections.
class StandinDialogs {
 public:
  StandinDialogs() {
    mkdir(dir_.File("mandarin").c_str(), 0700);
    WriteFile(dir_.File("orv.json"), std::string(R"({"orv_config":{"service_mode":"kModeFullCloud"},)") +
                                         R"("audio_config":{"a16k":)" + kAudioMember + "}}");
  }

  // `tag` names the stand-in's path (an option the service ignores), so
  // that the records tell this test's connections.
  int32_t Init(const std::string& tag, const std::string& device_id, const OrvDialogCallbacks& callbacks,
               int32_t level) {
    path_ = "/cloud/" + tag;
    const std::string init = R"({"workspace":")" + dir_.path() + R"(","device_id":")" + device_id + R"(","url":")" +
                             SynthesisUrl(tag) + R"(","app_key":")" + kTtsAppKey + R"(","token":")" + kTtsToken +
                             R"("})";
    return orv_initialize(init.c_str(), &callbacks, nullptr, level, false);
  }

  // Waits until the voice reaches the cloud on a connection of this test
  // newer than `*last`, and answers it in `*last`: each dialog opens a
  // request of its own and streams its voice there.
  bool WaitVoiceOnNewConnection(int* last) {
    std::set<int> mine;
    const Json::Value audio = TtsStandin().WaitFor(
        [&](const Json::Value& r) {
          const int conn = r["conn"].isInt() ? r["conn"].asInt() : -1;
          if (r["event"].asString() == "upgrade" && r["path"].asString() == path_) mine.insert(conn);
          return r["event"].asString() == "message" && r["type"].asString() == "binary" && conn > *last &&
                 mine.count(conn) == 1;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
    if (audio.isNull()) return false;
    *last = audio["conn"].asInt();
    return true;
  }

 private:
  TempDir dir_;
  std::string path_;
};

// After `dialogs` dialogs: every finishing event is a dialog result with its
// text, no failure came, and each trace names a dialog of its own.
inline void ExpectEachDialogEndedOnce(const std::vector<Delivered>& events, int dialogs) {
  const std::string names = Names(events);
  int finishes = 0;
  int traces = 0;
  std::set<std::string> uuids;
  for (const auto& e : events) {
    EXPECT_NE(e.event, kEventAsrError) << names;
    if (e.finish) {
      ++finishes;
      EXPECT_EQ(e.event, kEventDialogResult) << names;
      EXPECT_FALSE(e.asr.empty()) << "a dialog result without its text";
    }
    if (e.event == kEventDialogEx) {
      ++traces;
      EXPECT_FALSE(e.asr.empty()) << "a dialog's trace without its uuid";
      uuids.insert(e.asr);
    }
  }
  EXPECT_EQ(finishes, dialogs) << names;
  // Every dialog's trace names that dialog: as many uuids as dialogs.
  EXPECT_EQ(traces, dialogs) << names;
  EXPECT_EQ(uuids.size(), static_cast<size_t>(dialogs)) << names;
}

}  // namespace orv::test

#endif  // ORV_TESTS_API_STANDIN_DIALOGS_H_
