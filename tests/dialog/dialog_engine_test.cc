// The dialog engine's operations over a scripted speech engine: initialise
// and release, start and stop, text dialogs, run-time parameters, the request
// context, and the facade handle. The stops' waits and the cancels that meet
// a stop or a start are in dialog_engine_stop_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_manager_if.h"
#include "core/json_writer.h"
#include "dialog/context_names.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_events.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv {
namespace {

using test::CompleteKivConfig;
using test::EngineFixture;
using test::ScriptedAsrEngine;

constexpr const char* kEventThread = "dialog_event_callback";

class DialogEngineTest : public EngineFixture {};

struct InitCase {
  const char* name;
  const char* url;
  const char* key;
  const char* token;
  int32_t speech_engine_result;
  int32_t expected;
  const char* log;
};

// One initialise/release cycle before a thread count is taken: the first
// thread of a process may bring helper threads of the runtime (the thread
// sanitizer's, for one) that stay.
void WarmUp() {
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  DialogEngineImpl engine(&product, test::ScriptedFactory(&asr));
  ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
  engine.Release();
  ASSERT_EQ(test::WaitForThreadsNamed(kEventThread, 0), 0);
}

TEST(DialogEngineInitTest, FailedInitialisationLeavesNoThreadAndALaterOneWorks) {
  const InitCase cases[] = {
      {"no url", "", "k", "t", 0, 240005, "no url found"},
      {"no appkey", "wss://h", "", "t", 0, 240005, "no appkey found"},
      {"no token", "wss://h", "k", "", 0, 240005, "no token found"},
      {"speech engine fails", "wss://h", "k", "t", 240080, 240080, "asr agent init failed"},
  };
  WarmUp();
  const int threads_before = test::CountThreads();
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    OrvConfig product;
    ScriptedAsrEngine* asr = nullptr;
    DialogEngineImpl engine(&product, test::ScriptedFactory(&asr));
    asr->initialize_result = c.speech_engine_result;
    KivConfig kiv;
    kiv.SetUrl(c.url);
    kiv.SetKey(c.key);
    kiv.SetToken(c.token);
    EXPECT_EQ(engine.Initialize({}, &product, kiv, ""), c.expected);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_EQ(test::WaitForThreadsNamed(kEventThread, 0), 0);
    EXPECT_TRUE(test::WaitForThreadsAtMost(threads_before));
    EXPECT_FALSE(engine.Release());

    asr->initialize_result = 0;
    ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
    EXPECT_EQ(test::ThreadsNamed(kEventThread), 1);
    EXPECT_TRUE(engine.Release());
    EXPECT_EQ(test::WaitForThreadsNamed(kEventThread, 0), 0);
  }
}

TEST(DialogEngineInitTest, FiftyInitialiseReleaseCyclesKeepTheThreadCountFlat) {
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  DialogEngineImpl engine(&product, test::ScriptedFactory(&asr));
  WarmUp();
  const int threads_before = test::CountThreads();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
    ASSERT_TRUE(engine.Release());
  }
  EXPECT_TRUE(test::WaitForThreadsAtMost(threads_before));
  EXPECT_EQ(asr->Count("Uninitialize"), 50);
}

TEST(DialogEngineInitTest, ReleaseInsideTheEventCallbackNeitherBlocksNorLeaks) {
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  DialogEngineImpl engine(&product, test::ScriptedFactory(&asr));
  test::RecordingListener listener;
  std::atomic<bool> released{false};
  listener.hook = [&](const test::DeliveredEvent& event) {
    if (event.event == kEventWarnning) released = engine.Release();
  };
  engine.RegisterDialogListener(listener.Make());
  ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
  engine.GetEventCallback()->SendWarning(1, "release now");
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_TRUE(released.load());
  EXPECT_EQ(test::WaitForThreadsNamed(kEventThread, 0), 0);
  // Audio sent after the thread's end is freed, and the SDK starts again.
  const int16_t samples[16] = {};
  engine.GetEventCallback()->SendRecorderData(samples, 16, 16);
  listener.hook = nullptr;
  ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
  EXPECT_EQ(test::ThreadsNamed(kEventThread), 1);
  EXPECT_TRUE(engine.Release());
}

