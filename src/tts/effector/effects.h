// The effect classes of the synthesis effect chain.
//
// Nine of them drive one SoX effect each through its handler (option parser,
// start, flow, drain, stop) on one channel; `Norm` runs our own one-pass
// normaliser (norm.h). Every SoX-driven effect consumes all of each block it
// is given, so its output does not depend on how the stream is cut; `Flush`
// drains the tail into one block of kFlushSamples (a longer tail is cut).
//
// Options that would put the effect into an unsafe state are refused with a
// warning and the effect then passes its blocks unchanged: numbers that are
// not finite, tempo and pitch factors outside 0.1 .. 100, resampling factors
// outside 0.01 .. 100, echo lists the parser cannot hold, compander delays
// over kMaxCompandDelaySeconds, and (except for the reverberator, whose
// parser only stops at a refused value, and the flanger, which always runs
// its preset) any option text the SoX parser refuses or the SoX effect
// refuses to start with.
//
// Thread-safety: an effect is used by one thread at a time.
#ifndef ORV_TTS_EFFECTOR_EFFECTS_H_
#define ORV_TTS_EFFECTOR_EFFECTS_H_

#include <memory>
#include <string>
#include <vector>

#include "tts/effector/effector.h"
#include "tts/effector/norm.h"
#include "tts/effector/sox_effect.h"

namespace corv_effector {

// True when `value` is exactly what a high-pass or low-pass filter takes
// after its name: "[-1|-2] frequency[k] [width[q|o|h|k]]", the frequency
// above 0 and below half of `rate`, the width above 0 and at most `rate`.
// Anything more (another effect's name, a second frequency) is refused.
bool IsFilterValue(const std::string& value, double rate);

// Size of the one drain block of an effect's tail.
constexpr size_t kFlushSamples = 8192;
// The rate of the effects that are not given the chain's rate.
constexpr double kFixedRate = 16000;
constexpr double kMaxCompandDelaySeconds = 10;

// Common driver of one SoX effect.
class SoxDrivenEffector : public Effector {
 public:
  std::vector<int32_t> Process(const int32_t* samples, size_t count) override;
  const int32_t* Run(const int32_t* samples, size_t count, size_t* produced) override;
  std::vector<int32_t> Flush() override;
  // False when the effect was left out and passes blocks unchanged.
  bool active() const { return !bypass_; }

 protected:
  SoxDrivenEffector(const std::string& options, double rate, bool drains);
  // Logs the refusal; blocks pass unchanged from now on.
  void Refuse(const char* why);
  // Creates the SoX effect `sox_name` on the given signal and parses `words`.
  // Returns the parser's result; false also when SoX has no such effect.
  bool Prepare(const char* sox_name, const std::vector<std::string>& words, double in_rate, double out_rate,
               unsigned out_channels = 1);
  void StartEffect();

  std::unique_ptr<SoxEffect> sox_;
  bool bypass_ = false;
  size_t max_in_per_call_ = 0;
  // Run's output, kept from block to block (its size is not the output's).
  std::vector<int32_t> output_;

 private:
  bool drains_;
};

class Reverb : public SoxDrivenEffector {
 public:
  Reverb(const std::string& options, int buffer_size, double rate);
  std::vector<int32_t> Process(const int32_t* samples, size_t count) override;
  const int32_t* Run(const int32_t* samples, size_t count, size_t* produced) override;
  int buffer_size() const { return buffer_size_; }

 private:
  int buffer_size_;
  std::vector<int32_t> wet_;          // the two channels, before mixing
  std::unique_ptr<SoxEffect> mixer_;  // two channels to one, made at the first block
};

class Compand : public SoxDrivenEffector {
 public:
  Compand(const std::string& options, double rate);
};

class HighLowPass : public SoxDrivenEffector {
 public:
  HighLowPass(const std::string& options, double rate);
};

class Flanger : public SoxDrivenEffector {
 public:
  Flanger(const std::string& options, double rate);
};

class Echo : public SoxDrivenEffector {
 public:
  Echo(const std::string& options, double rate);
};

class Equalizer : public SoxDrivenEffector {
 public:
  Equalizer(const std::string& options, double rate);
};

class Tempo : public SoxDrivenEffector {
 public:
  Tempo(const std::string& options, double rate);
  double expansion() const override { return active() ? 1 / factor_ : 1.0; }

 private:
  double factor_ = 1.0;
};

// A pitch shift in cents: the tempo engine by 1/d (d = 2^(cents/1200));
// the chain appends a `Speed` by the rate-adjust factor, about d.
class Pitch : public SoxDrivenEffector {
 public:
  Pitch(const std::string& options, double rate);
  // The tempo engine alone lengthens by d; the appended `Speed` undoes it.
  double expansion() const override { return active() ? rate_adjust_factor() : 1.0; }
};

// The SoX rate changer with its default settings: n samples become about
// n / factor samples.
class Speed : public SoxDrivenEffector {
 public:
  explicit Speed(const std::string& options);
  explicit Speed(double factor);
  double factor() const { return factor_; }
  double expansion() const override { return active() ? 1 / factor_ : 1.0; }

 private:
  void Build(double factor);
  double factor_ = 1.0;
};

class Norm : public Effector {
 public:
  explicit Norm(const std::string& options);
  std::vector<int32_t> Process(const int32_t* samples, size_t count) override;
  const int32_t* Run(const int32_t* samples, size_t count, size_t* produced) override;
  int create_result() const { return create_result_; }

 private:
  std::vector<int32_t> output_;  // Run's output, kept from block to block
  NormState state_{};
  int create_result_ = 0;
};

}  // namespace corv_effector

#endif  // ORV_TTS_EFFECTOR_EFFECTS_H_
