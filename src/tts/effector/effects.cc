#include "tts/effector/effects.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace corv_effector {
namespace {

const char kTag[] = "Effector";
// The tempo engine's own range, which pitch shifts must stay inside too.
constexpr double kMinTempo = 0.1;
constexpr double kMaxTempo = 100;
// Resampling factors outside this range would ask for absurd buffers.
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 100;
// The most delay-decay pairs the SoX echo parser can hold.
constexpr size_t kMaxEchoPairs = 7;
// Position of the delay among the compander's words.
constexpr size_t kCompandDelayWord = 5;
// The flanger always runs this preset (delay, depth, regeneration, width,
// speed, wave, phase, interpolation).
const char* const kFlangerPreset[] = {"flanger", "20", "8", "60", "71", "3", "triangle", "80", "quadratic"};
// What libsox's reverberator is given per flow call at most, in samples of
// its two output channels together: the sox command's own buffer size for
// each of them. The reverberator zero-fills its output buffers at start, so
// handing it the chain's whole buffer size would cost megabytes of zeroed
// pages per stream; longer blocks go through in pieces, with the same output.
constexpr int kReverbFlowSamples = 2 * 8192;

// Parses the whole word as a number.
bool ParseNumber(const std::string& word, double* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0') return false;
  *value = parsed;
  return true;
}

// True when some option word begins with a number that is not finite (nan,
// inf, or an overflow); the SoX range checks let those through.
bool HasNonFiniteNumber(const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const char* text = words[i].c_str();
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end != text && !std::isfinite(value)) return true;
  }
  return false;
}

// SoX's compander reads its attack/decay list with strtok and takes every
// comma to separate two values: an empty item ("0.3," or ",0.3") makes it
// read through a null pointer.
bool HasEmptyListItem(const std::string& list) {
  return list.empty() || list.front() == ',' || list.back() == ',' || list.find(",,") != std::string::npos;
}

bool IsTempoFlag(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  return word.find_first_not_of("qmls", 1) == std::string::npos;
}

// The factor the SoX pitch parser hands its tempo engine: 1/d written with
// "%g" and read back.
double PitchTempoFactor(double cents) {
  double d = std::pow(2.0, cents / 1200);
  char text[64];
  std::snprintf(text, sizeof(text), "%g", 1 / d);
  return std::strtod(text, nullptr);
}

// A plain positive decimal number with an optional unit letter from `units`
// at its end (none when `units` is empty): no sign, no hex, no nan or inf.
bool ParsePlainNumber(const std::string& word, const char* units, double* value, char* unit) {
  std::string digits = word;
  *unit = '\0';
  if (!digits.empty() && std::strchr(units, digits.back()) != nullptr && digits.back() != '\0') {
    *unit = digits.back();
    digits.pop_back();
  }
  if (digits.empty() || digits.find_first_not_of("0123456789.eE-+") != std::string::npos) return false;
  if (!std::isdigit(static_cast<unsigned char>(digits[0])) && digits[0] != '.') return false;
  return ParseNumber(digits, value) && std::isfinite(*value) && *value > 0;
}

}  // namespace

bool IsFilterValue(const std::string& value, double rate) {
  std::vector<std::string> words = SplitTokens(value);
  size_t pos = 0;
  if (pos < words.size() && (words[pos] == "-1" || words[pos] == "-2")) ++pos;
  double frequency = 0;
  char unit = '\0';
  if (pos >= words.size() || !ParsePlainNumber(words[pos], "k", &frequency, &unit)) return false;
  if (unit == 'k') frequency *= 1000;
  if (!(frequency < rate / 2)) return false;
  ++pos;
  if (pos < words.size()) {
    double width = 0;
    if (!ParsePlainNumber(words[pos], "qohk", &width, &unit) || width > rate) return false;
    ++pos;
  }
  return pos == words.size();
}

// ---------------------------------------------------------------- common

SoxDrivenEffector::SoxDrivenEffector(const std::string& options, double rate, bool drains)
    : Effector(options, 1, rate), drains_(drains) {}

void SoxDrivenEffector::Refuse(const char* why) {
  LogW(kTag, "refused \"%s\" (%s); the effect is left out", options().c_str(), why);
  bypass_ = true;
}

bool SoxDrivenEffector::Prepare(const char* sox_name, const std::vector<std::string>& words, double in_rate,
                                double out_rate, unsigned out_channels) {
  sox_ = SoxEffect::Create(sox_name);
  if (!sox_) {
    Refuse("no such SoX effect");
    return false;
  }
  sox_->SetSignal(in_rate, 1, out_rate, out_channels);
  return sox_->ParseOptions(words);
}

void SoxDrivenEffector::StartEffect() {
  if (bypass_ || !sox_) return;
  // Some values only fail when the handler starts (a filter above half the
  // rate, an echo longer than its buffer); a failed effect would swallow
  // every block, so it is left out instead.
  if (sox_->Start() == SoxEffect::State::kFailed) Refuse("SoX refused to start it");
}