// An application's need-audio callback that holds until it is let go (one
// test's at a time).
struct StuckNeedAudio {
  static std::atomic<StuckNeedAudio*> current;
  static int32_t Call(void*, void*, int32_t) {
    StuckNeedAudio* stuck = current.load();
    if (stuck == nullptr) return 0;
    stuck->entered.Set();
    stuck->go_on.Wait(std::chrono::seconds(10));
    return 0;
  }
  test::Latch entered;
  test::Latch go_on;
};
std::atomic<StuckNeedAudio*> StuckNeedAudio::current{nullptr};

// The audio source's callback thread holds the engine's life while it calls
// the engine: an SDK that lets go of its engine while the application's
// need-audio callback is stuck past the source's release wait frees it only
// once the callback has returned, on that thread, not under it.
TEST(DialogEngineInitTest, AnEngineLetGoOfDuringAnAudioCallbackIsFreedOnceItHasReturned) {
  test::LogCapture log;
  StuckNeedAudio stuck;
  StuckNeedAudio::current = &stuck;
  struct Forget {
    ~Forget() { StuckNeedAudio::current = nullptr; }
  } forget;
  OrvConfig product;
  ScriptedAsrEngine* asr = nullptr;
  auto engine = std::make_shared<DialogEngineImpl>(&product, test::ScriptedFactory(&asr));
  test::RecordingListener listener;
  DialogListener app = listener.Make();
  app.on_need_audio_data = &StuckNeedAudio::Call;
  engine->RegisterDialogListener(app);
  ASSERT_EQ(engine->Initialize({}, &product, CompleteKivConfig(), ""), 0);
  const std::weak_ptr<DialogEngineImpl> watch = engine;
  AudioManagerIf source;
  source.SetWaits(5000, 100);
  ASSERT_EQ(source.Init(engine.get(), true), 0);
  std::vector<uint8_t> buffer(640);
  test::ScopedThread reader([&] { source.Read(buffer.data(), 640); }, [&] { stuck.go_on.Set(); });
  ASSERT_TRUE(stuck.entered.Wait());
  source.Release();  // its wait for the callback thread runs out
  EXPECT_TRUE(log.Contains("callback_thread did not exit"));
  EXPECT_TRUE(engine->Release());
  engine.reset();
  EXPECT_FALSE(watch.expired()) << "the engine was freed under the application's callback";
  reader.Join();  // lets the callback return; the read answers then
  EXPECT_TRUE(test::WaitUntil([&] { return watch.expired(); })) << "the engine outlived the callback";
  // Its destructor ran there: the thread ends once it is over, before what
  // the engine was given goes.
  EXPECT_EQ(test::WaitForThreadsNamed("audio_callback_thread", 0), 0);
}

TEST(DialogEngineInitTest, InitialiseHandsTheSpeechEngineTheModeAndTheContext) {
  OrvConfig product;
  product.SetServiceMode(2);
  ScriptedAsrEngine* asr = nullptr;
  DialogEngineImpl engine(&product, test::ScriptedFactory(&asr));
  ASSERT_EQ(engine.Initialize({}, &product, CompleteKivConfig(), ""), 0);
  EXPECT_EQ(asr->Calls().front(), "Initialize(default_tag,0,2,local)");
  EXPECT_EQ(engine.GetServiceMode(), 2);
  engine.Release();
}

TEST_F(DialogEngineTest, StartDeliversEventZeroOnTheCallersThreadBeforeItReturns) {
  DialogConfig config;
  config.SetUuid("start-uuid");
  uint32_t id = 99;
  ASSERT_EQ(engine->StartDialog(config, &id, "{\"ctx\":1}"), 0);
  std::vector<test::DeliveredEvent> got = listener.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, kEventAsrInitialized);
  EXPECT_FALSE(got[0].finish);
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(got[0].uuid, "start-uuid");
  EXPECT_NE(id, 99u);
  EXPECT_EQ(asr->Count("Start({\"ctx\":1})"), 1);
}

