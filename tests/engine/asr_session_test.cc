// The speech engine's sessions over the real local engine bridge: Start,
// Stop and Cancel, the local engine's reports (fed through the bridge's
// listener slots where the local engine never sends them), the arbitrated
// final results, keyword decisions, the debug lines and upload text, the
// transcriber, and the watchdog cases where a lock held too long would hang.
#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "core/orv_codes.h"
#include "engine/asr_engine_states.h"
#include "audio/recorder_manager.h"
#include "engine_harness.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

AsrCeiIf& Bridge() { return AsrCeiIf::GetInstance(); }

// Runs `work` on a thread of its own and answers whether it ended in time (a
// hang fails the test instead of blocking it; the thread is then left).
bool EndsWithin(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

class AsrSessionTest : public ::testing::Test {
 protected:
  int32_t InitMode(EngineHarness& h, int32_t mode) {
    h.product.SetServiceMode(mode);
    return h.Init(DefaultAudio(), true, mode);
  }
  bool Calls(EngineHarness& h, const std::string& call) {
    for (const auto& c : h.CloudCalls()) {
      if (c == call) return true;
    }
    return false;
  }
  size_t Count(EngineHarness& h, const std::string& call) {
    size_t n = 0;
    for (const auto& c : h.CloudCalls()) n += c == call ? 1 : 0;
    return n;
  }
  // Waits until the bridge's thread has delivered everything posted before
  // (the cancel confirmation is logged by the engine).
  void Drain() {
    const size_t before = capture_.Count("on cei cancelled");
    Bridge().OnCancelled();
    // Asleep on the capture, not polling it: a polling loop holds the lock
    // every logging thread needs and can starve the bridge's thread.
    ASSERT_TRUE(capture_.WaitForCount("on cei cancelled", before + 1)) << "bridge thread did not deliver";
  }

  // Starts a session and puts the engine in `state` once the bridge has
  // delivered what the start caused.
  void StartIn(EngineHarness& h, int32_t state, DialogConfig config = DialogConfig()) {
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    Drain();
    h.engine->GetStateMachine().SetState(state);
  }

  LogCapture capture_;
};

TEST_F(AsrSessionTest, StartStopAndCancelCodesAndStates) {
  EngineHarness h;
  ASSERT_EQ(InitMode(h, 5), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  DialogConfig config;
  config.GenerateUuid();

  // Stop in Idle: refused, nothing posted; Cancel in Idle posts and waits.
  EXPECT_EQ(h.engine->Stop(), kOrvErrStopRefused);
  EXPECT_FALSE(capture_.Contains("HandleMessage[ASR_STOP]"));
  h.engine->Cancel();
  EXPECT_TRUE(capture_.Contains("HandleMessage[ASR_CANCEL]"));
  EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);

  // Start with no context text: logged, started.
  ASSERT_EQ(h.engine->Start(config, nullptr), 0);
  EXPECT_TRUE(capture_.Contains("context is null on start"));
  EXPECT_TRUE(capture_.Contains("HandleMessage[ASR_START]"));
  // A second start is refused and changes nothing. The state is read once
  // the bridge has delivered the voice start the first start's audio
  // causes (it moves the engine from Start to Asr, at a time of the local
  // engine's choosing), and again once the bridge has delivered what the
  // second start might have caused: no other thread moves it in between.
  ASSERT_TRUE(capture_.WaitFor("OnVoiceStart finish", std::chrono::seconds(10))) << "no voice start";
  Drain();
  h.engine->EditContext([](Context& c) { c.wakeup_word = "kept"; });
  const int32_t state = h.engine->GetState();
  EXPECT_EQ(h.engine->Start(config, "{\"wakeup_word\":\"other\"}"), kOrvErrIllegalState);
  Drain();
  EXPECT_EQ(h.engine->GetState(), state);
  EXPECT_EQ(h.engine->GetContext().wakeup_word, "kept");

  // The rows below set the engine's state themselves. The session ends
  // first, so that the local engine reports nothing of its own while they
  // run: a stop in Asr would end its voice, and the voice end would move
  // the engine on from Asr at a time of the local engine's choosing.
  h.engine->Cancel();
  Drain();
  struct Row {
    int32_t state;
    int32_t code;
    int32_t after;
    bool posts;
  };
  const Row rows[] = {
      {kAsrStateStart, kOrvErrStopRefused, kAsrStateIdle, true},
      {kAsrStateAsr, 0, kAsrStateAsr, true},
      {kAsrStateWuw, kOrvErrStopRefused, kAsrStateIdle, true},
      // After the voice end the session finishes on its own: 0, nothing posted.
      {kAsrStateLocalVadEnd, 0, kAsrStateLocalVadEnd, false},
      {kAsrStateDialog, 0, kAsrStateDialog, false},
      // Speech output: refused (the dialog layer then cancels the answer).
      {kAsrStateTts, kOrvErrStopRefused, kAsrStateTts, false},
      {kAsrStateParallel, kOrvErrStopRefused, kAsrStateParallel, false},
      {kAsrStateIdle, kOrvErrStopRefused, kAsrStateIdle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    capture_.Clear();
    h.engine->GetStateMachine().SetState(row.state);
    EXPECT_EQ(h.engine->Stop(), row.code);
    EXPECT_EQ(h.engine->GetState(), row.after);
    EXPECT_EQ(capture_.Contains("HandleMessage[ASR_STOP]"), row.posts);
  }
  // Cancel from any state ends in Idle.
  h.engine->GetStateMachine().SetState(kAsrStateTts);
  h.engine->Cancel();
  EXPECT_EQ(h.engine->GetState(), kAsrStateIdle);
  EXPECT_TRUE(capture_.Contains("STATE SET IDLE[Cancel]"));
}

TEST_F(AsrSessionTest, StartFillsTheKeywordRecordAndTheMultiTurnMark) {
  struct Row {
    int32_t dialect;
    const char* model;
    const char* kiv_model;
    const char* want;
  };
  const Row rows[] = {
      {0, "", "", "tv-sorvik"}, {1, "", "", "tv-henan"},     {2, "", "", "tv-sichuan"},
      {3, "", "", "tv-yueyu"},  {4, "", "", ""},             {4, "", "cloud-model", "cloud-model"},
      {0, "mine", "", "mine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dialect);
    EngineHarness h;
    h.kiv_config.SetSrModel(row.kiv_model);
    ASSERT_EQ(InitMode(h, 5), 0);
    DialogConfig config;
    config.GenerateUuid();
    if (row.model[0] != '\0') config.SetModel(row.model);
    config.SetDialect(row.dialect);
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_EQ(h.engine->GetKwsInfo().sr_model, row.want);
    h.engine->Cancel();
  }
  // Multi-turn: the same uuid again with wakeup_mode "auto", in modes 0 and
  // 1 only.
  for (int32_t mode : {1, 0, 5}) {
    SCOPED_TRACE(mode);
    EngineHarness h;
    ASSERT_EQ(InitMode(h, mode), 0);
    capture_.Clear();
    DialogConfig config;
    config.SetUuid("same-uuid");
    h.engine->EditContext([](Context& c) { c.wakeup_mode = "auto"; });
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    h.engine->Cancel();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    EXPECT_EQ(h.engine->GetContext().wakeup_mode, mode == 5 ? "auto" : "mturn");
    EXPECT_EQ(capture_.Contains("ignore dialog config in asr mode or local mode"), mode == 5);
    h.engine->Cancel();
  }
}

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

TEST_F(AsrSessionTest, KeywordDecisions) {
  struct Row {
    int32_t decision;
    const char* name;
    const char* report;
    const char* wwv;
    bool hint;
    bool exception;
  };
  const Row rows[] = {
      {-2, "remote_reject", "wwv", "0", false, true},   {-1, "local_reject", "wwv", "0", false, true},
      {0, "local_trust", "kws_trusted", "", true, false}, {1, "remote_confirm", "wwv", "1", true, false},
      {2, "remote_timeout", "wwv", "1", true, false},   {7, "", "", "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decision);
    EngineHarness h;
    ASSERT_EQ(InitMode(h, 1), 0);
    ASSERT_TRUE(h.events.WaitFor("init_done"));
    h.engine->EditKwsInfo([](KwsInfo& info) { info.wuw_hint = true; });
    h.events.Clear();
    KwsEventInfo event;
    event.type = kKwsTypeMain;
    event.keyword = "hello";
    h.engine->NotifyOnKwsReuslt(event, row.decision, {{"data_size", "3"}});
    h.events.SendAsrKwsStart();
    ASSERT_TRUE(h.events.WaitFor("kws_start"));
    EXPECT_EQ(h.engine->GetContext().wakeup_decision, row.name);
    if (row.report[0] != '\0') {
      ASSERT_EQ(h.events.Named(row.report).size(), 1u);
      if (row.wwv[0] != '\0') {
        EXPECT_EQ(h.events.Named(row.report)[0].text, row.wwv);
      }
    } else {
      EXPECT_TRUE(h.events.Named("wwv").empty());
      EXPECT_TRUE(h.events.Named("kws_trusted").empty());
    }
    EXPECT_EQ(h.events.Named("wuw_hint").size(), row.hint ? 1u : 0u);
    EXPECT_EQ(h.events.Named("exception").size(), row.exception ? 1u : 0u);
    EXPECT_EQ(h.engine->IsAsrStart(), false);
  }
}

TEST_F(AsrSessionTest, DebugLinesAndUploadTextByteForByte) {
  EngineHarness h;
  h.product.SetSaveLogs(true);
  ASSERT_EQ(InitMode(h, 5), 0);
  StartIn(h, kAsrStateStart);
  rukcei::CeiKeywordInfo info = {};
  std::strcpy(info.keyword, "hey orv");
  info.type = 0;
  info.credibility = 1;
  Bridge().OnKeywordSpotted(&info);
  Bridge().OnDebugWavPath(0, "/d/k.wav");
  Drain();
  h.engine->Cancel();
  h.Release();
  const std::string log = ReadFile(h.save.File("kws_orvsdk.log"));
  ASSERT_FALSE(log.empty());
  const size_t words = log.find("    hey orv    wakeup/d/k.wav\n");
  ASSERT_NE(words, std::string::npos) << log;
  // The time text, then the two four-space separators.
  EXPECT_EQ(log.size(), words + std::strlen("    hey orv    wakeup/d/k.wav\n"));

  EngineHarness u;
  ASSERT_EQ(InitMode(u, 5), 0);
  u.engine->EditContext([](Context& c) { c.system_media_volume = "30"; });
  const std::string text = "system_media_volume: 30 ";
  EXPECT_EQ(u.engine->UploadInfoText(), text);
  struct Row {
    const char* tag;
    int32_t length;
    int32_t state;
    size_t copied;
  };
  const Row rows[] = {
      {"rawkws_in_aec_on", 64, 1, text.size()}, {"rawkws_in_aec_on", 10, 1, 10}, {"rawkws_in_aec_on", 0, 1, 0},
      {"rawkws_in_aec_on", -5, 1, 0},           {"rawvad_in", 64, 1, 0},        {nullptr, 64, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    char buffer[64];
    std::memset(buffer, 0xAA, sizeof(buffer));
    u.engine->NotifyOnZubUpload(0, row.tag, 0, buffer, row.length, row.state);
    EXPECT_EQ(std::memcmp(buffer, text.data(), row.copied), 0);
    for (size_t i = row.copied; i < sizeof(buffer); ++i) ASSERT_EQ(static_cast<uint8_t>(buffer[i]), 0xAA) << i;
  }
  EXPECT_TRUE(capture_.Contains("null module_tag, oops"));
  u.engine->NotifyOnZubUpload(0, "rawvad_in", 0, nullptr, 0, 2);
  EXPECT_TRUE(capture_.Contains("vad input uploaded."));
}

// The transcriber works in transcription (service type 4) with local
// recognition (modes 5 and 2) only.
TEST_F(AsrSessionTest, LocalTranscription) {
  struct Row {
    int32_t mode;
    int32_t type;
    bool active;
  };
  const Row rows[] = {{5, 4, true}, {2, 4, true}, {4, 4, false}, {1, 4, false}, {5, 3, false}, {2, 3, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + "/" + std::to_string(row.type));
    EngineHarness h;
    h.product.SetServiceType(row.type);
    ASSERT_EQ(InitMode(h, row.mode), 0);
    // The local engine reports a voice start of its own once its speech
    // flows, before or after the one fed here: the first starts the
    // sentence, the other finds the session past its start.
    DialogConfig config;
    config.GenerateUuid();
    ASSERT_EQ(h.engine->Start(config, nullptr), 0);
    Bridge().OnVoiceStart();
    Drain();
    EXPECT_EQ(h.engine->GetTranscriber().GetState(),
              row.active ? kTranscriberStateSentenceStart : kTranscriberStateIdle);
    std::string partial = "p";
    h.engine->OnArbitrationAsrResult(partial, true, true);
    h.engine->OnArbitrationAsrResult(partial, true, true);
    EXPECT_EQ(h.engine->GetTranscriber().GetState(),
              row.active ? kTranscriberStateSentenceRecognizing : kTranscriberStateIdle);
    h.engine->GetStateMachine().SetState(kAsrStateLocalVadEnd);
    std::string final_text = "the sentence";
    h.engine->OnArbitrationAsrResult(final_text, false, true);
    EXPECT_EQ(h.engine->GetTranscriber().GetState(), kTranscriberStateIdle);
    // A final result with no voice start before it still ends a sentence.
    std::string lone = "lone";
    h.engine->GetStateMachine().SetState(kAsrStateLocalVadEnd);
    h.engine->OnArbitrationAsrResult(lone, false, true);
    EXPECT_EQ(h.engine->GetTranscriber().GetState(), kTranscriberStateIdle);
    h.events.SendWuwHint();
    ASSERT_TRUE(h.events.WaitFor("wuw_hint"));
    EXPECT_EQ(h.events.Named("sentence_start").size(), row.active ? 1u : 0u);
    const auto ends = h.events.Named("sentence_end");
    if (row.active) {
      ASSERT_EQ(ends.size(), 2u);
      EXPECT_EQ(ends[0].text, "the sentence");
      EXPECT_EQ(ends[1].text, "lone");
    } else {
      EXPECT_TRUE(ends.empty());
    }
    h.engine->Cancel();
  }
}

// In transcription with local recognition every vad mode becomes the
// continual mode 5 and the dialog goes off; elsewhere the mode is kept and
// announced to the cloud.
TEST_F(AsrSessionTest, SetVadModeInTranscription) {
  struct Row {
    int32_t type;
    int32_t mode;
    int32_t vad_mode;
    bool cloud_vad;
    int32_t want_mode;
    bool want_cloud;
    bool want_dialog;
    const char* want_text;  // the context's "vad_mode", "" when none was set
  };
  const Row rows[] = {
      {4, 5, 2, true, 5, true, false, ""}, {4, 2, 0, false, 5, false, false, ""},
      {4, 1, 2, true, 2, true, true, "kws"}, {3, 5, 2, true, 2, true, true, "kws"},
      {0, 5, 2, true, 2, false, true, "kws"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.mode));
    EngineHarness h;
    h.product.SetServiceType(row.type);
    h.product.SetEnableDialog(true);
    ASSERT_EQ(InitMode(h, row.mode), 0);
    StartIn(h, kAsrStateStart);  // takes the service type
    h.engine->Cancel();
    ASSERT_TRUE(h.engine->IsDialogEnabled());
    h.engine->SetVadMode(row.vad_mode, row.cloud_vad);
    EXPECT_EQ(h.engine->GetVadMode(), row.want_mode);
    EXPECT_EQ(h.engine->IsCloudVad(), row.want_cloud);
    EXPECT_EQ(h.engine->IsDialogEnabled(), row.want_dialog);
    Json::Value custom;
    const bool has_custom = Context::GetCustom(h.engine->GetContext().ToJson(), &custom);
    const std::string text = has_custom && custom.isObject() && custom["vad_mode"].isString()
                                 ? custom["vad_mode"].asString()
                                 : std::string();
    EXPECT_EQ(text, row.want_text);
  }
}

// The recorder's error reaches the dialog as a warning only while a session
// listens to the microphone; it never moves the state.
TEST_F(AsrSessionTest, MicErrorIsReportedOnlyWhileASessionListens) {
  EngineHarness h;
  ASSERT_EQ(InitMode(h, 1), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));
  // The error comes through the callback the engine gave the recorder.
  RecorderListener listener;
  ASSERT_TRUE(RecorderManager::GetInstance().GetListener(&listener));
  ASSERT_NE(listener.on_error, nullptr);
  const std::set<int32_t> rejecting = {kAsrStateIdle, kAsrStateUpdateContext, kAsrStateDialog};
  for (int32_t state = kAsrStateIdle; state <= kAsrStateStop; ++state) {
    SCOPED_TRACE(state);
    h.engine->GetStateMachine().SetState(state);
    h.events.Clear();
    capture_.Clear();
    listener.on_error(listener.user_data, kRecorderErrorNoAudio);
    h.events.SendWuwHint();
    ASSERT_TRUE(h.events.WaitFor("wuw_hint"));
    EXPECT_TRUE(capture_.Contains("occur mic err[2]"));
    EXPECT_EQ(h.engine->GetState(), state);
    const auto warnings = h.events.Named("warning");
    const std::string reject = "STATE REJECT, CURRENT STATE[" + std::to_string(state) + "] REJECT ";
    if (rejecting.count(state) != 0) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(capture_.Contains(reject));
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].code, kOrvErrMicrophone);
      EXPECT_EQ(warnings[0].text, "{}");
      EXPECT_FALSE(capture_.Contains(reject));
    }
  }
  h.engine->GetStateMachine().SetState(kAsrStateIdle);
}

