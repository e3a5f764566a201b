// The fixture the speech engine's session tests share (asr_session_test.cc,
// asr_session_reports_test.cc, one program): a harness's initialisation in
// a service mode, the cloud calls it made, and a start put in a state once
// the bridge has delivered what it caused. The program's bridge is the
// process's one, set up by asr_session_test.cc's BridgeEnvironment.
#ifndef ORV_TESTS_ENGINE_ASR_SESSION_FIXTURE_H_
#define ORV_TESTS_ENGINE_ASR_SESSION_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_harness.h"

namespace orv::test {

inline AsrCeiIf& Bridge() { return AsrCeiIf::GetInstance(); }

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

}  // namespace orv::test

#endif  // ORV_TESTS_ENGINE_ASR_SESSION_FIXTURE_H_
