// Base of every audio effect of the synthesis effect chain, and the text and
// sample helpers the chain shares.
//
// An effect is built from its segment of the chain's option text ("tempo -s
// 1.5"); the base splits that text into the argument words the SoX option
// parsers take (the first word is the effect name) and keeps what every
// effect shares. Samples inside the chain are 32-bit in the SoX convention.
//
// Thread-safety: an effect is used by one thread at a time (the thread that
// uses its chain).
#ifndef ORV_TTS_EFFECTOR_EFFECTOR_H_
#define ORV_TTS_EFFECTOR_EFFECTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corv_effector {

// A 16-bit sample in the chain's 32-bit form, and back (rounded to the
// nearest 16-bit value, halves upward, the top clipped to 32767). Inline, so
// that the chain's conversion loops vectorise.
constexpr int32_t kSampleScale = 65536;
// Above this the rounding would pass 32767.
constexpr int32_t kTopBeforeClip = 2147450879;
inline int32_t SampleTo32(int16_t sample) { return static_cast<int32_t>(sample) * kSampleScale; }
inline int16_t SampleTo16(int32_t sample) {
  // Clipped first, adding half a step cannot overflow; the shift rounds
  // toward minus infinity, as the 64-bit division it replaces did.
  const int32_t clipped = sample < kTopBeforeClip ? sample : kTopBeforeClip;
  return static_cast<int16_t>((clipped + kSampleScale / 2) >> 16);
}

// Splits at spaces, trims white space from each part and drops empty parts.
std::vector<std::string> SplitTokens(const std::string& text);

class Effector {
 public:
  Effector(const std::string& options, int channels, double rate);
  virtual ~Effector();
  Effector(const Effector&) = delete;
  Effector& operator=(const Effector&) = delete;

  // One block through the effect; by default a copy of the input.
  virtual std::vector<int32_t> Process(const int32_t* samples, size_t count);
  // The same without a copy: answers where the block's output lies and sets
  // `*produced` to its length. The output is the input itself when the
  // effect passes it on, else a buffer of the effect's own that stays valid
  // until the effect's next call (the chain's inner path). By default the
  // result of Process, kept in such a buffer.
  virtual const int32_t* Run(const int32_t* samples, size_t count, size_t* produced);
  // The effect's tail at the end of the stream; by default none.
  virtual std::vector<int32_t> Flush();

  // The resampling factor the chain must append after this effect (the
  // pitch effect sets it), 1.0 otherwise.
  double rate_adjust_factor() const { return rate_adjust_factor_; }
  // Output samples per input sample over a stream (a tempo of 0.5 gives 2);
  // 1.0 for effects that keep the length or were left out.
  virtual double expansion() const { return 1.0; }

  int channels() const { return channels_; }
  double rate() const { return rate_; }
  const std::string& options() const { return options_; }
  // The option words; the first is the effect name.
  const std::vector<std::string>& args() const { return args_; }
  int argc() const { return static_cast<int>(args_.size()); }

 protected:
  void set_rate_adjust_factor(double factor) { rate_adjust_factor_ = factor; }
  // Process for an effect that implements Run: a copy of what Run gives.
  std::vector<int32_t> ProcessByRun(const int32_t* samples, size_t count);

 private:
  int channels_;
  std::string options_;
  std::vector<std::string> args_;
  double rate_;
  double rate_adjust_factor_ = 1.0;
  std::vector<int32_t> run_output_;  // the default Run's output
};

}  // namespace corv_effector

#endif  // ORV_TTS_EFFECTOR_EFFECTOR_H_
