// The normaliser's exported names are common words (`stop` above all). This
// program defines the same names itself and exports them, so that they come
// first in the process's global scope; then it loads the shared library and
// runs the library's normaliser through the library's own exported entry
// points: they must reach the library's implementation, never ours here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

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

using CreateFn = int (*)(NormState*, int, char**);
using StartFn = int (*)(NormState*);
using FlowFn = int (*)(NormState*, const int32_t*, int32_t*, size_t*, size_t*);
using StopFn = int (*)();

TEST(NormSymbols, LibraryEntryPointsAreNotCapturedByOtherDefinitions) {
  char name[] = "norm";
  char level[] = "-6";
  char* argv[] = {name, level, nullptr};
  ASSERT_EQ(norm_create(nullptr, 2, argv), -7);  // these names are ours here
  ASSERT_EQ(stop(), 42);

  void* library = dlopen(ORV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateFn>(dlsym(library, "norm_create"));
  auto start = reinterpret_cast<StartFn>(dlsym(library, "norm_start"));
  auto flow = reinterpret_cast<FlowFn>(dlsym(library, "norm_flow"));
  auto library_stop = reinterpret_cast<StopFn>(dlsym(library, "stop"));
  ASSERT_TRUE(create != nullptr && start != nullptr && flow != nullptr && library_stop != nullptr);

  NormState state{};
  ASSERT_EQ(create(&state, 2, argv), 0);
  ASSERT_EQ(start(&state), 0);
  std::vector<int32_t> in = {1 << 30, -100, 1 << 29};
  std::vector<int32_t> out(in.size());
  size_t isamp = in.size();
  size_t osamp = out.size();
  ASSERT_EQ(flow(&state, in.data(), out.data(), &isamp, &osamp), 0);
  ASSERT_EQ(osamp, in.size());
  const double gain = std::pow(10.0, -6.0 / 20);
  EXPECT_NEAR(out[0], 2147483647.0 * gain, 2.0);  // peak-normalised to full scale, then -6 dB
  EXPECT_NEAR(out[2], out[0] / 2.0, 2.0);
  EXPECT_EQ(library_stop(), 0);
  // Not unloaded: as in an application, the library's process-wide objects
  // live until the process ends.
}

}  // namespace