std::vector<int32_t> SoxDrivenEffector::Process(const int32_t* samples, size_t count) {
  return ProcessByRun(samples, count);
}

const int32_t* SoxDrivenEffector::Run(const int32_t* samples, size_t count, size_t* produced) {
  if (bypass_ || !sox_ || sox_->state() == SoxEffect::State::kPassThrough) {
    *produced = count;
    return samples;
  }
  size_t filled = 0;
  sox_->FlowInto(samples, count, &output_, &filled, max_in_per_call_);
  *produced = filled;
  return output_.data();
}

std::vector<int32_t> SoxDrivenEffector::Flush() {
  std::vector<int32_t> out;
  if (drains_ && !bypass_ && sox_) sox_->Drain(kFlushSamples, &out);
  return out;
}

// ---------------------------------------------------------------- Reverb

Reverb::Reverb(const std::string& options, int buffer_size, double rate)
    : SoxDrivenEffector(options, rate, false), buffer_size_(buffer_size) {
  if (HasNonFiniteNumber(args())) {
    Refuse("not a finite number");
    return;
  }
  sox_ = SoxEffect::Create("reverb");
  if (!sox_) {
    Refuse("no such SoX effect");
    return;
  }
  // One input channel, two output channels, each output buffer half of what
  // libsox is given; a flow call must not hand it more than that.
  const int flow_samples = std::max(0, std::min(buffer_size_, kReverbFlowSamples));
  sox_->SetBufferSize(static_cast<size_t>(flow_samples));
  sox_->SetSignal(rate, 1, rate, 2);
  if (!sox_->ParseOptions(args())) std::printf("init reverb wrong\n");
  max_in_per_call_ = flow_samples > 1 ? static_cast<size_t>(flow_samples / 2) : 1;
  StartEffect();
}

std::vector<int32_t> Reverb::Process(const int32_t* samples, size_t count) { return ProcessByRun(samples, count); }

const int32_t* Reverb::Run(const int32_t* samples, size_t count, size_t* produced) {
  if (bypass_ || !sox_ || sox_->state() == SoxEffect::State::kPassThrough) {
    *produced = count;
    return samples;
  }
  if (count > static_cast<size_t>(buffer_size_ > 0 ? buffer_size_ : 0)) {
    std::printf("error: input len must be smaller than buffer_size %d %d\n", static_cast<int>(count), buffer_size_);
  }
  size_t wet = 0;
  sox_->FlowInto(samples, count, &wet_, &wet, max_in_per_call_);
  *produced = wet;
  if (sox_->out_channels() != 2) return wet_.data();
  // Back to mono: each output sample is the mean of the two channels. The
  // mixer keeps nothing from block to block, so one serves the whole stream.
  *produced = 0;
  if (!mixer_) {
    mixer_ = SoxEffect::Create("channels");
    if (!mixer_) return output_.data();
    mixer_->SetSignal(rate(), 2, rate(), 1);
    mixer_->ParseOptions({"channel", "1"});
    mixer_->Start();
  }
  size_t mono = 0;
  mixer_->FlowInto(wet_.data(), wet, &output_, &mono);
  *produced = mono;
  return output_.data();
}

// ---------------------------------------------------------------- Compand