// The cloud can announce its session, and the microphone its voice start,
// before the speech engine's Start has returned: both belong to the dialog
// being started. A lost session would make it refuse every cloud result.
TEST_F(DialogEngineTest, WhatTheStartSetsOffBeforeItReturnsBelongsToTheDialog) {
  for (int32_t mode : {1, 4}) {  // the modes that check the cloud's task id
    SCOPED_TRACE(mode);
    Restart();
    product.SetServiceMode(mode);
    product.SetServiceType(0);  // the final result finishes the dialog
    test::LogCapture log;
    asr->on_start = [&] {
      events()->SendSessionUpdate(R"({"header":{"task_id":"t1"}})");
      events()->SendAsrEventVadStart();
      // Both handled on the event thread while the start still runs.
      EXPECT_TRUE(log.WaitFor("update session"));
      EXPECT_TRUE(listener.WaitForCount(1));
    };
    DialogConfig config;
    config.SetUuid("early");
    config.SetVadMode(1);
    ASSERT_EQ(engine->StartDialog(config, nullptr, nullptr), 0);
    asr->on_start = nullptr;
    EXPECT_FALSE(log.Contains("cannot find dialog for session update, drop it"));
    events()->SendAsrEventRecognitionResult(R"({"header":{"task_id":"t1"},"payload":{"result":"on"}})", false,
                                            false);
    ASSERT_TRUE(listener.WaitForCount(3));
    const auto got = listener.Events();
    EXPECT_EQ(got[0].event, kEventVadStart);
    EXPECT_EQ(got[1].event, kEventAsrInitialized);
    EXPECT_EQ(got[2].event, kEventAsrResult);
    EXPECT_TRUE(got[2].finish);
  }
}

// A failure that finishes the dialog while the speech engine's Start still
// runs (the scheduler lets the dialog go as its finishing event is handed
// over), and a Start that then fails or answers 0: the start's own
// reference keeps the dialog alive for what the start still reads of it,
// and goes with the start.
TEST_F(DialogEngineTest, ADialogFinishedDuringItsStartOutlivesTheStart) {
  for (const int32_t answer : {kOrvErrIllegalState, 0}) {
    SCOPED_TRACE(answer);
    Restart();
    asr->start_result.store(answer);
    std::weak_ptr<DialogImpl> dialog;
    bool alive_once_let_go = false;
    asr->on_start = [&] {
      dialog = engine->GetScheduler()->Foreground();
      events()->SendAsrError(kNoFailureEvent, "{}");
      EXPECT_TRUE(listener.WaitForCount(1));
      EXPECT_EQ(engine->GetScheduler()->GetForegroundState(), 0) << "the scheduler still holds the dialog";
      alive_once_let_go = !dialog.expired();
    };
    DialogConfig config;
    config.SetVadMode(1);
    EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), answer);
    asr->on_start = nullptr;
    asr->start_result.store(0);
    EXPECT_TRUE(alive_once_let_go) << "the dialog went while its start still ran";
    EXPECT_TRUE(dialog.expired()) << "the dialog outlived its start";
    const auto got = listener.Events();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].event, kEventAsrError);
    EXPECT_TRUE(got[0].finish);
    EXPECT_EQ(got.size(), answer == 0 ? 2u : 1u);  // a start that answers 0 delivers event 0 too
    EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), 0);
  }
}

TEST_F(DialogEngineTest, StartRefusals) {
  DialogConfig config;
  config.SetUuid("u");
  // Incomplete listener.
  test::RecordingListener partial;
  engine->RegisterDialogListener(partial.Make(false));
  EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), 240006);
  engine->RegisterDialogListener(listener.Make());

  // The speech engine refuses the start: the dialog is cancelled.
  asr->start_result = 240013;
  EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), 240013);
  EXPECT_EQ(asr->Count("Cancel"), 1);
  EXPECT_EQ(engine->GetScheduler()->GetForegroundState(), 0);
  EXPECT_EQ(listener.Size(), 0u);

  // A dialog still awaiting its result blocks the next one.
  asr->start_result = 0;
  StartDialog(1);
  events()->SendAsrEventVadStart();
  events()->SendAsrEventRecognitionResult("r", false, true);
  ASSERT_TRUE(listener.WaitForCount(2));
  EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), 240007);

  // Not initialised.
  engine->Release();
  EXPECT_EQ(engine->StartDialog(config, nullptr, nullptr), 240013);
  engine.reset();
}

