// The synthesis effect chain: an option text such as "pitch 100 tempo -s 1.5"
// becomes an ordered list of effects that 16-bit mono blocks run through.
//
// The text is cut by the effect names in the order of EffectNames(); the
// chain's order is what the cut yields ("pitch 100 tempo -s 1.5" runs tempo
// first, then pitch). A pitch shift is followed by a `Speed` by its
// rate-adjust factor. Unrecognised segments are reported on the standard
// output and skipped; building never fails.
//
// Thread-safety: a chain is used by one thread at a time.
#ifndef ORV_TTS_EFFECTOR_EFFECT_CHAIN_H_
#define ORV_TTS_EFFECTOR_EFFECT_CHAIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tts/effector/effector.h"

namespace corv_effector {

// The effect names, in the order the option text is cut by them.
const std::vector<std::string>& EffectNames();

// The pieces of `text` cut at the occurrences of `name`: the last occurrence
// first, then the earlier ones, then the text before the first occurrence;
// the character before each occurrence is dropped.
std::vector<std::string> SplitByName(const std::string& text, const std::string& name);
// `text` cut by every name of EffectNames(), in table order.
std::vector<std::string> SplitByNames(const std::string& text);

// The buffer size, in samples, the chain gives a reverberator.
constexpr int kReverbBufferSize = 1600000;

class EffectChain {
 public:
  EffectChain(const std::string& options, double rate);
  ~EffectChain();
  EffectChain(const EffectChain&) = delete;
  EffectChain& operator=(const EffectChain&) = delete;

  // One block through every effect; any length may come out, also none.
  std::vector<int16_t> Process(const int16_t* samples, size_t count);
  // The tails of all effects, each passed through the later effects.
  std::vector<int16_t> Drain();

  const std::vector<std::unique_ptr<Effector>>& effects() const { return effects_; }
  double rate() const { return rate_; }

 private:
  std::vector<std::unique_ptr<Effector>> effects_;
  double rate_;
};

}  // namespace corv_effector

#endif  // ORV_TTS_EFFECTOR_EFFECT_CHAIN_H_
