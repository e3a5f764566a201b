// The synthesis effect chain: an option text such as "pitch 100 tempo -s 1.5"
// becomes an ordered list of effects that 16-bit mono blocks run through.
//
// The text is cut by the effect names in the order of EffectNames(); the
// chain's order is what the cut yields ("pitch 100 tempo -s 1.5" runs tempo
// first, then pitch). A pitch shift is followed by a `Speed` by its
// rate-adjust factor. Unrecognised segments are reported on the standard
// output and skipped; building never fails.
//
// Whatever the option text, a chain stays bounded: it holds at most
// kMaxChainEffects effects, and at no point of it may the stream grow by more
// than kMaxExpansion (the product of the effects' expansions so far). A chain
// that would pass either bound is refused as a whole with a warning and
// passes its audio unchanged. One block's output never holds more than
// kMaxExpansion times its input plus kExpansionSlack samples. An allocation
// failure inside the chain ends the block (or the building) with a logged
// error and an empty answer; nothing is thrown.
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
// Far more effects than any sound setting asks for (it asks for three).
constexpr size_t kMaxChainEffects = 16;
// Growth of the stream the chain allows: room for the slowest tempo (0.1)
// with a pitch shift on top.
constexpr double kMaxExpansion = 16;
// Output a block may give beyond kMaxExpansion times its input: a tempo
// engine hands out its segments whole, so short blocks come out in bursts.
constexpr size_t kExpansionSlack = 16384;

class EffectChain {
 public:
  EffectChain(const std::string& options, double rate);
  // A chain of effects built elsewhere, under the same bounds.
  EffectChain(std::vector<std::unique_ptr<Effector>> effects, double rate);
  ~EffectChain();
  EffectChain(const EffectChain&) = delete;
  EffectChain& operator=(const EffectChain&) = delete;

  // One block through every effect; any length may come out, also none.
  std::vector<int16_t> Process(const int16_t* samples, size_t count);
  // The same, appending the output to `out`; answers its length. Kept
  // buffers make a block cost no allocation once the stream runs.
  size_t Process(const int16_t* samples, size_t count, std::vector<int16_t>* out);
  // The tails of all effects, each passed through the later effects.
  std::vector<int16_t> Drain();

  const std::vector<std::unique_ptr<Effector>>& effects() const { return effects_; }
  double rate() const { return rate_; }

 private:
  void Build(const std::string& options);
  // Refuses the whole chain when it passes a bound; `options` names it in
  // the warning.
  void CheckBounds(const std::string& options);
  // The most of `produced` samples that `input` samples may give (logged
  // when that cuts the block).
  size_t Bound(size_t input, size_t produced, const Effector& effect) const;

  std::vector<std::unique_ptr<Effector>> effects_;
  double rate_;
  std::vector<int32_t> input_;  // the block in 32-bit form, kept from block to block
};

}  // namespace corv_effector

#endif  // ORV_TTS_EFFECTOR_EFFECT_CHAIN_H_