// Synthesised speech and its end are taken only for a dialog that asked for
// speech output, and the speech only while the state machine allows it.
TEST_F(AsrSessionTest, SpeechOutputIsTakenOnlyWhenAskedFor) {
  enum Call { kData, kCompleted };
  struct Row {
    const char* name;
    bool si_out;
    int32_t state;
    Call call;
    int32_t after;
    const char* report;  // sent to the dialog, or ""
    const char* log;     // logged, or ""
  };
  const Row rows[] = {
      {"data without speech output", false, kAsrStateTts, kData, kAsrStateTts, "", "reject without si sout feature"},
      {"end without speech output", false, kAsrStateTts, kCompleted, kAsrStateTts, "",
       "reject without si sout feature"},
      {"data", true, kAsrStateTts, kData, kAsrStateTts, "tts_data", ""},
      {"data refused in Dialog", true, kAsrStateDialog, kData, kAsrStateDialog, "",
       "invalid method TtsDataReceived in state 9"},
      {"end", true, kAsrStateTts, kCompleted, kAsrStateIdle, "tts_complete", "stop task"},
      {"end refused in Dialog", true, kAsrStateDialog, kCompleted, kAsrStateDialog, "",
       "invalid method TtsCompleted in state 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHarness h;
    ASSERT_EQ(InitMode(h, 1), 0);
    DialogConfig config;
    config.SetDoSiOut(row.si_out);
    StartIn(h, row.state, config);
    h.events.Clear();
    capture_.Clear();
    if (row.call == kData) {
      h.engine->VAOnTtsDataRecevied(std::vector<uint8_t>(640, 7));
    } else {
      h.engine->VAOnSynthesisCompleted("{\"header\":{\"task_id\":\"t9\"}}");
    }
    EXPECT_EQ(h.engine->GetState(), row.after);
    h.events.SendWuwHint();
    ASSERT_TRUE(h.events.WaitFor("wuw_hint"));
    for (const char* name : {"tts_data", "tts_complete"}) {
      const auto sent = h.events.Named(name);
      if (std::string(name) != row.report) {
        EXPECT_TRUE(sent.empty()) << name;
        continue;
      }
      ASSERT_EQ(sent.size(), 1u) << name;
      if (row.call == kData) {
        EXPECT_EQ(sent[0].code, 640);
      } else {
        EXPECT_EQ(sent[0].text, "t9");
      }
    }
    if (row.log[0] != '\0') {
      EXPECT_TRUE(capture_.Contains(row.log)) << row.log;
    }
    // Only the synthesis end that was taken stops the cloud task.
    if (row.report == std::string("tts_complete")) {
      EXPECT_TRUE(capture_.WaitFor("HandleMessage[RELEASE_TASK]"));
    } else {
      EXPECT_FALSE(capture_.Contains("stop task"));
    }
    h.engine->Cancel();
  }
}

// Kept as specified: an unreadable verification answer accepts the keyword,
// and a START that is not answered in time still gives 0.
TEST_F(AsrSessionTest, UnreadableVerificationAcceptsAndALateStartStillStarts) {
  EngineHarness h;
  h.options.waits.start_ms = 100;
  ASSERT_EQ(InitMode(h, 1), 0);
  struct Row {
    const char* text;
    bool accepted;
    const char* log;
  };
  const Row rows[] = {
      {"not json", true, "parse resp failed"},
      {"{\"header\":{}}", true, "payload is null"},
      {"{\"payload\":{}}", true, "accepted is null"},
      {"{\"payload\":{\"accepted\":\"no\"}}", true, "accepted is null"},
      {"{\"payload\":{\"accepted\":false}}", false, ""},
      {"{\"payload\":{\"accepted\":true}}", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    capture_.Clear();
    h.engine->VAOnWakeWordVerificationCompleted(row.text);
    EXPECT_EQ(h.engine->IsWwvAccepted(), row.accepted);
    if (row.log[0] != '\0') {
      EXPECT_TRUE(capture_.Contains(row.log));
    }
  }
  // The application's audio source takes 800 ms to open: START is late.
  h.owner.open_delay_ms.store(800);
  DialogConfig config;
  config.GenerateUuid();
  capture_.Clear();
  EXPECT_EQ(h.engine->Start(config, nullptr), 0);
  EXPECT_TRUE(capture_.Contains("wait MSG_ASR_CMD_START timeout"));
  EXPECT_EQ(h.engine->GetState(), kAsrStateStart);
  h.engine->Cancel();
}

// Vad mode 0 against a refused connection: Start starts the cloud request
// itself, whose failure comes back on the starting thread; nothing hangs.
TEST_F(AsrSessionTest, WatchdogVadModeZeroAgainstARefusedConnection) {
  EngineHarness h;
  h.real_cloud = true;
  h.kiv_config.SetUrl("ws://127.0.0.1:1/refused");
  h.product.SetServiceType(3);
  ASSERT_EQ(InitMode(h, 1), 0);
  h.engine->SetVadMode(0, false);
  DialogConfig config;
  config.GenerateUuid();
  int32_t rc = -1;
  ASSERT_TRUE(EndsWithin([&] { rc = h.engine->Start(config, nullptr); }));
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(h.events.WaitFor("error"));
  EXPECT_EQ(h.events.Named("error")[0].code, 240062);
  ASSERT_TRUE(EndsWithin([&] { h.engine->Cancel(); }));
}

// A trusted keyword in Parallel ends the cloud request while a cancel runs;
// the end waits for a thread that wants the state lock (as the assistant's
// cancel waits for its receive thread).
TEST_F(AsrSessionTest, WatchdogTrustedKeywordInParallelDuringACancel) {
  EngineHarness h;
  ASSERT_EQ(InitMode(h, 1), 0);
  h.engine->SetVadMode(3, false);
  AsrEngine* engine = h.engine.get();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto cancelling = std::make_shared<std::atomic<bool>>(false);
  // The end waits until the cancel runs, then for a "receive thread" that
  // takes the state lock.
  h.cloud_log->on_end_with_context = [engine, entered, cancelling] {
    entered->store(true);
    WaitUntil([&] { return cancelling->load(); }, std::chrono::seconds(2));
    std::thread receive([engine] { engine->NotifyOnRemoteErr(240069, "closed", 0); });
    receive.join();
  };
  h.engine->GetStateMachine().SetState(kAsrStateAsr);
  rukcei::CeiKeywordInfo info = {};
  std::strcpy(info.keyword, "hey orv");
  info.type = 0;
  info.credibility = 0;
  Bridge().OnKeywordSpotted(&info);
  Drain();
  ASSERT_EQ(h.engine->GetState(), kAsrStateParallel);
  Bridge().OnKeywordTrusted(&info);
  ASSERT_TRUE(WaitUntil([&] { return entered->load(); }));
  ASSERT_TRUE(EndsWithin([&] {
    cancelling->store(true);
    h.engine->Cancel();
  }));
  ASSERT_TRUE(EndsWithin([&] { Drain(); }));
  EXPECT_TRUE(Calls(h, "EndWithContext"));
  EXPECT_TRUE(capture_.Contains("STATE REJECT, CURRENT STATE[8] REJECT ") ||
              capture_.Contains("STATE REJECT, CURRENT STATE[0] REJECT "));
}

// A rejected wake word whose listener restarts the dialog from the dialog's
// event thread: no engine operation waits for that thread.
TEST_F(AsrSessionTest, WatchdogRejectedWakeWordRestartsTheDialog) {
  EngineHarness h;
  std::atomic<int32_t> restarted{-1};
  // Set before the event thread runs; it reads the engine only at "wwv".
  h.events.hook = [&h, &restarted](const RecordingEvents::Report& report) {
    if (report.name != "wwv") return;
    AsrEngine* engine = h.engine.get();
    engine->Cancel();
    DialogConfig config;
    config.GenerateUuid();
    restarted.store(engine->Start(config, nullptr));
  };
  // No audio: the restarted session stays in Start however late the check
  // below runs (served speech would move it on to Asr at the voice start).
  h.owner.mute.store(true);
  ASSERT_EQ(InitMode(h, 5), 0);
  AsrEngine* engine = h.engine.get();
  KwsEventInfo event;
  event.type = kKwsTypeMain;
  event.keyword = "hello";
  ASSERT_TRUE(EndsWithin([&] { engine->NotifyOnKwsReuslt(event, -2, {}); }));
  ASSERT_TRUE(WaitUntil([&] { return restarted.load() != -1; }));
  EXPECT_EQ(restarted.load(), 0);
  EXPECT_EQ(h.engine->GetState(), kAsrStateStart);
  h.engine->Cancel();
}

}  // namespace
