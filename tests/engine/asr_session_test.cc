// The speech engine's sessions over the real local engine bridge: Start,
// Stop and Cancel, keyword decisions, the debug lines and upload text, the
// transcriber, and the watchdog cases where a lock held too long would hang.
// The local engine's reports, the arbitrated final results and the session
// time-outs are in asr_session_reports_test.cc, of the same program.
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
#include "asr_session_fixture.h"
#include "engine_harness.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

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
