// The normaliser's exported names are common words (`stop` above all). This
// program links the shared library and defines the same names itself, so
// that every call through those names in this process reaches ours here; the
// library's own normaliser must still work.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tts/effector/effect_chain.h"
#include "tts/effector/norm.h"

extern "C" {
int norm_create(NormState*, int, char**) { return -7; }
int norm_start(NormState*) { return -7; }
int norm_flow(NormState*, const int32_t*, int32_t*, size_t*, size_t* osamp) {
  *osamp = 0;
  return -7;
}
int stop(void) { return 42; }
}

namespace {

TEST(NormSymbols, LibraryCallsAreNotCapturedByOtherDefinitions) {
  char name[] = "norm";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(norm_create(nullptr, 1, argv), -7);  // these names are ours here
  ASSERT_EQ(stop(), 42);
  corv_effector::EffectChain chain("norm -6", 16000);
  std::vector<int16_t> block = {16384, -100, 8192};
  std::vector<int16_t> out = chain.Process(block.data(), block.size());
  ASSERT_EQ(out.size(), block.size());
  EXPECT_NEAR(out[0], 32767 * std::pow(10.0, -6.0 / 20), 1.0);
  EXPECT_NEAR(out[2], out[0] / 2.0, 1.0);
}

}  // namespace
