// The process's local engine bridge, as the SDK's initialisation sets it up:
// its callback thread runs for the whole test program.
#ifndef ORV_TESTS_SUPPORT_BRIDGE_ENVIRONMENT_H_
#define ORV_TESTS_SUPPORT_BRIDGE_ENVIRONMENT_H_

#include <gtest/gtest.h>

#include "engine/asr_cei_if.h"

namespace orv::test {

class BridgeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(AsrCeiIf::GetInstance().Initialize(), 0); }
  void TearDown() override { AsrCeiIf::GetInstance().Uninitialize(); }
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_BRIDGE_ENVIRONMENT_H_