// The answer to a text dialog can come before the start has returned; the
// start must not wipe it afterwards.
TEST_F(DialogEngineTest, ATextAnswerThatComesDuringTheStartIsKept) {
  EXPECT_EQ(Info(kInfoTextDialog), "<none>");
  asr->on_start = [&] { events()->SendText2ActionResult(0, "first answer", asr->text_dialog.load()); };
  DialogConfig config;
  ASSERT_EQ(engine->StartTextDialog(config, "weather", nullptr), 0);
  asr->on_start = nullptr;
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(listener.Events()[0].event, kEventText2ActionDialogResult);
  EXPECT_EQ(Info(kInfoTextDialog), "first answer");
  // The next start forgets the last answer.
  ASSERT_EQ(engine->StartTextDialog(config, "again", nullptr), 0);
  EXPECT_EQ(Info(kInfoTextDialog), "<none>");
}

TEST_F(DialogEngineTest, TextDialogCancelsTheVoiceDialogFirst) {
  StartDialog(1);
  asr->ClearCalls();
  DialogConfig config;
  EXPECT_EQ(engine->StartTextDialog(config, "weather", nullptr), 0);
  EXPECT_EQ(asr->Calls(), (std::vector<std::string>{"Cancel", "StartTextDialog(weather)"}));
  asr->text_dialog_result = 240031;
  EXPECT_EQ(engine->StartTextDialog(config, "again", nullptr), 240031);
  EXPECT_EQ(engine->CancelTextDialog(), 0);
  engine->Release();
  EXPECT_EQ(engine->StartTextDialog(config, "late", nullptr), 240011);
  engine.reset();
}

// A text dialog's outcome is its own. Once the application has cancelled
// the text dialog, through the stop with cancel or through the text
// dialog's own cancel, or a later text dialog has started, a late outcome
// is dropped with a log line and finishes no voice dialog.
struct TextCancelCase {
  const char* name;
  int32_t (*cancel)(DialogEngineImpl&);
};

class TextCancelTable : public DialogEngineTest, public ::testing::WithParamInterface<TextCancelCase> {};

TEST_P(TextCancelTable, ALateTextOutcomeNeverFinishesAnotherDialog) {
  test::LogCapture log;
  DialogConfig config;
  ASSERT_EQ(engine->StartTextDialog(config, "weather", nullptr), 0);
  const uint32_t cancelled = asr->text_dialog.load();
  asr->ClearCalls();
  ASSERT_EQ(GetParam().cancel(*engine), 0);
  EXPECT_EQ(asr->Count("StopTextDialog"), 1);
  StartDialog(1);
  events()->SendText2ActionResult(240061, "late failure", cancelled);
  events()->SendAsrEventVadTimeout();  // the voice dialog's own end
  ASSERT_TRUE(listener.WaitForCount(1));
  // The event thread handles the reports in order: the drop came first.
  EXPECT_TRUE(log.Contains("text dialog " + std::to_string(cancelled) + " has ended, drop its result"));
  auto got = listener.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, kEventVadTimeout);
  EXPECT_TRUE(got[0].finish);
  EXPECT_EQ(Info(kInfoTextDialog), "<none>");
  // Superseded: the outcome of a text dialog that ended before the next one
  // started is dropped as well; the next one's is delivered.
  listener.Clear();
  ASSERT_EQ(engine->StartTextDialog(config, "again", nullptr), 0);
  const uint32_t next = asr->text_dialog.load();
  events()->SendText2ActionResult(0, "late answer", cancelled);
  events()->SendText2ActionResult(0, "its answer", next);
  ASSERT_TRUE(listener.WaitForCount(1));
  got = listener.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, kEventText2ActionDialogResult);
  EXPECT_EQ(Info(kInfoTextDialog), "its answer");
}

