// The application of the slow-start tests (slow_start_test.cc) and of the
// refused-start rounds (refused_start_rounds_test.cc), one program: its
// events, the stop it may make inside its voice-start callback and the start
// it may make inside a finishing callback; a call made on a thread of its
// own; and the waits both use.
#ifndef ORV_TESTS_INTEGRATION_SLOW_START_APP_H_
#define ORV_TESTS_INTEGRATION_SLOW_START_APP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "api/orv_api.h"
#include "api/orv_dialog_ops.h"
#include "api_table.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_engine_impl.h"
#include "microphone.h"
#include "support/wait.h"

namespace orv::test {

using Clock = std::chrono::steady_clock;

// The product's stop wait, and the bound of a start that waits for the
// service (the connection's set-up takes at most 5 s, the first event 8 s).
constexpr std::chrono::milliseconds kStopWait{8000};
constexpr std::chrono::milliseconds kStartWait{8000};
// What a call whose wait has ended may take to answer.
constexpr std::chrono::milliseconds kPrompt{1000};

constexpr int32_t kEventVadStart = 0;

// The row FinishStart's start from the finishing callback: the failure's
// report of that dialog (by the scheduler's count of dialogs made; 0: none),
// posted on the API layer's thread inside that start, meets a cancel from
// another thread (RefusedStartRounds).
inline std::atomic<uint32_t> g_cancel_at_failure_of{0};

// The application: its events with their times, the microphone, the stop it
// may make inside its voice-start callback, and the start it may make
// inside its first finishing callback.
struct App : EventRecord {
  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    App& app = Get();
    app.Add(event, code, finish);
    if (event == kEventVadStart && app.stop_on_voice_start.exchange(false)) {
      app.stop_called_at = Clock::now();
      app.stopped = orv_dialog_cancel(false, nullptr);
      app.stop_answered_at = Clock::now();
      app.stop_done.store(true);
    }
    if (finish && app.start_on_finish.exchange(false)) app.StartOnFinish();
  }
  // Starts a vad-mode-0 dialog, then holds the event thread until the next
  // start is held (next_held), at most kStartWait; or, with a linger set,
  // starts it after lingering that long and returns.
  void StartOnFinish() {
    if (const int linger = finish_linger_ms.load(); linger >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(linger));  // the scenario: a callback that lingers
      finish_started.store(orv_dialog_start(0, nullptr, nullptr));
      finish_start_done.Set();
      return;
    }
    // The dialog this start makes is the next one (the failure of the one
    // that has finished may still be posted meanwhile).
    if (const std::shared_ptr<DialogEngine> engine = orvsdk::OrvDialogOps::Instance().Handle()) {
      g_cancel_at_failure_of.store(engine->GetImpl()->GetScheduler()->DialogsMade() + 1);
    }
    finish_started.store(orv_dialog_start(0, nullptr, nullptr));
    finish_start_done.Set();
    next_held.Wait(kStartWait);
  }
  void ArmStartOnFinish() {
    finish_started.store(-1);
    finish_start_done.Clear();
    next_held.Clear();
    start_on_finish.store(true);
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) { return Mic().Read(buffer, length); }
  static void OnAudioState(void*, int32_t) {}
  static App& Get() {
    static App* app = new App;  // the SDK's threads may call it until the process ends
    return *app;
  }

  // The stop made inside the voice-start callback: armed by the row, its
  // answer and times set by the callback (read once stop_done is set).
  std::atomic<bool> stop_on_voice_start{false};
  std::atomic<bool> stop_done{false};
  int32_t stopped = -1;
  Clock::time_point stop_called_at;
  Clock::time_point stop_answered_at;

  // The start made inside the first finishing callback after
  // ArmStartOnFinish, and its answer.
  std::atomic<bool> start_on_finish{false};
  std::atomic<int32_t> finish_started{-1};
  Latch finish_start_done;
  Latch next_held;
  // The row UpgradeClosed's linger before that start (negative: none, the
  // row FinishStart's start).
  std::atomic<int> finish_linger_ms{-1};
};

// One call made on a thread of its own: its answer and when it came.
struct Call {
  template <typename Fn>
  explicit Call(Fn fn) {
    done = std::async(std::launch::async, [this, fn] {
      called_at = Clock::now();
      answer = fn();
      answered_at = Clock::now();
    });
  }
  bool Wait(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }
  std::future<void> done;
  int32_t answer = -1;
  Clock::time_point called_at;
  Clock::time_point answered_at;
};
}  // namespace orv::test

#endif  // ORV_TESTS_INTEGRATION_SLOW_START_APP_H_
