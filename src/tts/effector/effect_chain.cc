/*
 * Parses an option text into a list of effects and runs 16-bit audio through them. Construction
 * cuts the text into segments, builds an effect for each recognised one and then checks the
 * chain's bounds; a refused chain is left empty, which passes audio through. Process widens a
 * block to 32 bits, hands it from effect to effect and narrows it at the end. Drain, for the end
 * of the stream, collects each effect's tail and sends it through the effects after it.
 */
#include "tts/effector/effect_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/log.h"
#include "core/text_utils.h"
#include "tts/effector/effects.h"

namespace corv_effector {
namespace {

const char kTag[] = "EffectChain";
// A pitch whose rate-adjust factor is this close to 1 needs no resampling.
constexpr double kUnitFactorTolerance = 0.000001;

// Appends `count` chain samples to `out` as 16-bit samples.
void Append16(const int32_t* samples, size_t count, std::vector<int16_t>* out) {
  const size_t at = out->size();
  out->resize(at + count);
  int16_t* to = out->data() + at;
  for (size_t i = 0; i < count; ++i) to[i] = SampleTo16(samples[i]);
}

std::vector<int16_t> To16(const std::vector<int32_t>& samples) {
  std::vector<int16_t> out;
  Append16(samples.data(), samples.size(), &out);
  return out;
}

}  // namespace

const std::vector<std::string>& EffectNames() {
  // An entry here needs a matching branch in Build, and the other way round: text is cut only at
  // listed names, and a listed name without a branch is counted as an effect but then reported as
  // unexpected.
  static const std::vector<std::string> names = {"tempo",  "pitch",   "highpass", "flanger", "equalizer", "echo",
                                                 "reverb", "lowpass", "norm",     "speed",   "compand"};
  return names;
}

std::vector<std::string> SplitByName(const std::string& text, const std::string& name) {
  std::vector<std::string> result;
  size_t end = text.size();
  for (;;) {
    // Searching from the back makes each piece run up to the previous cut. In "pitch 100 tempo -s
    // 1.5", cutting by tempo finds position 10, stores "tempo -s 1.5" and moves end to 9, which
    // leaves "pitch 100" for the last push.
    size_t pos = text.rfind(name, end);
    if (pos == std::string::npos) break;
    result.push_back(text.substr(pos, end - pos));
    // Without this stop, pos - 1 would wrap around to npos and the search would find the last
    // occurrence again, endlessly.
    if (pos == 0) {
      end = 0;
      break;
    }
    end = pos - 1;
  }
  if (end > 0) result.push_back(text.substr(0, end));
  return result;
}

std::vector<std::string> SplitByNames(const std::string& text) {
  std::vector<std::string> pieces = {text};
  for (const std::string& name : EffectNames()) {
    std::vector<std::string> next;
    for (const std::string& piece : pieces) {
      std::vector<std::string> parts = SplitByName(piece, name);
      next.insert(next.end(), parts.begin(), parts.end());
    }
    // Parts take the place of their piece, so the finished cut lists the segments in reverse text
    // order: "norm -1 pitch 50 speed 2" gives speed, pitch, norm.
    pieces.swap(next);
  }
  return pieces;
}

EffectChain::EffectChain(const std::string& options, double rate) : rate_(rate) {
  try {
    Build(options);
    // Runs after Build because only then does the list hold the Speed effects that follow pitches:
    // nine pitches pass the count in Build, but with a Speed each they make 18, over the limit of
    // 16.
    CheckBounds(options);
  } catch (const std::exception& e) {
    LogE(kTag, "building the effect chain failed (%s); the audio passes unchanged", e.what());
    effects_.clear();
  }
}

EffectChain::EffectChain(std::vector<std::unique_ptr<Effector>> effects, double rate)
    : effects_(std::move(effects)), rate_(rate) {
  CheckBounds("");
}

void EffectChain::Build(const std::string& options) {
  std::vector<std::string> segments = SplitByNames(options);
  // Counted before anything is built: a long text must not build hundreds
  // of effects (a reverberator alone holds megabytes) only to be refused.
  size_t named = 0;
  for (const std::string& segment : segments) {
    std::vector<std::string> words = SplitTokens(segment);
    if (!words.empty() && std::find(EffectNames().begin(), EffectNames().end(), words[0]) != EffectNames().end()) {
      ++named;
    }
  }
  if (named > kMaxChainEffects) {
    LogW(kTag, "refused the effect chain \"%s\" (%zu effects, at most %zu); the audio passes unchanged",
         LogExcerpt(options).c_str(), named, kMaxChainEffects);
    // The list is still empty here, so CheckBounds passes and adds no second warning.
    return;
  }
  for (const std::string& segment : segments) {
    std::vector<std::string> words = SplitTokens(segment);
    if (words.empty()) {
      // White space before the first effect name: nothing to build.
      LogD(kTag, "skip blank segment");
      continue;
    }
    const std::string& key = words[0];
    if (key == "pitch") {
      auto pitch = std::make_unique<Pitch>(segment, rate_);
      // Read before the move, which leaves pitch null.
      double factor = pitch->rate_adjust_factor();
      effects_.push_back(std::move(pitch));
      if (std::fabs(1 - factor) > kUnitFactorTolerance) {
        std::printf("append rate ajust %g\n", factor);
        effects_.push_back(std::make_unique<Speed>(factor));
      }
    } else if (key == "highpass") {
      effects_.push_back(std::make_unique<HighLowPass>(segment, rate_));
    } else if (key == "flanger") {
      effects_.push_back(std::make_unique<Flanger>(segment, rate_));
    } else if (key == "tempo") {
      effects_.push_back(std::make_unique<Tempo>(segment, rate_));
    } else if (key == "equalizer") {
      effects_.push_back(std::make_unique<Equalizer>(segment, rate_));
    } else if (key == "reverb") {
      effects_.push_back(std::make_unique<Reverb>(segment, kReverbBufferSize, rate_));
    } else if (key == "echo") {
      effects_.push_back(std::make_unique<Echo>(segment, rate_));
    } else if (key == "speed") {
      effects_.push_back(std::make_unique<Speed>(segment));
    } else if (key == "lowpass") {
      effects_.push_back(std::make_unique<HighLowPass>(segment, rate_));
    } else if (key == "norm") {
      effects_.push_back(std::make_unique<Norm>(segment));
    } else if (key == "compand") {
      effects_.push_back(std::make_unique<Compand>(segment, kFixedRate));
    } else {
      std::printf("unexpected opts: %s\n", segment.c_str());
    }
  }
  std::fflush(stdout);
}

void EffectChain::CheckBounds(const std::string& options) {
  const char* why = nullptr;
  if (effects_.size() > kMaxChainEffects) {
    why = "too many effects";
  } else {
    double growth = 1;
    for (const std::unique_ptr<Effector>& effect : effects_) {
      // Tested after each effect, not only on the final product: expansions of 20 and then 0.5 are
      // refused at 20, though the chain would end at 10.
      growth *= effect->expansion();
      // The negated comparison also refuses a NaN growth, which growth > kMaxExpansion would let
      // through.
      if (!(growth <= kMaxExpansion)) {
        why = "the stream would grow too much";
        break;
      }
    }
  }
  if (why == nullptr) return;
  LogW(kTag, "refused the effect chain \"%s\" (%s); the audio passes unchanged", LogExcerpt(options).c_str(),
       why);
  effects_.clear();
}

size_t EffectChain::Bound(size_t input, size_t produced, const Effector& effect) const {
  // For an input of 100 samples this is 16 * 100 + 16384 = 17984.
  size_t most = static_cast<size_t>(kMaxExpansion) * input + kExpansionSlack;
  if (produced <= most) return produced;
  LogE(kTag, "%s gave %zu samples for %zu; cut to %zu", effect.args().empty() ? "effect" : effect.args()[0].c_str(),
       produced, input, most);
  return most;
}

// The explicit loop fixes the order, which std::vector's own destructor leaves unspecified.
EffectChain::~EffectChain() {
  // First to last.
  for (std::unique_ptr<Effector>& effect : effects_) effect.reset();
}

std::vector<int16_t> EffectChain::Process(const int16_t* samples, size_t count) {
  std::vector<int16_t> out;
  Process(samples, count, &out);
  return out;
}

size_t EffectChain::Process(const int16_t* samples, size_t count, std::vector<int16_t>* out) {
  const size_t before = out->size();
  try {
    // Converted once on the way in and once on the way out; in between each
    // effect reads the one before it where that one wrote, in buffers kept
    // from block to block.
    if (input_.size() < count) input_.resize(count);
    for (size_t i = 0; i < count; ++i) input_[i] = SampleTo32(samples[i]);
    const int32_t* block = input_.data();
    size_t length = count;
    for (std::unique_ptr<Effector>& effect : effects_) {
      size_t produced = 0;
      // Each effect runs once per block, so the buffer that block points into stays valid until
      // Append16 has read it.
      block = effect->Run(block, length, &produced);
      // Measured against the chain's input, not the previous effect's output, so the cap holds
      // across the whole chain.
      length = Bound(count, produced, *effect);
    }
    Append16(block, length, out);
    return length;
  } catch (const std::exception& e) {
    LogE(kTag, "a block of %zu samples is lost: %s", count, e.what());
    // Restores what the caller had in out. Effects ahead of the failure have already taken the
    // block and are not rewound.
    out->resize(before);
    return 0;
  }
}

std::vector<int16_t> EffectChain::Drain() {
  try {
    std::vector<int32_t> tail;
    for (std::unique_ptr<Effector>& effect : effects_) {
      if (!tail.empty()) {
        size_t before = tail.size();
        // Samples from earlier effects must go through before Flush, whose output follows them in
        // the stream.
        tail = effect->Process(tail.data(), tail.size());
        tail.resize(Bound(before, tail.size(), *effect));
      }
      std::vector<int32_t> flushed = effect->Flush();
      tail.insert(tail.end(), flushed.begin(), flushed.end());
    }
    return To16(tail);
  } catch (const std::exception& e) {
    LogE(kTag, "the tails are lost: %s", e.what());
    return {};
  }
}

}  // namespace corv_effector