// Each text dialog's trace (EVENT_DIALOG_EX) follows its own outcome, also
// after a cancel, whose flag drops only a voice dialog's late events; the
// cancelled text dialog's late outcome and late trace are both dropped.
TEST_P(TextCancelTable, ALaterTextDialogGetsItsTraceACancelledOneNone) {
  test::LogCapture log;
  DialogConfig config;
  ASSERT_EQ(engine->StartTextDialog(config, "weather", nullptr), 0);
  const uint32_t cancelled = asr->text_dialog.load();
  ASSERT_EQ(GetParam().cancel(*engine), 0);
  ASSERT_EQ(engine->StartTextDialog(config, "again", nullptr), 0);
  const uint32_t next = asr->text_dialog.load();
  events()->SendText2ActionResult(0, "late answer", cancelled);
  events()->SendTextDialogException(R"({"late":"trace"})", cancelled);
  events()->SendText2ActionResult(240061, "its failure", next);
  events()->SendTextDialogException(R"({"its":"trace"})", next);
  ASSERT_TRUE(listener.WaitForCount(2));
  EXPECT_TRUE(log.Contains("text dialog " + std::to_string(cancelled) + " has ended, drop its trace"));
  const auto got = listener.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, kEventText2ActionError);
  EXPECT_TRUE(got[0].finish);
  EXPECT_EQ(got[1].event, kEventDialogEx);
  EXPECT_EQ(got[1].uuid, "");
  EXPECT_FALSE(log.Contains("cancel flag setted event"));
}

