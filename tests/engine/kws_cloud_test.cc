// The keyword actors with the real wake-word verifier (KivWwv) and the real
// virtual-assistant request (KivVA) against the stand-in: keyword scripts
// (credibility at the start and when trusted, audio blocks, the end) with the
// server's verdict accepted, rejected, late or absent, giving the engine's
// reports with their map, the dialog's wake-word results and warnings, and
// the commands the server saw; a cancel during the wait at the end, and
// cancels racing verdicts.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "cloud/wrapper_support.h"
#include "engine/kws_actors.h"
#include "engine/kws_choreographer.h"
#include "kws_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

const auto* const g_env = test::RegisterWrapperStandin();

enum class Actor { kMainWwv, kCommonWwv, kMainVa, kActionWwv, kPrefix };

std::shared_ptr<IKwsActor> MakeActor(Actor actor, const KwsActorWaits& waits) {
  switch (actor) {
    case Actor::kMainWwv:
      return std::make_shared<MainKwsActorWwv>(waits);
    case Actor::kCommonWwv:
      return MakeKwsActorFactory(waits)(KwsActorKind::kCommonWwv);
    case Actor::kMainVa:
      return MakeKwsActorFactory(waits)(KwsActorKind::kMainVa);
    case Actor::kActionWwv:
      return MakeKwsActorFactory(waits)(KwsActorKind::kActionWwv);
    case Actor::kPrefix:
      return MakeKwsActorFactory(waits)(KwsActorKind::kPrefix);
  }
  return nullptr;
}

constexpr int kBlockBytes = 640;  // 20 ms of 16 kHz 16-bit audio

// A stop whose verdict never comes waits for the request's end: test-sized.
KivWrapperWaits RigWaits() {
  KivWrapperWaits waits = test::ShortWaits();
  waits.receive = 1000ms;
  waits.session.serverBackstop = 1500ms;
  return waits;
}

// The engine, its wrappers against one stand-in path, the dialog's event
// thread and a choreographer with one actor.
class Rig {
 public:
  Rig(Actor actor, const std::string& options, const KwsActorWaits& waits)
      : path_(test::UniquePath(options)) {
    events.Start();
    engine.wwv.SetWaits(RigWaits());
    engine.wwv.Init(engine.WwvRecord(), test::MakeConfig(test::WsUrl(path_), {{"kws_format", "pcm"}}));
    engine.va.SetWaits(RigWaits());
    engine.va.Init(test::MakeConfig(test::WsUrl(path_), {{"sr_format", "pcm"}}), &engine);
    engine.SetChoreographer(&choreographer);
    choreographer.Initialize(&events, &engine);
    choreographer.AddActor(MakeActor(actor, waits));
    choreographer.Reset();
  }
  ~Rig() {
    // The wrappers' threads call the choreographer: they end first.
    engine.va.ResetListener();
    engine.va.Cancel();
    engine.wwv.Release();
  }

  KwsInfo Info() const {
    KwsInfo info;
    info.keyword = "hello orv";
    info.wuw_model = "wm-7";
    info.sr_model = "sr-m";
    info.dialog_uuid = "dialog-1";
    info.user_data = "{\"u\":1}";
    info.service_type = 3;
    info.vad_mode = 2;
    info.service_mode = 1;
    info.enable_dialog = true;
    info.do_wwv = info.do_wwv_va = true;
    return info;
  }