Compand::Compand(const std::string& options, double rate) : SoxDrivenEffector(options, rate, true) {
  const std::vector<std::string>& words = args();
  if (HasNonFiniteNumber(words)) {
    Refuse("not a finite number");
    return;
  }
  if (words.size() > 1 && HasEmptyListItem(words[1])) {
    Refuse("empty attack/decay value");
    return;
  }
  if (words.size() > kCompandDelayWord) {
    double delay = std::strtod(words[kCompandDelayWord].c_str(), nullptr);
    if (delay < 0 || delay > kMaxCompandDelaySeconds) {
      Refuse("delay out of range");
      return;
    }
  }
  if (!Prepare("compand", words, rate, rate)) {
    Refuse("options");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- filters

HighLowPass::HighLowPass(const std::string& options, double rate) : SoxDrivenEffector(options, rate, false) {
  const std::vector<std::string>& words = args();
  if (words.empty() || HasNonFiniteNumber(words)) {
    Refuse("not a finite number");
    return;
  }
  const char* name = words[0] == "lowpass" ? "lowpass" : "highpass";
  if (!Prepare(name, words, rate, rate)) {
    Refuse("options");
    return;
  }
  StartEffect();
}

Equalizer::Equalizer(const std::string& options, double rate) : SoxDrivenEffector(options, rate, false) {
  if (HasNonFiniteNumber(args())) {
    Refuse("not a finite number");
    return;
  }
  if (!Prepare("equalizer", args(), rate, rate)) {
    Refuse("options");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- Flanger

Flanger::Flanger(const std::string& options, double rate) : SoxDrivenEffector(options, rate, false) {
  // The given values are only checked against their ranges (SoX reports
  // any that is out of range); the preset always runs.
  if (argc() > 1) {
    std::unique_ptr<SoxEffect> check = SoxEffect::Create("flanger");
    if (check) check->ParseOptions(args());
  }
  std::vector<std::string> preset(std::begin(kFlangerPreset), std::end(kFlangerPreset));
  if (!Prepare("flanger", preset, rate, rate)) {
    Refuse("preset");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- Echo

Echo::Echo(const std::string& options, double rate) : SoxDrivenEffector(options, rate, true) {
  const std::vector<std::string>& words = args();
  size_t values = words.empty() ? 0 : words.size() - 1;
  if (values < 4 || values % 2 != 0) {
    std::printf("init echo wrong\n");
    Refuse("needs gain-in, gain-out and delay-decay pairs");
    return;
  }
  if ((values - 2) / 2 > kMaxEchoPairs) {
    std::printf("init echo wrong\n");
    Refuse("too many delay-decay pairs");
    return;
  }
  if (HasNonFiniteNumber(words)) {
    Refuse("not a finite number");
    return;
  }
  if (!Prepare("echo", words, rate, rate)) {
    std::printf("init echo wrong\n");
    Refuse("options");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- Tempo

Tempo::Tempo(const std::string& options, double rate) : SoxDrivenEffector(options, rate, true) {
  const std::vector<std::string>& words = args();
  if (HasNonFiniteNumber(words)) {
    Refuse("not a finite number");
    return;
  }
  size_t pos = 1;
  while (pos < words.size() && IsTempoFlag(words[pos])) ++pos;
  double factor = 0;
  if (pos >= words.size() || !ParseNumber(words[pos], &factor) || factor < kMinTempo || factor > kMaxTempo) {
    Refuse("tempo factor must be between 0.1 and 100");
    return;
  }
  factor_ = factor;
  if (!Prepare("tempo", words, rate, rate)) {
    Refuse("options");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- Pitch

Pitch::Pitch(const std::string& options, double rate) : SoxDrivenEffector(options, rate, true) {
  const std::vector<std::string>& words = args();
  if (HasNonFiniteNumber(words)) {
    Refuse("not a finite number");
    return;
  }
  size_t pos = (words.size() > 1 && words[1] == "-q") ? 2 : 1;
  double cents = 0;
  if (pos >= words.size() || !ParseNumber(words[pos], &cents)) {
    Refuse("needs a shift in cents");
    return;
  }
  double tempo = PitchTempoFactor(cents);
  if (!(tempo >= kMinTempo && tempo <= kMaxTempo)) {
    Refuse("shift out of range");
    return;
  }
  if (!Prepare("pitch", words, rate, rate)) {
    Refuse("options");
    return;
  }
  StartEffect();
  if (sox_ && sox_->state() == SoxEffect::State::kRunning && sox_->in_rate() > 0) {
    // The engine's output rate is its input rate over the tempo factor.
    set_rate_adjust_factor(sox_->out_rate() / sox_->in_rate());
  }
}

// ---------------------------------------------------------------- Speed

Speed::Speed(const std::string& options) : SoxDrivenEffector(options, kFixedRate, true) {
  const std::vector<std::string>& words = args();
  double factor = 0;
  if (words.size() < 2) {
    Refuse("needs a factor");
    return;
  }
  factor = std::strtod(words[1].c_str(), nullptr);
  Build(factor);
}

Speed::Speed(double factor) : SoxDrivenEffector("", kFixedRate, true) { Build(factor); }

void Speed::Build(double factor) {
  if (!(factor >= kMinSpeed && factor <= kMaxSpeed)) {
    Refuse("factor must be between 0.01 and 100");
    return;
  }
  factor_ = factor;
  // The stream is read as if recorded at rate x factor and resampled back.
  if (!Prepare("rate", {"speed"}, rate() * factor, rate())) {
    Refuse("rate changer");
    return;
  }
  StartEffect();
}

// ---------------------------------------------------------------- Norm

Norm::Norm(const std::string& options) : Effector(options, 1, kFixedRate) {
  std::vector<std::vector<char>> copies;
  std::vector<char*> argv;
  for (const std::string& word : args()) {
    copies.emplace_back(word.begin(), word.end());
    copies.back().push_back('\0');
  }
  for (std::vector<char>& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  create_result_ = NormCreate(&state_, argc(), argv.data());
  NormStart(&state_);
}

std::vector<int32_t> Norm::Process(const int32_t* samples, size_t count) { return ProcessByRun(samples, count); }

const int32_t* Norm::Run(const int32_t* samples, size_t count, size_t* produced) {
  if (output_.size() < count) output_.resize(count);
  size_t taken = count;
  size_t given = count;
  NormFlow(&state_, samples, output_.data(), &taken, &given);
  *produced = given;
  return output_.data();
}

}  // namespace corv_effector
