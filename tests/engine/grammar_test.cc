// The grammar is compiled once per process, by the first engine with local
// recognition; a second engine does not start another compilation.
#include <gtest/gtest.h>

#include "engine_harness.h"

namespace {

using namespace orv;        // NOLINT
using namespace orv::test;  // NOLINT

const ::testing::Environment* const kBridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

TEST(GrammarTest, CompiledOncePerProcess) {
  LogCapture capture;
  for (int i = 0; i < 2; ++i) {
    EngineHarness h;
    pemb::MakeDirs(h.workspace.path() + "/mandarin/grammar");
    WriteFile(h.workspace.path() + "/mandarin/grammar/ASRGrammar.jsgf", "#JSGF V1.0;");
    h.Build();
    h.events.Start();
    ASSERT_EQ(h.engine->Initialize(DefaultAudio(), true, true, true, "default_tag", h.workspace.path(),
                                   h.save.path(), 0, 0, TestKivConfig(), Context()),
              0);
    h.Release();
  }
  EXPECT_EQ(capture.Count("start compile grammar jsgf_path"), 1u);
  EXPECT_EQ(capture.Count("compile grammar success jsgf_path"), 1u);
  EXPECT_TRUE(capture.Contains("//grammar/ASRGrammar.jsgf"));
}

}  // namespace