  // Runs start:<cred>, trusted:<cred>, data, end, verdict (waits until a
  // verdict reached the choreographer), connected (waits until the server got
  // the verifier's start) for a keyword of `type`.
  void Run(const std::string& script, int32_t type, KwsInfo& info) {
    std::istringstream ops(script);
    std::string op;
    std::vector<uint8_t> block(kBlockBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i & 0xff);
    while (ops >> op) {
      const size_t colon = op.find(':');
      KwsEventInfo event =
          test::KeywordEvent(type, colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1)), info.keyword);
      if (op.rfind("start", 0) == 0) {
        info.credibility = event.credibility;
        info.keyword_type = type;
        choreographer.OnKwsStart(event, info);
      } else if (op.rfind("trusted", 0) == 0) {
        choreographer.OnKwsTrusted(event, info);
      } else if (op == "data") {
        choreographer.OnKwsData(block.data(), kBlockBytes);
      } else if (op == "end") {
        choreographer.OnKwsEnd();
      } else if (op == "verdict") {
        ASSERT_TRUE(test::WaitUntil([&] { return engine.Verdicts() > 0; }, 10s));
      } else if (op == "connected") {
        ASSERT_TRUE(test::WaitCommand(test::ConnOf(path_), "StartVerification"));
      }
    }
  }

  const std::string& path() const { return path_; }

  LogCapture capture;
  test::RecordingEvents events;
  test::TestKwsEngine engine;
  KwsChoreographer choreographer;

 private:
  const std::string path_;
};

std::string DecisionText(const std::vector<test::TestKwsEngine::Decision>& decisions) {
  std::string out;
  for (const auto& d : decisions) {
    out += (out.empty() ? "" : " ") + std::to_string(d.decision);
    if (d.report.count("final_decision") != 0) out += ":" + d.report.at("final_decision");
  }
  return out;
}

