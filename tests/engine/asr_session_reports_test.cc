// The speech engine's sessions over the real local engine bridge, by table:
// the local engine's reports in each state (fed through the bridge's
// listener slots where the local engine never sends them), the arbitrated
// final results, and the session time-outs, armed from one second on and
// fired at their delay. Built into the engine_asr_session_test program,
// whose bridge environment asr_session_test.cc sets up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "asr_session_fixture.h"
#include "core/orv_codes.h"
#include "engine/asr_arbitration.h"
#include "engine/asr_engine_states.h"
#include "engine_harness.h"
#include "support/wait.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

// state x event x vad mode x service mode x cloud VAD x update-context.
TEST_F(AsrSessionTest, LocalEventTable) {
  enum Event { kVoiceStart, kVoiceData, kVoiceEnd, kVoiceTimeout, kKwsSpotted, kKwsStart, kKwsData, kKwsEnd, kKwsTrusted };
  struct Row {
    const char* name;
    int32_t state;
    Event event;
    int32_t vad_mode;
    int32_t service_mode;
    bool cloud_vad;
    bool update_context;
    bool running;  // the cloud request runs
    int32_t after;
    std::vector<std::string> calls;       // cloud calls made
    std::vector<std::string> no_calls;    // cloud calls not made
    std::vector<std::string> events;      // reports to the dialog
    std::vector<std::string> no_events;
    bool asr_timeout;     // time-out 22 armed
    bool context_timeout; // time-out 19 armed
    bool parallel = false;  // the keyword record's parallel flag before the event
  };
  const std::vector<Row> rows = {
      {"voice start", kAsrStateStart, kVoiceStart, 2, 1, false, false, true, kAsrStateAsr, {"Start"}, {}, {"vad_start"},
       {}, false, false},
      {"voice start continual", kAsrStateStart, kVoiceStart, 5, 1, false, false, true, kAsrStateAsrContinual,
       {"Start"}, {}, {"vad_start"}, {}, false, false},
      {"voice start local only: no request, vad start told", kAsrStateStart, kVoiceStart, 2, 5, false, false, false,
       kAsrStateAsr, {"Start"}, {}, {"vad_start"}, {}, false, false},
      {"voice start, no request in a cloud mode: not told", kAsrStateStart, kVoiceStart, 2, 1, false, false, false,
       kAsrStateAsr, {"Start"}, {}, {}, {"vad_start"}, false, false},
      {"voice start in vad mode 0: Start started it", kAsrStateStart, kVoiceStart, 0, 1, false, false, true,
       kAsrStateAsr, {}, {"Start"}, {"vad_start"}, {}, false, false},
      {"voice start refused in Idle", kAsrStateIdle, kVoiceStart, 2, 1, false, false, true, kAsrStateIdle, {},
       {"Start"}, {}, {"vad_start"}, false, false},
      {"voice data in Asr", kAsrStateAsr, kVoiceData, 2, 1, false, false, true, kAsrStateAsr, {"audio"}, {}, {}, {},
       false, false},
      {"voice data refused in Idle", kAsrStateIdle, kVoiceData, 2, 1, false, false, true, kAsrStateIdle, {},
       {"audio"}, {}, {}, false, false},
      {"voice end", kAsrStateAsr, kVoiceEnd, 2, 1, false, false, true, kAsrStateLocalVadEnd, {"End"}, {}, {"vad_end"},
       {}, true, false},
      {"voice end, no request", kAsrStateAsr, kVoiceEnd, 2, 1, false, false, false, kAsrStateLocalVadEnd, {},
       {"End"}, {"vad_end"}, {}, true, false},
      {"voice end with cloud vad", kAsrStateAsr, kVoiceEnd, 2, 1, true, false, true, kAsrStateLocalVadEnd, {},
       {"End"}, {}, {"vad_end"}, true, false},
      {"voice end with update context", kAsrStateAsr, kVoiceEnd, 2, 1, true, true, true, kAsrStateLocalVadEnd, {},
       {"End"}, {"vad_end"}, {}, true, true},
      {"voice end refused in Start", kAsrStateStart, kVoiceEnd, 2, 1, false, false, true, kAsrStateStart, {},
       {"End"}, {}, {"vad_end"}, false, false},
      {"voice time-out", kAsrStateStart, kVoiceTimeout, 2, 1, false, false, true, kAsrStateIdle, {"Cancel"}, {},
       {"vad_timeout", "exception"}, {}, false, false},
      // The keyword events (a main keyword, credibility 0).
      {"kws spotted", kAsrStateStart, kKwsSpotted, 2, 1, false, false, true, kAsrStateWuw, {}, {},
       {"kws_spotted"}, {}, false, false},
      {"kws spotted while speaking, parallel", kAsrStateAsr, kKwsSpotted, 3, 1, false, false, true,
       kAsrStateParallel, {}, {}, {"kws_spotted"}, {}, false, false},
      {"kws spotted refused while speaking", kAsrStateAsr, kKwsSpotted, 2, 1, false, false, true, kAsrStateAsr, {},
       {}, {}, {"kws_spotted"}, false, false},
      {"kws start", kAsrStateWuw, kKwsStart, 2, 1, false, false, true, kAsrStateWuw, {}, {}, {"kws_start"}, {},
       false, false},
      {"kws start refused in Idle", kAsrStateIdle, kKwsStart, 2, 1, false, false, true, kAsrStateIdle, {}, {}, {},
       {"kws_start"}, false, false},
      {"kws data", kAsrStateParallel, kKwsData, 3, 1, false, false, true, kAsrStateParallel, {}, {}, {}, {}, false,
       false, true},
      {"kws data refused while speaking", kAsrStateAsr, kKwsData, 2, 1, false, false, true, kAsrStateAsr, {}, {}, {},
       {}, false, false},
      {"kws end", kAsrStateWuw, kKwsEnd, 2, 1, false, false, true, kAsrStateStart, {}, {}, {"kws_end"}, {}, false,
       false},
      {"kws end in parallel", kAsrStateParallel, kKwsEnd, 3, 1, false, false, true, kAsrStateStart, {}, {},
       {"kws_end"}, {}, false, false, true},
      {"kws end refused while speaking", kAsrStateAsr, kKwsEnd, 2, 1, false, false, true, kAsrStateAsr, {}, {}, {},
       {"kws_end"}, false, false},
      {"kws trusted", kAsrStateWuw, kKwsTrusted, 2, 1, false, false, true, kAsrStateWuw, {}, {"EndWithContext"}, {},
       {}, false, false},
      {"kws trusted while speaking ends the cloud recognition", kAsrStateAsr, kKwsTrusted, 3, 1, false, false, true,
       kAsrStateParallel, {"EndWithContext"}, {}, {}, {}, false, false, true},
      {"kws trusted refused in Idle", kAsrStateIdle, kKwsTrusted, 2, 1, false, false, true, kAsrStateIdle, {},
       {"EndWithContext"}, {}, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    h.product.SetEnableUpdateContext(row.update_context);
    ASSERT_EQ(InitMode(h, row.service_mode), 0);
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->SetVadMode(row.vad_mode, row.cloud_vad);
    ASSERT_EQ(h.engine->IsCloudVad(), row.cloud_vad);
    h.cloud_log->running.store(row.running);
    h.engine->EditKwsInfo([&row](KwsInfo& info) {
      info.parallel = row.parallel;
      info.keyword_type = kKwsTypeMain;
      info.wuw_hint = true;
    });
    // The recognizer is fed (as after a hint's resume).
    h.engine->SetWuwHintIssued(true);
    ASSERT_EQ(h.engine->ResumeAsr(), 0);
    h.engine->GetStateMachine().SetState(row.state);
    capture_.Clear();
    h.events.Clear();
    std::vector<uint8_t> bytes(320, 1);
    rukcei::CeiKeywordInfo keyword = {};
    std::strcpy(keyword.keyword, "hey orv");
    const char* kws_json = "{\"confidence\":0.953}";
    switch (row.event) {
      case kVoiceStart: Bridge().OnVoiceStart(); break;
      case kVoiceData: Bridge().OnVoiceData(bytes.data(), 320); break;
      case kVoiceEnd: Bridge().OnVoiceEnd(); break;
      case kVoiceTimeout: Bridge().OnSrResult("", 0); break;
      case kKwsSpotted: Bridge().OnKeywordSpotted(&keyword); break;
      case kKwsStart: Bridge().OnKeywordStart(kws_json); break;
      case kKwsData: Bridge().OnKeywordData(bytes.data(), 320); break;
      case kKwsEnd: Bridge().OnKeywordEnd(kws_json); break;
      case kKwsTrusted: Bridge().OnKeywordTrusted(&keyword); break;
    }
    Drain();
    EXPECT_EQ(h.engine->GetState(), row.after);
    const bool refused = std::string(row.name).find("refused") != std::string::npos;
    EXPECT_EQ(capture_.Contains("invalid method"), refused);
    if (row.event >= kKwsSpotted && refused) {
      // A refused keyword report changes nothing else: no confidence kept,
      // no keyword taken, the recognizer's audio not paused.
      const Context context = h.engine->GetContext();
      EXPECT_TRUE(context.wakeup_confid_start.empty());
      EXPECT_TRUE(context.wakeup_confid_end.empty());
      EXPECT_TRUE(context.wakeup_word.empty());
      EXPECT_TRUE(h.engine->IsAsrStart());
    }
    if (row.event == kKwsData) {
      EXPECT_EQ(capture_.Contains("on kws data len=320"), !refused);
    }
    for (const auto& call : row.calls) {
      if (call == "audio") {
        EXPECT_EQ(h.cloud_log->audio_bytes.load(), 320);
      } else {
        EXPECT_TRUE(Calls(h, call)) << call;
      }
    }
    for (const auto& call : row.no_calls) {
      if (call == "audio") {
        EXPECT_EQ(h.cloud_log->audio_bytes.load(), 0);
      } else {
        EXPECT_FALSE(Calls(h, call)) << call;
      }
    }
    for (const auto& name : row.events) EXPECT_TRUE(h.events.WaitFor(name)) << name;
    // A marker behind the reports: everything before it has been recorded.
    h.events.SendWuwHint();
    ASSERT_TRUE(h.events.WaitFor("wuw_hint"));
    for (const auto& name : row.no_events) EXPECT_TRUE(h.events.Named(name).empty()) << name;
    EXPECT_EQ(capture_.Contains("arm time-out 22"), row.asr_timeout);
    EXPECT_EQ(capture_.Contains("arm time-out 19"), row.context_timeout);
  }
}

// The final arbitrated result (state x mode x type x dialog x cloud VAD x
// update-context) -> the event fired, the time-outs and the reports in order.
TEST_F(AsrSessionTest, FinalResultTable) {
  struct Row {
    const char* name;
    int32_t state;
    int32_t mode;
    int32_t type;
    bool cloud_vad;
    bool update_context;
    int32_t vad_mode;
    bool partial;
    int32_t after;
    std::vector<std::string> events;  // in this order
    bool dialog_timeout;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"dialog expected", kAsrStateLocalVadEnd, 1, 3, false, false, 2, false, kAsrStateDialog, {"result"}, true, false},
      {"cloud-only recognition mode: dialog end", kAsrStateLocalVadEnd, 4, 3, false, false, 2, false, kAsrStateIdle,
       {"result"}, true, false},
      {"plain recognition: no dialog time-out", kAsrStateLocalVadEnd, 1, 0, false, false, 2, false, kAsrStateIdle,
       {"result"}, false, false},
      {"the cloud ended the speech", kAsrStateAsr, 1, 3, true, false, 2, false, kAsrStateDialog,
       {"vad_end", "result"}, false, false},
      {"update context: kept, remote voice end", kAsrStateLocalVadEnd, 1, 3, true, true, 2, false,
       kAsrStateRemoteVadEnd, {}, true, false},
      {"continual: final handled as partial", kAsrStateAsrContinual, 1, 3, false, false, 5, false,
       kAsrStateAsrContinual, {"result"}, false, false},
      {"partial keeps the state", kAsrStateAsr, 1, 3, false, false, 2, true, kAsrStateAsr, {"result"}, false, false},
      {"refused in Idle", kAsrStateIdle, 1, 3, false, false, 2, false, kAsrStateIdle, {}, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    h.product.SetEnableDialog(true);
    h.product.SetServiceType(row.type);
    h.product.SetEnableUpdateContext(row.update_context);
    ASSERT_EQ(InitMode(h, row.mode), 0);
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->SetVadMode(row.vad_mode, row.cloud_vad);
    StartIn(h, row.state);
    h.events.Clear();
    capture_.Clear();
    std::string text = "{\"header\":{\"task_id\":\"t1\"},\"payload\":{\"result\":\"hello\"}}";
    h.engine->OnArbitrationAsrResult(text, row.partial, false);
    EXPECT_EQ(h.engine->GetState(), row.after);
    h.events.SendWuwHint();
    ASSERT_TRUE(h.events.WaitFor("wuw_hint"));
    std::vector<std::string> names;
    for (const auto& r : h.events.Reports()) {
      if (r.name == "vad_end" || r.name == "result") names.push_back(r.name);
    }
    EXPECT_EQ(names, row.events);
    EXPECT_EQ(capture_.Contains("arm time-out 23"), row.dialog_timeout);
    EXPECT_EQ(capture_.Contains("invalid method RemoteVoiceEnd"), row.refused);
    if (row.state == kAsrStateAsr && !row.partial) {
      // The stops run on asr_thread, not on the result's thread.
      EXPECT_TRUE(capture_.WaitFor("HandleMessage[CLOUD_VAD_END]"));
    }
    h.engine->Cancel();
  }
}

// Holds the arbitration's waiter inside its hand-on, while installed, until
// the waiters' end waits for it (or, with `past_join`, until `release`).
class HeldHandOn {
 public:
  explicit HeldHandOn(bool past_join = false) : past_join_(past_join) {
    Current().store(this);
    AsrArbitration::SetWaiterHook(&Hook);
  }
  ~HeldHandOn() {
    AsrArbitration::SetWaiterHook(nullptr);
    Current().store(nullptr);
  }

  Latch handing_on;
  Latch joining;
  Latch release;

 private:
  static std::atomic<HeldHandOn*>& Current() {
    static std::atomic<HeldHandOn*> current{nullptr};
    return current;
  }
  static void Hook(AsrArbitration::WaiterStep step) {
    HeldHandOn* held = Current().load();
    if (held == nullptr) return;
    if (step == AsrArbitration::WaiterStep::kJoining) {
      held->joining.Set();
      return;
    }
    held->handing_on.Set();
    (held->past_join_ ? held->release : held->joining).Wait(std::chrono::seconds(10));
  }

  const bool past_join_;
};

// The engine destroyed (after its release) while a waiter of the mixed
// mode's arbitration hands the cloud's final result on: the result goes
// through the cloud events, the state record, the tracer and the command
// thread, which are all still there. Rows: the engine's end waits for the
// waiter; or the engine is owned as the dialog engine owns it and the
// waiter is held past the engine's join time-out: the waiter holds the
// owner, so the engine goes (on the waiter) once the hand-on has returned.
// (Were the pieces gone first, the result would use freed memory: the
// sanitizer build, and mostly the plain one, stop there.)
TEST_F(AsrSessionTest, DestroyedWhileAnArbitrationWaiterHandsOnItsResult) {
  struct Row {
    const char* name;
    bool owned;  // the owner's life owns the engine; the waiter is held past the join
  };
  const Row rows[] = {{"the engine's end waits for the waiter", false},
                      {"the waiter held past the join holds the engine's owner", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.Clear();
    HeldHandOn held(row.owned);
    EngineHarness h;
    // The owner whose life ends the engine, as the dialog engine's does.
    Latch engine_gone;
    struct Owner {
      Owner(EngineHarness* harness, Latch* latch) : h(harness), gone(latch) {}
      ~Owner() {
        h->engine.reset();
        gone->Set();
      }
      EngineHarness* const h;
      Latch* const gone;
    };
    auto owner = std::make_shared<Owner>(&h, &engine_gone);
    if (row.owned) h.owner.life = owner;
    h.owner.mute.store(true);  // only what the test feeds the bridge
    h.product.SetEnableDialog(true);
    h.product.SetServiceType(3);
    ASSERT_EQ(InitMode(h, 0), 0);  // full mix: the local and the cloud's results meet
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->SetVadMode(2, false);
    h.cloud_log->running.store(true);
    DialogConfig config;
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    Bridge().OnVoiceStart();
    Drain();
    ASSERT_TRUE(capture_.Contains("set session ready to true"));
    // The cloud's final result waits for the local one; the cloud request
    // then ends, and the waiter hands the cloud's result on.
    h.engine->VAOnRecognitionComplete("{\"header\":{\"task_id\":\"t1\"},\"payload\":{\"result\":\"hello\"}}");
    ASSERT_TRUE(capture_.WaitFor("create waiting thread for local asr result"));
    h.cloud_log->running.store(false);
    h.engine->GetStateMachine().SetState(kAsrStateStart);
    Bridge().OnVoiceStart();
    Drain();
    ASSERT_TRUE(held.handing_on.Wait()) << "no waiter hands a result on";
    ASSERT_EQ(h.engine->Uninitialize(), 0);
    // A state the result ends, so that it goes through every piece it reaches.
    h.engine->GetStateMachine().SetState(kAsrStateAsr);
    owner.reset();
    if (row.owned) {
      EXPECT_FALSE(engine_gone.Wait(std::chrono::milliseconds(0))) << "the engine went under its waiter";
      held.release.Set();
    } else {
      EXPECT_TRUE(held.joining.Wait(std::chrono::seconds(0)));
    }
    ASSERT_TRUE(engine_gone.Wait(std::chrono::seconds(10)));
    EXPECT_TRUE(capture_.Contains("OnArbitrationAsrResult: final, cloud"));
    EXPECT_FALSE(capture_.Contains("invalid method RemoteVoiceEnd"));
    EXPECT_FALSE(capture_.Contains("left to end on its own"));
    // The waiter ended before the first of the pieces went: the cloud
    // wrappers, whose text-dialog manager logs its end.
    const std::vector<LogEntry> lines = capture_.Entries();
    auto line_of = [&](const std::string& text) {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find(text) != std::string::npos) return static_cast<int>(i);
      }
      return -1;
    };
    const int waiter_ended = line_of("finish waiting thread for local asr result");
    const int wrappers_gone = line_of("mark listener invalid");
    ASSERT_GE(waiter_ended, 0);
    ASSERT_GE(wrappers_gone, 0);
    EXPECT_LT(waiter_ended, wrappers_gone);
  }
}

