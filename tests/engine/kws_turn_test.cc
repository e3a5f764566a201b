// One keyword turn through the SDK's speech engine: the engine made by its
// factory (with the keyword choreographer and actors), its own cloud wrappers
// against the stand-in, and the keyword events fed at the local engine
// bridge's listener slots, where a spotter would feed them. Each keyword
// kind gets one decision: the main wake word verified by the stand-in
// through the assistant (the actor the engine sets up by default) or trusted
// locally when verification is off, an action word verified by the
// wake-word verifier; a keyword rejected locally ends its request, and a
// cancel does not wait for an assistant start the server delays. Without a
// spotter nothing of the keyword path runs.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/wrapper_support.h"
#include "engine/asr_engine_states.h"
#include "engine/kws_actors.h"
#include "kws_support.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const ::testing::Environment* const kStandin = RegisterWrapperStandin();

constexpr int kBlocks = 5;
constexpr int kBlockBytes = 640;  // 20 ms of 16 kHz 16-bit audio

bool HasConnection(const std::string& path) {
  for (const auto& r : TheStandin().Records()) {
    if (r["event"].asString() == "upgrade" && r["path"].asString() == path) return true;
  }
  return false;
}

// The engine with wake-word verification on or off, its wrappers against
// `path`, in state Start with nothing of the keyword path run yet.
class Turn {
 public:
  Turn(const std::string& path, bool enable_wwv) : path_(path) {
    h.from_factory = true;
    h.real_cloud = true;
    h.kiv_config = MakeConfig(WsUrl(path), {{"kws_format", "pcm"}, {"sr_format", "pcm"}});
    h.product.SetServiceMode(1);
    h.product.SetEnableWwv(enable_wwv);
    // A verdict that does not come is counted missing after a second.
    KwsActorWaits waits;
    waits.result = 1000ms;
    waits.wwv_stop = 1000ms;
    h.options.actors = MakeKwsActorFactory(waits);
  }
  ~Turn() {
    if (h.engine != nullptr) h.engine->Cancel();
    h.Release();
  }

  bool Init() {
    if (h.Init(DefaultAudio(), true, 1) != 0 || !h.events.WaitFor("init_done")) return false;
    // Without a spotter no keyword event comes and nothing is verified.
    h.engine->GetStateMachine().SetState(kAsrStateStart);
    for (const auto& r : Settled(h.events)) {
      if (r.name.rfind("kws", 0) == 0 || r.name == "wwv") return false;
    }
    h.events.Clear();
    return !HasConnection(path_);
  }

  // Feeds spot:<cred>, start, data (kBlocks blocks), trusted:<cred>, end for
  // a keyword of `type` at the bridge's slots.
  void Feed(const std::string& script, int32_t type) {
    AsrCeiIf& bridge = AsrCeiIf::GetInstance();
    std::vector<uint8_t> block(kBlockBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i & 0xff);
    std::istringstream ops(script);
    for (std::string op; ops >> op;) {
      const size_t colon = op.find(':');
      rukcei::CeiKeywordInfo info = {};
      std::strcpy(info.keyword, "hey orv");
      info.type = type;
      info.credibility = colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1));
      if (op.rfind("spot", 0) == 0) {
        bridge.OnKeywordSpotted(&info);
      } else if (op.rfind("trusted", 0) == 0) {
        bridge.OnKeywordTrusted(&info);
      } else if (op == "start") {
        bridge.OnKeywordStart("{}");
      } else if (op == "data") {
        for (int i = 0; i < kBlocks; ++i) bridge.OnKeywordData(block.data(), kBlockBytes);
      } else if (op == "end") {
        bridge.OnKeywordEnd("{}");
      }
    }
  }

  EngineHarness h;
  LogCapture capture;

 private:
  const std::string path_;
};

struct TurnCase {
  const char* name;
  const char* options;   // the stand-in's
  bool enable_wwv;       // the product's wake-word verification
  int32_t type;          // 0 main wake word, 1 action word
  const char* script;
  int kws_trusted;       // local trust reports the dialog gets
  const char* dialog;    // its wake-word results and warnings
  const char* first;     // the first command the server got ("": no connection)
};

class KwsTurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(KwsTurnTest, InjectedKeywordGetsOneDecision) {
  const TurnCase& c = GetParam();
  const std::string path = UniquePath(c.options);
  Turn turn(path, c.enable_wwv);
  ASSERT_TRUE(turn.Init());
  const std::string script = c.script;
  turn.Feed(script, c.type);
  if (script.find(" end") != std::string::npos) {
    // The keyword's end has run through the actors (the engine logs "on kws
    // end" before and after them).
    ASSERT_TRUE(turn.capture.WaitForCount("on kws end", 2, 10s));
  } else {
    ASSERT_TRUE(turn.h.events.WaitFor("wwv")) << "no wake-word result";
  }
  const auto reports = Settled(turn.h.events);
  int trusted = 0;
  for (const auto& r : reports) trusted += r.name == "kws_trusted" ? 1 : 0;
  EXPECT_EQ(trusted, c.kws_trusted);
  EXPECT_EQ(WwvAndWarnings(reports), c.dialog);

  const std::string first = c.first;
  if (first.empty()) return;
  const int conn = ConnOf(path);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitCommand(conn, first));
  const Received got = ReceivedOn(conn);
  ASSERT_FALSE(got.commands.empty());
  EXPECT_EQ(got.commands[0]["header"]["name"].asString(), first);
  EXPECT_EQ(got.commands[0]["payload"]["wake_word"].asString(), "hey orv");
  if (script.find("trusted:-1") != std::string::npos) {
    // Rejected locally: the request ends without waiting for its verdict.
    EXPECT_TRUE(WaitClosed(conn, 3s));
  } else if (c.type == 0) {
    // The assistant went on into recognition with every keyword byte.
    ASSERT_TRUE(WaitCommand(conn, "ControlJob"));
    EXPECT_EQ(ReceivedOn(conn).audio_bytes, kBlocks * kBlockBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Turns, KwsTurnTest,
    ::testing::Values(
        TurnCase{"MainAccepted", "verdict=true", true, 0, "spot:1 start data end", 0, "wwv:0:1", "StartTask"},
        TurnCase{"MainRejected", "verdict=false", true, 0, "spot:1 start data end", 0, "wwv:0:0", "StartTask"},
        // Verification off: trusted at the start, and nothing more.
        TurnCase{"MainWwvOffTrustedOnce", "", false, 0, "spot:1 start data end", 1, "", ""},
        TurnCase{"MainRejectedLocallyWhileVerifying", "verdict=absent", true, 0, "spot:1 start data trusted:-1", 0,
                 "wwv:0:0", "StartTask"},
        // Action words have no verification setting of their own; the verifier decides.
        TurnCase{"ActionVerifierRejects", "verdict=false", true, 1, "spot:1 start data end", 0, "wwv:1:0",
                 "StartVerification"},
        TurnCase{"ActionVerifierAccepts", "verdict=true", true, 1, "spot:1 start data trusted:0 end", 0, "wwv:1:1",
                 "StartVerification"}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// The assistant's start waits for the server's first event on the local
// engine's thread; the dialog's cancel does not wait for it.
TEST(KwsTurnCancelTest, CancelDuringADelayedAssistantStartIsPrompt) {
  constexpr auto kDelay = 2000ms;
  const std::string path = UniquePath("delaystart=" + std::to_string(kDelay.count()));
  Turn turn(path, true);
  ASSERT_TRUE(turn.Init());
  turn.Feed("spot:1 start", 0);
  const int conn = ConnOf(path);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitCommand(conn, "StartTask"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(turn.h.engine->Cancel(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  EXPECT_LT(took.count(), (kDelay / 3).count());
  // The start ends its request once the server answers; the keyword is not decided.
  EXPECT_TRUE(WaitClosed(conn, kDelay + 3s));
  ASSERT_TRUE(turn.capture.WaitFor("cancelled while starting", 3s));
  const auto reports = Settled(turn.h.events);
  EXPECT_EQ(WwvAndWarnings(reports), "");
  for (const auto& r : reports) EXPECT_NE(r.name, "kws_trusted");
}

}  // namespace
}  // namespace orv::test