std::string Names(const test::Received& got) {
  std::string out;
  for (const auto& name : got.names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// "start=<start_jobs> control=<start_jobs>/<stop_jobs>" of the assistant's commands.
std::string Jobs(const test::Received& got) {
  std::string out;
  for (const auto& c : got.commands) {
    const std::string name = c["header"]["name"].asString();
    std::string item;
    if (name == "StartTask") item = "start=" + WriteJsonLine(c["payload"]["start_jobs"]);
    if (name == "ControlJob") {
      item = "control=" + WriteJsonLine(c["payload"]["start_jobs"]) + "/" + WriteJsonLine(c["payload"]["stop_jobs"]);
    }
    if (item.empty()) continue;
    while (!item.empty() && item.back() == '\n') item.pop_back();
    for (size_t at = item.find('\n'); at != std::string::npos; at = item.find('\n')) item.erase(at, 1);
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

// What the server got on every connection of `path`, in order.
test::Received ReceivedOnPath(const std::string& path) {
  test::Received all;
  for (const auto& r : test::TheStandin().Records()) {
    if (r["event"].asString() != "upgrade" || r["path"].asString() != path) continue;
    const test::Received one = test::ReceivedOn(r["conn"].asInt());
    all.commands.insert(all.commands.end(), one.commands.begin(), one.commands.end());
    all.names.insert(all.names.end(), one.names.begin(), one.names.end());
    all.audio_bytes += one.audio_bytes;
  }
  return all;
}

struct KeywordCase {
  const char* name;
  Actor actor;
  int32_t type;
  const char* options;       // stand-in path options
  int32_t wwv_timeout;       // the keyword's wwv time-out (ms)
  int stop_ms;               // the verifier-stop wait; the result wait is 300 ms without a verdict
  const char* info;          // tweaks: vpr gender si noverify asr
  const char* script;
  const char* decisions;
  const char* dialog;        // wake-word results and warnings
  const char* commands;      // the server's commands, or the assistant's jobs
  int min_time_cost;         // for the timed decisions
};

// The keyword audio a script hands over before its first "trusted".
int DataBytesBeforeTrusted(const std::string& script) {
  std::istringstream ops(script);
  int bytes = 0;
  for (std::string op; ops >> op && op.rfind("trusted", 0) != 0;) {
    if (op == "data") bytes += kBlockBytes;
  }
  return bytes;
}

class KeywordScriptTest : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordScriptTest, ScriptGivesReportsResultsAndCommands) {
  const KeywordCase& c = GetParam();
  KwsActorWaits waits;
  waits.wwv_stop = std::chrono::milliseconds(c.stop_ms);
  // A verdict that comes ends the result wait: only the cases without one
  // wait it out, and a loaded machine's late verdict is not taken for none.
  waits.result = std::string(c.options).find("verdict=absent") != std::string::npos ? 300ms : 3000ms;
  Rig rig(c.actor, c.options, waits);
  KwsInfo info = rig.Info();
  info.wwv_timeout = c.wwv_timeout;
  const std::string tweaks = c.info;
  if (tweaks.find("vpr") != std::string::npos) {
    info.vpr_group_id = "group-1";
    info.vpr_service_id = "service-1";
  }
  info.gender_detection = tweaks.find("gender") != std::string::npos;
  info.si_out = tweaks.find("si") != std::string::npos;
  if (tweaks.find("noverify") != std::string::npos) info.do_wwv = info.do_wwv_va = false;
  const auto before = std::chrono::steady_clock::now();
  rig.Run(c.script, c.type, info);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);

  const auto decisions = rig.engine.Decisions();
  EXPECT_EQ(DecisionText(decisions), c.decisions);
  const bool wwv_service = c.actor == Actor::kMainWwv || c.actor == Actor::kCommonWwv || c.actor == Actor::kActionWwv;
  const std::string commands = c.commands;
  if (wwv_service && !commands.empty()) {
    // The last command the server should see has arrived.
    ASSERT_TRUE(test::WaitCommand(test::ConnOf(rig.path()), commands.substr(commands.rfind(' ') + 1)));
  } else if (!commands.empty()) {
    test::WaitUntil([&] { return Jobs(ReceivedOnPath(rig.path())) == commands; });
  }
  const test::Received got = ReceivedOnPath(rig.path());
  for (const auto& d : decisions) {
    EXPECT_EQ(d.type, c.type);
    if (!d.report.empty()) {
      // The bytes the verifier got, and the time since the start.
      if (d.decision == kKwsLocalReject) {
        // The reject cancels the verifier and drops the audio it has not
        // sent yet: the server got those bytes or fewer.
        const int handed = DataBytesBeforeTrusted(c.script);
        EXPECT_EQ(d.report.at("data_size"), std::to_string(handed));
        EXPECT_LE(got.audio_bytes, handed);
      } else {
        EXPECT_EQ(d.report.at("data_size"), std::to_string(got.audio_bytes));
      }
      if (d.decision == kKwsRemoteReject || d.decision == kKwsRemoteConfirm || d.decision == kKwsRemoteTimeout) {
        const int cost = std::stoi(d.report.at("time_cost"));
        EXPECT_GE(cost, c.min_time_cost);
        EXPECT_LE(cost, elapsed.count());
      } else {
        EXPECT_EQ(d.report.count("time_cost"), 0u);
      }
    }
  }
  EXPECT_EQ(test::WwvAndWarnings(test::Settled(rig.events)), c.dialog);
  EXPECT_EQ(wwv_service ? Names(got) : Jobs(got), c.commands);
  if (std::string(c.script).find("trusted:-1") != std::string::npos) {
    // A keyword rejected locally ends its request: the server sees every
    // connection end soon after the reject (before the rig's own release
    // would end them, or the request's own waits), and none of the audio
    // handed over after the reject.
    for (const auto& r : test::TheStandin().Records()) {
      if (r["event"].asString() != "upgrade" || r["path"].asString() != rig.path()) continue;
      EXPECT_TRUE(test::WaitClosed(r["conn"].asInt(), 2s)) << "connection " << r["conn"].asInt() << " still open";
    }
    EXPECT_LE(ReceivedOnPath(rig.path()).audio_bytes, DataBytesBeforeTrusted(c.script));
  }
  if (wwv_service && !got.commands.empty()) {
    const Json::Value payload = got.commands[0]["payload"];
    EXPECT_EQ(payload["wake_word"].asString(), "hello orv");
    EXPECT_EQ(payload["model_id"].asString(), "wm-7");
  }
  EXPECT_TRUE(rig.capture.NeverMentions(test::kToken));
}

const char kVerify[] = "StartVerification StopVerification";

INSTANTIATE_TEST_SUITE_P(
    Scripts, KeywordScriptTest,
    ::testing::Values(
        // The main wake word through the verifier.
        KeywordCase{"Confirmed", Actor::kMainWwv, 0, "verdict=true", 2000, 2000, "", "start:1 data data data end",
                    "1:remote_confirm", "", kVerify, 0},
        KeywordCase{"Rejected", Actor::kMainWwv, 0, "verdict=false", 2000, 2000, "", "start:1 data end",
                    "-2:remote_reject", "", kVerify, 0},
        KeywordCase{"LateVerdictConfirmed", Actor::kMainWwv, 0, "verdict=delay=200", 2000, 2000, "",
                    "start:1 data data end", "1:remote_confirm", "", kVerify, 200},
        // A verdict that is no event fails the request, and a failure accepts.
        KeywordCase{"UnreadableVerdictFailsOpen", Actor::kMainWwv, 0, "verdict=notjson", 2000, 2000, "",
                    "start:1 data end", "1:remote_confirm", "", kVerify, 0},
        KeywordCase{"NoVerdictTimesOutAccepted", Actor::kMainWwv, 0, "verdict=absent", 200, 300, "",
                    "start:1 data end", "2:remote_timeout", "warning:240095:{}", kVerify, 200},
        KeywordCase{"ZeroTimeoutTimesOutAtOnce", Actor::kMainWwv, 0, "verdict=delay=300", 0, 3000, "",
                    "start:1 data end", "2:remote_timeout", "", kVerify, 0},
        KeywordCase{"NegativeTimeoutCountsAsZero", Actor::kMainWwv, 0, "verdict=delay=300", -50, 3000, "",
                    "start:1 data end", "2:remote_timeout", "", kVerify, 0},
        KeywordCase{"TrustedWhileVerifying", Actor::kMainWwv, 0, "verdict=true", 2000, 2000, "",
                    "start:1 data data trusted:0 end", "0:local_trust", "", kVerify, 0},
        KeywordCase{"RejectedLocallyWhileVerifying", Actor::kMainWwv, 0, "verdict=true", 2000, 2000, "",
                    "start:1 data connected trusted:-1 end", "-1:local_reject", "", "StartVerification", 0},
        // The keyword's end held back: the reject alone ends the verification.
        KeywordCase{"RejectedLocallyEndHeldBack", Actor::kMainWwv, 0, "verdict=true", 2000, 2000, "",
                    "start:1 data connected trusted:-1 data", "-1:local_reject", "", "StartVerification", 0},
        KeywordCase{"TrustedAtStartNoVerifier", Actor::kMainWwv, 0, "", 2000, 2000, "", "start:0 data end",
                    "0:local_trust", "", "", 0},
        KeywordCase{"WwvOffTrustsAtStart", Actor::kMainWwv, 0, "", 2000, 2000, "noverify", "start:1 data end", "0",
                    "", "", 0},
        KeywordCase{"CommonTakesTheMainWakeWord", Actor::kCommonWwv, 0, "verdict=true", 2000, 2000, "",
                    "start:1 data end", "1:remote_confirm", "", kVerify, 0},
        // Action words.
        KeywordCase{"ActionVerifiedRejected", Actor::kActionWwv, 1, "verdict=false", 0, 2000, "",
                    "start:1 data trusted:0 end", "", "wwv:1:0", kVerify, 0},
        KeywordCase{"ActionWithoutVerdictAccepted", Actor::kActionWwv, 1, "verdict=absent", 0, 2000, "",
                    "start:1 data end", "", "wwv:1:1", kVerify, 0},
        // Action words have no verification settings (wwv off for them), and
        // still the verifier decides, once, with no local trust before it.
        KeywordCase{"ActionWwvOffVerifierRejects", Actor::kActionWwv, 1, "verdict=false", 0, 2000, "noverify",
                    "start:1 data trusted:0 end", "", "wwv:1:0", kVerify, 0},
        KeywordCase{"ActionWwvOffVerifierAccepts", Actor::kActionWwv, 1, "verdict=true", 0, 2000, "noverify",
                    "start:1 data end", "", "wwv:1:1", kVerify, 0},
        KeywordCase{"ActionRejectedLocallyWhileVerifying", Actor::kActionWwv, 1, "verdict=absent", 0, 2000,
                    "noverify", "start:1 data connected trusted:-1", "", "wwv:1:0", "StartVerification", 0},
        // The main wake word through the assistant.
        KeywordCase{"AssistantConfirmed", Actor::kMainVa, 0, "", 0, 2000, "", "start:1 data data end", "",
                    "wwv:0:1", "start=[\"wwv\"] control=[\"asr|dialog\"]/[\"wwv\"]", 0},
        KeywordCase{"AssistantRejected", Actor::kMainVa, 0, "verdict=false", 0, 2000, "si", "start:1 data end", "",
                    "wwv:0:0", "start=[\"wwv\"] control=[\"asr|dialog|tts\"]/[\"wwv\"]", 0},
        KeywordCase{"AssistantWithoutVerdictRejectedWithWarning", Actor::kMainVa, 0, "verdict=absent", 0, 2000,
                    "", "start:1 data end", "", "warning:240095:{} wwv:0:0",
                    "start=[\"wwv\"] control=[\"asr|dialog\"]/[\"wwv\"]", 0},
        KeywordCase{"AssistantKeepsAnEarlyVerdict", Actor::kMainVa, 0, "earlyverdict", 0, 2000, "",
                    "start:1 data verdict data end", "", "wwv:0:1",
                    "start=[\"wwv\"] control=[\"asr|dialog\"]/[\"wwv\"]", 0},
        KeywordCase{"AssistantTrustedWithVoiceprint", Actor::kMainVa, 0, "", 0, 2000, "vpr gender",
                    "start:0 data trusted:0 end", "0", "",
                    "start=[\"vpr\",\"attr\"] control=[\"asr|dialog\"]/[\"vpr\",\"attr\"]", 0},
        KeywordCase{"AssistantWithoutJobsOpensRecognitionAtTheEnd", Actor::kMainVa, 0, "", 0, 2000, "si",
                    "start:0 data end", "", "", "start=[\"asr|dialog|tts\"]", 0},
        // Verification off: the trust at the start is the only decision.
        KeywordCase{"AssistantWwvOffTrustsAtStartOnly", Actor::kMainVa, 0, "", 0, 2000, "noverify",
                    "start:1 data end", "0", "", "start=[\"asr|dialog\"]", 0},
        KeywordCase{"AssistantRejectedLocallyWhileVerifying", Actor::kMainVa, 0, "verdict=absent", 0, 2000, "",
                    "start:1 data trusted:-1", "-1", "", "start=[\"wwv\"]", 0},
        // Prefixes.
        KeywordCase{"PrefixWithVoiceprintContinues", Actor::kPrefix, 2, "", 0, 2000, "vpr gender",
                    "start:1 data end", "", "wwv:2:1",
                    "start=[\"vpr\",\"attr\"] control=[\"asr|dialog\"]/[\"vpr\",\"attr\"]", 0},
        // A start that failed leaves no request: the end opens a new one.
        KeywordCase{"PrefixFailedStartStartsAgainAtTheEnd", Actor::kPrefix, 2, "fail=40000001", 0, 2000, "vpr",
                    "start:1 data end", "", "wwv:2:1", "start=[\"vpr\"] start=[\"asr|dialog\"]", 0},
        KeywordCase{"AssistantFailedStartStartsAgainAtTheEnd", Actor::kMainVa, 0, "fail=40000001", 0, 2000, "",
                    "start:1 end", "", "warning:240095:{} wwv:0:0", "start=[\"wwv\"] start=[\"asr|dialog\"]", 0},
        KeywordCase{"PrefixWithoutVoiceprintStartsAtTheEnd", Actor::kPrefix, 2, "", 0, 2000, "", "start:1 data end",
                    "", "wwv:2:1", "start=[\"asr|dialog\"]", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeywordCancelTest, CancelDuringTheWaitAtTheEndRejectsAtOnce) {
  KwsActorWaits waits;
  Rig rig(Actor::kMainWwv, "verdict=absent", waits);
  KwsInfo info = rig.Info();
  info.wwv_timeout = 8000;
  rig.Run("start:1 data", 0, info);
  auto end = std::async(std::launch::async, [&] { return rig.choreographer.OnKwsEnd(); });
  ASSERT_TRUE(rig.capture.WaitFor("OnKwsEnd kAsrKeywordNeedDoubleCheck before wait wwv"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.choreographer.OnCancel());
  ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(DecisionText(rig.engine.Decisions()), "-2:remote_reject");
  EXPECT_EQ(test::WwvAndWarnings(test::Settled(rig.events)), "");
}

// The assistant's start waits for the server's first event, which comes
// late; a cancel from another thread ends it at once, and the server sees
// the connection end.
TEST(KeywordCancelTest, CancelDuringAnAssistantStartReturnsAtOnce) {
  constexpr auto kDelay = 1500ms;
  KwsActorWaits waits;
  waits.result = 300ms;
  Rig rig(Actor::kMainVa, "delaystart=" + std::to_string(kDelay.count()), waits);
  KwsInfo info = rig.Info();
  auto keyword = std::async(std::launch::async, [&] { rig.Run("start:1", 0, info); });
  const int conn = test::ConnOf(rig.path());
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(test::WaitCommand(conn, "StartTask"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.choreographer.OnCancel());
  rig.engine.va.Cancel();  // as the engine's own cancel follows
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  EXPECT_LT(took.count(), (kDelay / 3).count());
  ASSERT_EQ(keyword.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(test::WaitClosed(conn, 3s));
  EXPECT_FALSE(rig.engine.va.IsRunning());
  // The cancelled keyword is not decided, and later events are skipped.
  rig.Run("data end", 0, info);
  EXPECT_EQ(DecisionText(rig.engine.Decisions()), "");
  EXPECT_EQ(test::WwvAndWarnings(test::Settled(rig.events)), "");
  EXPECT_EQ(Jobs(ReceivedOnPath(rig.path())), "start=[\"wwv\"]");
}

// Verdicts arrive on the receive threads while "asr_thread" cancels: nothing
// waits for a lock the other side holds, and every round ends in time.
TEST(KeywordCancelTest, CancelsRacingVerdictsNeverDeadlock) {
  for (Actor actor : {Actor::kMainVa, Actor::kMainWwv}) {
    KwsActorWaits waits;
    waits.wwv_stop = 300ms;
    waits.result = 300ms;
    Rig rig(actor, actor == Actor::kMainVa ? "earlyverdict" : "verdict=true", waits);
    for (int round = 0; round < 6; ++round) {
      KwsInfo info = rig.Info();
      info.wwv_timeout = 300;
      rig.choreographer.Reset();
      const int verdicts = rig.engine.Verdicts();
      auto keyword = std::async(std::launch::async, [&] {
        rig.Run(actor == Actor::kMainVa ? "start:1 data data" : "start:1 data end", 0, info);
      });
      // Cancel as the verdict is delivered (or just before or after it).
      test::WaitUntil([&] { return rig.engine.Verdicts() > verdicts; }, std::chrono::milliseconds(50 * round));
      auto cancel = std::async(std::launch::async, [&] { return rig.choreographer.OnCancel(); });
      ASSERT_EQ(keyword.wait_for(10s), std::future_status::ready) << "round " << round;
      ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace orv
