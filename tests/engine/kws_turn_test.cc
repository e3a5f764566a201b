// One keyword turn through the SDK's speech engine: the engine made by its
// factory (with the keyword choreographer and actors), its own cloud wrappers
// against the stand-in, and the keyword events fed at the local engine
// bridge's listener slots, where a spotter would feed them. The main wake
// word is verified by the stand-in (through the assistant, the actor the
// engine sets up by default) and ends in the dialog's wake-word result;
// without a spotter nothing of the keyword path runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/wrapper_support.h"
#include "engine/asr_engine_states.h"
#include "kws_support.h"

namespace orv::test {
namespace {

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const ::testing::Environment* const kStandin = RegisterWrapperStandin();

constexpr int kBlocks = 5;
constexpr int kBlockBytes = 640;  // 20 ms of 16 kHz 16-bit audio

bool HasVerifierConnection(const std::string& path) {
  for (const auto& r : TheStandin().Records()) {
    if (r["event"].asString() == "upgrade" && r["path"].asString() == path) return true;
  }
  return false;
}

struct TurnCase {
  const char* verdict;  // the stand-in's option
  const char* wwv;      // the dialog's wake-word result
};

class KwsTurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(KwsTurnTest, InjectedKeywordReachesTheDialogsWakeWordResult) {
  const TurnCase& c = GetParam();
  const std::string path = UniquePath(std::string("verdict=") + c.verdict);
  EngineHarness h;
  h.from_factory = true;
  h.real_cloud = true;
  h.kiv_config = MakeConfig(WsUrl(path), {{"kws_format", "pcm"}, {"sr_format", "pcm"}});
  h.product.SetServiceMode(1);
  h.product.SetEnableWwv(true);
  ASSERT_EQ(h.Init(DefaultAudio(), true, 1), 0);
  ASSERT_TRUE(h.events.WaitFor("init_done"));

  // Without a spotter no keyword event comes and nothing is verified.
  h.engine->GetStateMachine().SetState(kAsrStateStart);
  const auto before = Settled(h.events);
  for (const auto& r : before) {
    EXPECT_TRUE(r.name.rfind("kws", 0) != 0 && r.name != "wwv") << r.name;
  }
  h.events.Clear();
  EXPECT_FALSE(HasVerifierConnection(path));

  rukcei::CeiKeywordInfo info = {};
  std::strcpy(info.keyword, "hey orv");
  info.type = 0;
  info.credibility = 1;  // needs the cloud's verification
  AsrCeiIf& bridge = AsrCeiIf::GetInstance();
  bridge.OnKeywordSpotted(&info);
  bridge.OnKeywordStart("{}");
  std::vector<uint8_t> block(kBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i & 0xff);
  for (int i = 0; i < kBlocks; ++i) bridge.OnKeywordData(block.data(), kBlockBytes);
  bridge.OnKeywordEnd("{}");

  ASSERT_TRUE(h.events.WaitFor("wwv")) << "no wake-word result";
  const auto results = h.events.Named("wwv");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].code, 0);  // the main wake word
  EXPECT_EQ(results[0].text, c.wwv);
  EXPECT_EQ(h.events.Named("kws_spotted").size(), 1u);
  EXPECT_EQ(h.events.Named("kws_end").size(), 1u);

  // The assistant verified the wake word (the engine's actor after its
  // set-up) and got every keyword byte.
  const int conn = ConnOf(path);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitCommand(conn, "ControlJob"));
  const Received got = ReceivedOn(conn);
  ASSERT_FALSE(got.commands.empty());
  EXPECT_EQ(got.commands[0]["header"]["name"].asString(), "StartTask");
  EXPECT_EQ(got.commands[0]["payload"]["wake_word"].asString(), "hey orv");
  EXPECT_EQ(got.audio_bytes, kBlocks * kBlockBytes);
  h.engine->Cancel();
  h.Release();
}

INSTANTIATE_TEST_SUITE_P(Verdicts, KwsTurnTest,
                         ::testing::Values(TurnCase{"true", "1"}, TurnCase{"false", "0"}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) {
                           return std::string(info.param.verdict[0] == 't' ? "Accepted" : "Rejected");
                         });

}  // namespace
}  // namespace orv::test