INSTANTIATE_TEST_SUITE_P(
    CancelPaths, TextCancelTable,
    ::testing::Values(TextCancelCase{"StopWithCancel", [](DialogEngineImpl& e) { return e.StopDialog(true); }},
                      TextCancelCase{"TextDialogCancel", [](DialogEngineImpl& e) { return e.CancelTextDialog(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A voice dialog's start leaves a text dialog in progress alone: the text
// dialog ends with its own outcome, which does not finish the voice dialog;
// the voice dialog then ends with its own event.
TEST_F(DialogEngineTest, AVoiceStartLeavesTheTextDialogRunning) {
  DialogConfig config;
  ASSERT_EQ(engine->StartTextDialog(config, "weather", nullptr), 0);
  const uint32_t text = asr->text_dialog.load();
  asr->ClearCalls();
  StartDialog(1);
  EXPECT_EQ(asr->Count("StopTextDialog"), 0);
  events()->SendText2ActionResult(0, "the answer", text);
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_NE(engine->GetScheduler()->GetForegroundState(), 0) << "the voice dialog was finished";
  events()->SendAsrEventVadTimeout();
  ASSERT_TRUE(listener.WaitForCount(2));
  const auto got = listener.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, kEventText2ActionDialogResult);
  EXPECT_TRUE(got[0].finish);
  EXPECT_EQ(got[1].event, kEventVadTimeout);
  EXPECT_TRUE(got[1].finish);
  EXPECT_EQ(Info(kInfoTextDialog), "the answer");
}

// The application starts the next dialog from inside the finishing event's
// callback and only then reads what the event carries: the start has
// cleared the result buffers and set its own uuid and status, but the
// callback still reads the finished dialog's text, status and uuid, while
// the next dialog's own start event, delivered inside that start, carries
// the next dialog's uuid.
TEST_F(DialogEngineTest, AStartFromTheFinishingCallbackLeavesTheCallbackItsDialogsResults) {
  struct Case {
    const char* name;
    int32_t service_type;  // 0: the final result finishes the dialog; 2: the dialog result does
    int32_t event;         // the finishing event
    int32_t kind;          // the info kind holding its text
    const char* text;
    int32_t status;
  };
  const Case cases[] = {
      {"final result", 0, kEventAsrResult, kInfoAsr, "the final result", 0},
      {"dialog result", 2, kEventDialogResult, kInfoDialog, "the answer", 0},
      {"recognition error", 2, kEventAsrError, kInfoError, "the service failed", kNoFailureEvent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    product.SetServiceType(c.service_type);
    StartDialog(1, "finished-uuid");
    struct Read {
      std::string uuid;
      std::string text;
      int32_t status = -1;
      int32_t next_start = -1;
    } read;
    listener.hook = [&](const test::DeliveredEvent& e) {
      if (!e.finish) return;
      DialogConfig next;
      next.SetUuid("next-uuid");
      next.SetVadMode(1);
      read.next_start = engine->StartDialog(next, nullptr, nullptr);
      read.uuid = e.uuid;
      read.text = Info(c.kind);
      read.status = engine->GetStatus();
    };
    events()->SendAsrEventVadStart();
    if (c.event == kEventAsrError) {
      events()->SendAsrError(c.status, c.text);
    } else if (c.event == kEventAsrResult) {
      events()->SendAsrEventRecognitionResult(c.text, false, true);
    } else {
      events()->SendAsrEventRecognitionResult("the final result", false, true);
      events()->SendDialogResult(c.text, false);
    }
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          for (const auto& e : listener.Events()) {
            if (e.finish) return true;
          }
          return false;
        },
        std::chrono::seconds(5)));
    listener.hook = nullptr;
    EXPECT_EQ(read.next_start, 0);
    EXPECT_EQ(read.uuid, "finished-uuid");
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.status, c.status);
    std::vector<std::string> starts;
    std::string finishing;
    for (const auto& e : listener.Events()) {
      if (e.event == kEventAsrInitialized) starts.push_back(e.uuid);
      if (e.finish) finishing = std::to_string(e.event);
    }
    EXPECT_EQ(starts, std::vector<std::string>{"next-uuid"});
    EXPECT_EQ(finishing, std::to_string(c.event));
    // Outside the callback the engine answers for the next dialog.
    EXPECT_EQ(engine->GetStatus(), 0);
  }
}

TEST_F(DialogEngineTest, ResumeAndUpdateContext) {
  EXPECT_EQ(engine->ResumeDialog(), 240013);  // no dialog
  StartDialog(2);
  {
    // Right after the start, before any report of the dialog: the resume is
    // the application's own, offered to the dialog, which is not listening
    // for its wake word yet.
    test::LogCapture log;
    EXPECT_EQ(engine->ResumeDialog(), 240013);
    EXPECT_TRUE(log.Contains("foreground dialog ignore event 28"));
  }
  events()->SendAsrKwsSpotted(0, 0, 0, "hi");
  ASSERT_TRUE(listener.WaitForCount(1));
  EXPECT_EQ(engine->ResumeDialog(), 0);
  EXPECT_EQ(asr->Count("ResumeAsr"), 1);
  EXPECT_EQ(engine->UpdateContext("{}", true), 0);
  EXPECT_EQ(asr->Count("UpdateContext({},1)"), 1);
  ASSERT_EQ(engine->StopDialog(true), 0);
  EXPECT_EQ(engine->ResumeDialog(), 240013);  // cancel flag
  EXPECT_EQ(engine->UpdateContext("{}", false), 240013);
  EXPECT_EQ(engine->SetParameter(nullptr, "v"), 240005);
  EXPECT_EQ(engine->SetParameter("k", "v"), 0);
  EXPECT_EQ(engine->SelectRecorder(3), 0);
  EXPECT_EQ(asr->Count("SelectRecorder(3)"), 1);
}

struct SetParamCase {
  const char* json;
  int32_t expected;
  std::vector<std::string> calls;
};

TEST_F(DialogEngineTest, SetParamTable) {
  const SetParamCase cases[] = {
      {"{\"send_timeout_on_localdns\":\"100\"}", 0, {"SetLocalDnsTimeout(5000)"}},
      {"{\"send_timeout_on_httpdns\":\"800\"}", 0, {"SetHttpDnsTimeout(800)"}},
      // Only a value below 500 is reset to the default 5000.
      {"{\"send_timeout_on_httpdns\":\"499\"}", 0, {"SetHttpDnsTimeout(5000)"}},
      {"{\"send_timeout_on_httpdns\":\"500\"}", 0, {"SetHttpDnsTimeout(500)"}},
      {"{\"send_timeout_on_httpdns\":\"5000\"}", 0, {"SetHttpDnsTimeout(5000)"}},
      {"{\"send_timeout_on_localdns\":\"499\"}", 0, {"SetLocalDnsTimeout(5000)"}},
      {"{\"send_timeout_on_localdns\":\"500\"}", 0, {"SetLocalDnsTimeout(500)"}},
      {"{\"send_timeout_on_localdns\":\"5000\"}", 0, {"SetLocalDnsTimeout(5000)"}},
      // 0 to 4 are the service types; anything else answers 240002.
      {"{\"service_type\":4}", 0, {"ResetKwsActors"}},
      {"{\"service_type\":-1}", 240002, {}},
      {"{\"service_type\":5,\"kiv_config\":{}}", 240002, {}},
      {"{\"service_type\":2}", 0, {"ResetKwsActors"}},
      {"{\"wuw\":[{\"name\":\"a\",\"type\":\"main\"},{\"name\":\"b\",\"type\":\"bogus\"}]}", 240002,
       {"AddDynamicWuw(a:0)"}},
      {"{\"wuw\":[{\"name\":\"a\",\"type\":\"main\"},{\"name\":\"b\",\"type\":\"action\"}]}", 0,
       {"AddDynamicWuw(a:0)", "AddDynamicWuw(b:1)"}},
      {"{\"wuw\":[null,{\"type\":\"main\"},7]}", 0, {"UnloadDynamicWuw"}},
      {"not json", 240002, {}},
      {"[1,2]", 0, {}},
      {"{\"wwv\":[{\"a\":1}]}", 7, {"SetParam([{\"a\":1}])"}},
      {"{\"wwv\":[],\"kiv_config\":{\"x\":1}}", 9, {"SetParam([])", "UpdateKivAsrParams({\"x\":1})"}},
      {"{\"enable_voice_detection\":\"true\",\"direct_ip\":\"10.0.0.1\"}", 0,
       {"SetEnableVoiceDetection(true)", "SetDirectIp(10.0.0.1)"}},
      {"{\"enable_voice_detection\":\"yes\",\"direct_ip\":\"\"}", 0, {}},
      {"{\"hotwords\":[{\"name\":\"x\"},null,{\"noname\":1},\"s\",{\"name\":\"y\"}]}", 0, {"UpdateHotwords(x,y)"}},
  };
  asr->set_param_result = 7;
  asr->kiv_params_result = 9;
  for (const SetParamCase& c : cases) {
    SCOPED_TRACE(c.json);
    asr->ClearCalls();
    EXPECT_EQ(engine->SetParam(c.json), c.expected);
    EXPECT_EQ(asr->Calls(), c.calls);
  }
  EXPECT_EQ(product.GetServiceType(), 2);

  // Credentials handed in with the cloud configuration reach the engine but
  // never the log.
  test::LogCapture log;
  asr->ClearCalls();
  EXPECT_EQ(engine->SetParam("{\"kiv_config\":{\"token\":\"SECRET-T\",\"appkey\":\"SECRET-K\"}}"), 9);
  EXPECT_EQ(asr->Calls(),
            std::vector<std::string>{"UpdateKivAsrParams({\"appkey\":\"SECRET-K\",\"token\":\"SECRET-T\"})"});
  EXPECT_TRUE(log.Contains("SetParam with {\"kiv_config\":{\"appkey\":\"<hidden>\",\"token\":\"<hidden>\"}}"));
  EXPECT_TRUE(log.NeverMentions("SECRET-"));
}

TEST(DialogContextTest, ConfigurationValuesMapToContextTexts) {
  const struct {
    int32_t value;
    const char* network;
    const char* dialect;
    const char* field;  // null: no "orv_fieldmode"
  } cases[] = {
      {0, "unknown", "cn_mandarin", nullptr}, {1, "2G", "cn_henan", "farfield"},  {2, "3G", "cn_sichuan", "nearfield"},
      {3, "4G", "cn_yueyu", nullptr},         {4, "mobile_further", "cn_mandarin", nullptr},
      {5, "wifi", "cn_mandarin", nullptr},    {6, "eth", "cn_mandarin", nullptr}, {7, "unknown", "cn_mandarin", nullptr},
      {9, "unknown", "cn_mandarin", nullptr}, {-1, "unknown", "cn_mandarin", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(NetworkTypeText(c.value), c.network);
    EXPECT_STREQ(DialectText(c.value), c.dialect);
    if (c.field == nullptr) {
      EXPECT_EQ(FieldModeText(c.value), nullptr);
    } else {
      EXPECT_STREQ(FieldModeText(c.value), c.field);
    }
  }
}

TEST_F(DialogEngineTest, StartFillsTheSpeechEnginesContext) {
  // A configuration's defaults: network 5, field mode 0, dialect 4.
  asr->EditContext([](Context& context) { context.SetParam("orv_fieldmode", "farfield"); });
  DialogConfig config;
  config.SetUuid("ctx");
  ASSERT_EQ(engine->StartDialog(config, nullptr, nullptr), 0);
  Context context = asr->GetContext();
  EXPECT_EQ(context.network_type, "wifi");
  EXPECT_EQ(context.dialect, "cn_mandarin");
  EXPECT_EQ(context.address_l1, "");
  Json::Value root;
  ASSERT_TRUE(ParseJson(context.ToJson(), JsonParseMode::kStrict, &root));
  EXPECT_TRUE(root["custom"]["orv_fieldmode"].isNull());
}

TEST_F(DialogEngineTest, FacadeChecksAndForwards) {
  test::LogCapture log;
  DialogEngine handle;
  EXPECT_EQ(handle.ApplyAudioFormat(13), 240008);  // no engine yet
  handle.SetImpl(engine.get());
  EXPECT_EQ(handle.ApplyAudioFormat(13), 0);
  EXPECT_EQ(asr->Count("SetAudioFormat(13)"), 1);
  EXPECT_EQ(handle.ApplyAudioFormat(14), 240002);
  EXPECT_TRUE(log.Contains("invalid format=>14"));

  EXPECT_EQ(DialogEngine::ObtainBuffer(0), nullptr);
  EXPECT_EQ(DialogEngine::ObtainBuffer(-1), nullptr);
  EXPECT_TRUE(log.Contains("illegal length for ObtainBuffer len=-1"));
  InfoBuffer* buffer = DialogEngine::ObtainBuffer(5);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->GetLength(), 5);
  EXPECT_EQ(std::vector<uint8_t>(buffer->GetData(), buffer->GetData() + 5), std::vector<uint8_t>(5, 0));
  EXPECT_FALSE(handle.GetInfo(kInfoAsr, nullptr));
  EXPECT_FALSE(handle.GetInfo(12, buffer));
  DialogEngine::ReleaseBuffer(buffer);
  DialogEngine::ReleaseBuffer(nullptr);

  DialogConfig config;
  EXPECT_EQ(handle.StartTextDialog(config, nullptr, nullptr), 240005);
  EXPECT_TRUE(log.Contains("text is empty"));
  EXPECT_EQ(handle.SetParam(nullptr), 240005);
  EXPECT_TRUE(log.Contains("set param is nullptr"));
  EXPECT_EQ(handle.GetInfoLength(12), -1);
  EXPECT_EQ(handle.GetConfig(), &product);
  EXPECT_TRUE(log.Contains("GetConfig", "Xelt::DialogeEngine"));

  // Each caller gets its own copy of a version text.
  std::string engine_version = handle.GetParam("kws_engine");
  std::string model_version = handle.GetParam("kws_model");
  EXPECT_EQ(engine_version, "engine-1.0");
  EXPECT_EQ(model_version, "model-2.0");
  EXPECT_EQ(handle.GetParam("other"), "");
}

}  // namespace
}  // namespace orv
