// What the synthesis engine tests share: a recording application (the
// callbacks of ttssdk_initialize and a listener for handles made through the
// facade), the stand-in of the cloud for the whole process, and a fixture
// that initialises the engine on a fresh workspace and releases it.
#ifndef ORV_TESTS_TTS_ENGINE_FIXTURE_H_
#define ORV_TESTS_TTS_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/standin.h"
#include "support/test_paths.h"
#include "tts/tts_listener.h"

namespace orv::test {

extern const char kTtsToken[];
extern const char kTtsAppKey[];

// One report the application received, in arrival order.
struct TtsReport {
  enum Kind { kEvent, kData, kVolume };
  Kind kind = kEvent;
  int event = -1;  // kEvent
  int code = 0;    // kEvent: the code; kVolume: the level
  std::string task_id;
  std::string info;   // kData
  std::string audio;  // kData
  std::thread::id thread;
};

// Records every callback.
class TtsRecorder {
 public:
  void Clear();
  void Add(TtsReport report);
  std::vector<TtsReport> Reports();
  // The event numbers of one task, in order.
  std::vector<int> EventsOf(const std::string& task_id);
  int CodeOf(const std::string& task_id, int event);
  // The task's audio bytes, concatenated.
  std::string AudioOf(const std::string& task_id);
  std::vector<std::string> InfosOf(const std::string& task_id);
  // Waits until the task has an event `event` (a bounded wait).
  bool WaitEvent(const std::string& task_id, int event, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the task has ended (event 1, 2 or 5).
  bool WaitEnd(const std::string& task_id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitFor(const std::function<bool(const std::vector<TtsReport>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Called for each event after it is recorded, on the reporting thread
  // (null: none). May be changed while the engine runs.
  void SetOnEvent(std::function<void(const TtsReport&)> on_event);
  // The same for every report (events, data and volume levels).
  void SetOnReport(std::function<void(const TtsReport&)> on_report);

 private:
  std::function<void(const TtsReport&)> on_event_;   // guarded by mutex_
  std::function<void(const TtsReport&)> on_report_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TtsReport> reports_;
};

// The recorder behind the ttssdk callbacks.
TtsRecorder& AppRecorder();
const CorvTts::TtsCallbacks* AppCallbacks();

// A listener for handles made through the facade.
class RecordingTtsListener : public CorvTts::TextToSpeechListener {
 public:
  void OnEvent(int64_t, int event, const char* task_id, int code) override;
  void OnData(int64_t, const char* info, int info_len, const char* audio, int audio_len,
              const char* task_id) override;
  void OnVolume(int64_t, int volume, int) override;
  void OnExtra(int64_t, intptr_t, intptr_t, intptr_t, intptr_t) override {}
  void SetCallbacks(const CorvTts::TtsCallbacks*) override {}
  TtsRecorder recorder;
};

// The stand-in's test audio: chunks of kChunk bytes, byte i of chunk n
// being (n + i) % 256.
constexpr int kChunk = 640;
std::string TestChunk(int index);
std::string TestAudio(int chunks);

// The events of a task spoken, cancelled after its start, or failed.
extern const std::vector<int> kSpoken;
extern const std::vector<int> kCancelled;
extern const std::vector<int> kFailed;

// Waits until the application has at least `bytes` of the task's audio.
bool WaitAudio(const std::string& task_id, size_t bytes = 1);
// Checks that nothing of the task reached the application after its end
// event.
void ExpectNothingAfterEnd(const std::string& task_id);

// How long a cancel waits for its synthesis to end in these tests (the
// product waits a minute), and the time within which a cancel returns: well
// inside that wait, so that a synthesis end that wakes no cancel fails at once.
constexpr int kCancelWaitMs = 2000;
constexpr long long kCancelReturnsMs = 1000;

Standin& TtsStandin();
// ws://127.0.0.1:<port>/cloud[/<option>...]
std::string SynthesisUrl(const std::string& options = "");

// The StartSynthesis command the stand-in received for a task (null when
// none arrived within the wait), and its connection's number.
Json::Value StartSynthesisOf(const std::string& task_id, int* conn = nullptr);

// The base parameter file: mode 2, no effects, agc off, 16 kHz PCM, the
// debug path in the workspace. `extra` members are merged into it.
std::string ParameterFile(const std::string& debug_path, const Json::Value& extra = Json::Value());

class TtsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes tts/parameter.cfg (unless `config` is empty) and initialises the
  // engine against the stand-in with `options`.
  int Init(const std::string& options = "", const Json::Value& extra = Json::Value(), bool write_config = true);
  std::string DebugPath() const { return workspace_.File("debug"); }
  std::string Workspace() const { return workspace_.path(); }

  TempDir workspace_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_TTS_ENGINE_FIXTURE_H_