// The recognition time-out (armed at the voice end), the partial-result
// time-out (at the service's session start) and the dialog time-out (at the
// final result) are armed from 1000 ms on; a shorter one is not armed at
// all. An armed one's error comes at its delay, not before.
TEST_F(AsrSessionTest, SessionTimeoutsArmFromOneSecondAndFireAtTheirDelay) {
  enum Kind { kRecognition, kPartialResult, kDialog };
  struct Row {
    Kind kind;
    const char* name;
    int type;  // OrvConfig::GetTimeout's
    int32_t what;
    int32_t code;
  };
  const Row rows[] = {
      {kRecognition, "recognition", OrvConfig::kTimeoutRecognition, ASR_TIMEOUT, kAsrErrAsrTimeout},
      {kPartialResult, "partial result", OrvConfig::kTimeoutPartialResult, PARTIAL_ASR_TIMEOUT,
       kAsrErrPartialAsrTimeout},
      {kDialog, "dialog", OrvConfig::kTimeoutDialog, DIALOG_TIMEOUT, kAsrErrDialogTimeout},
  };
  using Clock = std::chrono::steady_clock;
  // Past its delay the error comes within this (the hand-offs between the
  // bridge's thread, asr_thread and the event thread, on a busy machine); a
  // time-out that is not armed gives none within its delay and this.
  constexpr auto kLate = std::chrono::milliseconds(2000);
  const std::string text = "{\"header\":{\"task_id\":\"t1\"},\"payload\":{\"result\":\"hello\"}}";
  for (const Row& row : rows) {
    for (const int32_t ms : {999, 1000, 1001}) {
      SCOPED_TRACE(std::string(row.name) + " time-out of " + std::to_string(ms) + " ms");
      const bool armed = ms >= 1000;
      // When the time-out's error reached the event thread (waited for
      // asleep: a polling loop would take the time slices the engine's
      // threads need on a busy machine).
      std::mutex mutex;
      std::condition_variable error_came;
      std::vector<Clock::time_point> errors;
      EngineHarness h;
      h.events.hook = [&](const RecordingEvents::Report& report) {
        if (report.name != "error" || report.code != row.code) return;
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(Clock::now());
        error_came.notify_all();
      };
      auto errors_seen = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
      };
      // Only the row's time-out is set; the others are not armed (0).
      for (int type : {OrvConfig::kTimeoutPartialResult, OrvConfig::kTimeoutRecognition, OrvConfig::kTimeoutDialog}) {
        h.product.SetTimeout(type, type == row.type ? ms : 0);
      }
      h.product.SetEnableDialog(true);
      h.product.SetServiceType(3);
      ASSERT_EQ(InitMode(h, 1), 0);
      ASSERT_TRUE(h.events.WaitFor("init_done"));
      h.engine->SetVadMode(2, false);
      h.cloud_log->running.store(true);
      Clock::time_point cause_at;
      switch (row.kind) {
        case kRecognition:
          h.engine->GetStateMachine().SetState(kAsrStateAsr);
          capture_.Clear();
          cause_at = Clock::now();
          Bridge().OnVoiceEnd();
          Drain();
          break;
        case kPartialResult:
          capture_.Clear();
          cause_at = Clock::now();
          h.engine->NotifyOnRemoteSessionStart(text, 1);
          break;
        case kDialog: {
          StartIn(h, kAsrStateLocalVadEnd);
          capture_.Clear();
          std::string result = text;
          cause_at = Clock::now();
          h.engine->OnArbitrationAsrResult(result, false, false);
          break;
        }
      }
      if (HasFatalFailure()) return;
      const std::string armed_line = "arm time-out " + std::to_string(row.what) + " after " + std::to_string(ms) + " ms";
      EXPECT_EQ(capture_.Contains(armed_line), armed) << armed_line;
      bool came = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        came = error_came.wait_for(lock, std::chrono::milliseconds(ms) + kLate, [&] { return !errors.empty(); });
      }
      EXPECT_EQ(came, armed);
      if (came) {
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(errors_seen().front() - cause_at);
        EXPECT_GE(after.count(), ms) << "the time-out came before its delay";
        EXPECT_LT(after.count(), (std::chrono::milliseconds(ms) + kLate).count());
        EXPECT_EQ(errors_seen().size(), 1u);
      }
      h.engine->Cancel();
      h.Release();
    }
  }
}

}  // namespace
