// What the end-to-end tables through the C-level API share (full cloud
// mode, the assistant, against the stand-in's dialog service, with the
// product's waits): the application's record of its events, and a fixture
// with the row's workspace, the SDK's initialisation and the row's frame of
// threads (the release leaves no thread of the SDK behind).
#ifndef ORV_TESTS_INTEGRATION_API_TABLE_H_
#define ORV_TESTS_INTEGRATION_API_TABLE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "microphone.h"
#include "support/audio_setup.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {

// What a dialog against the answering service may take to start or to end.
constexpr std::chrono::milliseconds kAtOnce{3000};

constexpr int32_t kEventAsrPartial = 8;
constexpr int32_t kEventAsrError = 10;
constexpr int32_t kEventDialogResult = 13;
constexpr int32_t kEventDialogEx = 20;

// The events the application has been given; an application derives from
// it and adds what its callbacks do.
struct EventRecord {
  struct Event {
    int32_t event;
    int32_t code;
    bool finish;
  };

  void Add(int32_t event, int32_t code, bool finish) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(Event{event, code, finish});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
  bool Has(int32_t event) {
    for (const Event& e : Events()) {
      if (e.event == event) return true;
    }
    return false;
  }
  int Finishes() {
    int n = 0;
    for (const Event& e : Events()) n += e.finish ? 1 : 0;
    return n;
  }
  std::string Names() {
    std::string out;
    for (const Event& e : Events()) out += std::to_string(e.event) + (e.finish ? "! " : " ");
    return out;
  }

  std::mutex mutex;
  std::vector<Event> events;
};

// The row a table's application arms: the first callback of the row's kind
// (its `callback` member) after Arm makes the row's call, once. Any thread.
template <typename Row>
class ArmedRow {
 public:
  void Arm(const Row& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    row_ = row;
    armed_ = true;
  }
  // True once: for the first callback of `callback`'s kind since Arm.
  template <typename Callback>
  bool Due(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || row_.callback != callback) return false;
    armed_ = false;
    return true;
  }
  Row Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return row_;
  }

 private:
  mutable std::mutex mutex_;
  Row row_{};
  bool armed_ = false;
};

// A table's fixture: `App` is the application (App::Get(), its callbacks
// OnEvent, OnNeedAudio and OnAudioState), each row writes its workspace
// with Prepare from its SetUp.
template <typename App, typename Row>
class ApiTable : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override { orv_release(nullptr); }

  // The workspace for the stand-in's path `path` (full cloud mode against
  // the dialog service there, or at `service_url` when given), the
  // initialisation's parameters with `device_id`, and with `debug` every
  // debug log and dump on (the debug logs and voice dumps by the
  // initialisation, the speech dump by orv.json).
  void Prepare(const std::string& path, const std::string& device_id, bool debug = false,
               const std::string& service_url = "") {
    mkdir(workspace_.File("mandarin").c_str(), 0700);
    path_ = path;
    debug_ = debug;
    const std::string url = service_url.empty() ? WsUrl(path_) : service_url;
    WriteFile(workspace_.File("orv.json"),
              std::string(R"({"orv_config":{"service_mode":"kModeFullCloud")") +
                  (debug_ ? R"(,"debug_sr":true)" : "") + R"(},"audio_config":{"a16k":)" + kAudioMember +
                  R"(},"kiv_config":{"url":")" + url + R"(","key":")" + kAppKey + R"(","token":")" + kToken +
                  R"("}})");
    init_ = R"({"workspace":")" + workspace_.path() + R"(","device_id":")" + device_id + R"(","url":")" + url +
            R"(","app_key":")" + kAppKey + R"(","token":")" + kToken + (debug_ ? R"(","save_wav":"true)" : "") +
            R"("})";
    App::Get().Clear();
  }

  virtual int32_t Init() {
    const OrvDialogCallbacks callbacks{&App::OnEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                                       nullptr,       nullptr, nullptr};
    // Info level: the rows wait for the layer's and the engine's info lines.
    return orv_initialize(init_.c_str(), &callbacks, nullptr, 2, debug_);
  }

  // Counts the process's threads, then initialises the SDK. The API layer's
  // thread lives until the process ends: built before the baseline, by a
  // call that finds the SDK uninitialised.
  void InitAboveBaseline() {
    ASSERT_EQ(orv_dialog_cancel(true, nullptr), kOrvErrNotInitialized);
    baseline_ = CountThreads();
    ASSERT_EQ(Init(), 0);
  }

  // A vad-mode-0 dialog against the answering service, with nothing seen
  // yet: its start answers 0, at once.
  void StartAtOnce() {
    App::Get().Clear();
    Mic().reads.store(0);
    int32_t started = -1;
    EXPECT_LT(Timed([&] { started = orv_dialog_start(0, nullptr, nullptr); }), kAtOnce.count());
    ASSERT_EQ(started, 0);
  }

  // The release answers 0 and leaves no thread of the SDK behind.
  void ReleaseToBaseline() {
    EXPECT_EQ(orv_release(nullptr), 0);
    EXPECT_TRUE(NoThreadLeft());
  }
  // Waits until no thread of the SDK is left (after a release).
  bool NoThreadLeft() {
    const bool left = !WaitForThreadsAtMost(baseline_);
    if (left) ADD_FAILURE() << CountThreads() << " threads, baseline " << baseline_;
    return !left;
  }

  LogCapture capture_{std::getenv("ORV_TEST_VERBOSE") == nullptr};
  std::string path_;

 private:
  TempDir workspace_;
  std::string init_;
  bool debug_ = false;
  int baseline_ = 0;
};

}  // namespace orv::test

#endif  // ORV_TESTS_INTEGRATION_API_TABLE_H_
