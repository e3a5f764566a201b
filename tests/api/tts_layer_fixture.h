// The synthesis side of the C-level API over its API layer and the real
// synthesis engine: the application's callbacks and the fixture the layer's
// tests share (one process story: the layer and the engine are
// process-wide).
#ifndef ORV_TESTS_API_TTS_LAYER_FIXTURE_H_
#define ORV_TESTS_API_TTS_LAYER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_api.h"
#include "api/orv_tts_abs_layer.h"
#include "core/orv_codes.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "tts/engine_fixture.h"
#include "tts/tts_fault.h"
#include "tts/tts_synthesizer.h"
#include "tts/tts_thread_mgr.h"

namespace {


using orv::test::Latch;
using orv::test::LogCapture;
using orv::test::TempDir;
using orvsdk::OrvTtsAbsLayer;

// What the application's synthesis callbacks saw.
struct App {
  // Allocated on first use and not deleted, so a callback that arrives while the process exits
  // still finds a live mutex.
  static App& Get() {
    static App* app = new App;
    return *app;
  }
  // Stores each event as task:event:code, so event 1 with code 0 for task "t-state" becomes
  // "t-state:1:0", the exact text a test hands to Has. A null task id is stored as an empty one.
  static void OnEvent(void* user, int event, const char* task_id, int code) {
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    if (user != nullptr) app.non_null_user_data++;
    app.events.push_back(std::string(task_id != nullptr ? task_id : "") + ":" + std::to_string(event) + ":" +
                         std::to_string(code));
  }
  static void OnData(void* user, const char*, int, const char* audio, int audio_len, const char*) {
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    if (user != nullptr) app.non_null_user_data++;
    // Appends by length rather than up to a terminator, since audio bytes may well be zero.
    if (audio != nullptr && audio_len > 0) app.audio.append(audio, static_cast<size_t>(audio_len));
  }
  static void OnVolume(void* user, int, int) {
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    if (user != nullptr) app.non_null_user_data++;
    app.volumes++;
  }
  // A second record whose callbacks must never be called.
  static void OtherEvent(void*, int, const char*, int) { Get().other_calls++; }

  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  size_t AudioBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return audio.size();
  }
  // Leaves non_null_user_data and other_calls alone, so those two add up over the tests of one
  // process.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    audio.clear();
    volumes = 0;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::string audio;
  int volumes = 0;
  int non_null_user_data = 0;
  // Atomic because OtherEvent counts without taking the mutex.
  std::atomic<int> other_calls{0};
};

// What one asynchronous call reported. The record made by Record points at this object, so it has
// to stay alive until the callback has run.
struct Completion {
  static void Callback(void* user, int32_t code, const char* text) {
    auto* self = static_cast<Completion*>(user);
    EXPECT_EQ(text, nullptr);
    self->code = code;
    self->calls++;
    self->on_thread = std::this_thread::get_id();
    // Runs on the completing thread before done is set. Once a wait on done has succeeded,
    // inner_code and on_thread can be read although they are not atomic. Set inner before the call
    // is made.
    if (self->inner) self->inner_code = self->inner();
    self->done.Set();
  }
  OrvAsyncCallback Record() { return OrvAsyncCallback{&Completion::Callback, this}; }
  std::atomic<int32_t> code{-1};
  std::atomic<int> calls{0};
  std::thread::id on_thread;
  std::function<int32_t()> inner;
  int32_t inner_code = -1;
  Latch done;
};

int kUserData = 7;  // the application's user data: never handed to a callback

class TtsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir.File("tts").c_str(), 0700);
    mkdir(dir.File("debug").c_str(), 0700);
    orv::test::WriteFile(dir.File("tts/parameter.cfg"), orv::test::ParameterFile(dir.File("debug")));
    App::Get().Clear();
  }
  // Runs after a failed assertion too, so the next test does not start with the layer still
  // initialised. A test that has released already gets an error code here, which is ignored.
  void TearDown() override { orv_tts_release(nullptr); }

  // The values are pasted in without escaping, so a quote or a backslash in the path or the URL
  // would break the JSON.
  std::string InitText(const std::string& url) {
    return R"({"workspace":")" + dir.path() + R"(","device_id":"dev-1","url":")" + url + R"(","app_key":")" +
           orv::test::kTtsAppKey + R"(","token":")" + orv::test::kTtsToken + R"("})";
  }
  int32_t Init(const OrvAsyncCallback* async = nullptr, int32_t log_level = 2) {
    OrvTtsCallbacks callbacks{&App::OnEvent, &App::OnData, &App::OnVolume, nullptr, &kUserData};
    return orv_tts_initialize(InitText(orv::test::SynthesisUrl()).c_str(), &callbacks, async, log_level, false);
  }

  TempDir dir;
};

}  // namespace

#endif  // ORV_TESTS_API_TTS_LAYER_FIXTURE_H_
