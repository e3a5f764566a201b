// Effect option texts (they come from parameters) and audio through the
// effect chain: building, processing in two blocks and draining must never
// crash, hang or touch memory it does not own.
//
// Input: the option text up to the first zero byte, then 16-bit samples.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "tts/effector/effect_chain.h"

namespace {
// Long enough to pass the chain's bounds on the number of effects and on
// the growth of the stream; longer texts add nothing but time.
constexpr size_t kMaxOptions = 1024;
// About half a second of audio per run.
constexpr size_t kMaxSamples = 8000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetLogLevel(kLogLevelNone);
    std::fclose(stdout);  // the chain reports skipped segments on stdout
    return true;
  }();
  (void)quiet;
  size_t end = 0;
  while (end < size && data[end] != 0) ++end;
  if (end > kMaxOptions) return 0;
  std::string options(reinterpret_cast<const char*>(data), end);
  std::vector<int16_t> samples;
  for (size_t i = end + 1; i + 1 < size && samples.size() < kMaxSamples; i += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(data[i] | (data[i + 1] << 8))));
  }
  corv_effector::EffectChain chain(options, 16000);
  size_t half = samples.size() / 2;
  chain.Process(samples.data(), half);
  chain.Process(samples.data() + half, samples.size() - half);
  chain.Drain();
  return 0;
}
