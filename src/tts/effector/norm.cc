/*
 * Scales 32-bit samples block by block so that the loudest one so far reaches full scale times a
 * fixed factor. Creation turns the dB level into that factor, and each flow call widens the peaks
 * kept in the caller's state before it scales the block. Creation must come first, since starting
 * resets only the peaks and gain. The exported C functions at the end just forward to the internal
 * ones.
 */
#include "tts/effector/norm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/log.h"

namespace corv_effector {
namespace {

const char kTag[] = "Norm";
// ln(10) / 20: dB to a natural-log exponent.
constexpr double kDbToExponent = 0.1151292546497023;
constexpr double kTop = 2147483647.0;
constexpr double kBottom = -2147483648.0;

int32_t RoundClip(double value) {
  // A huge level can make the gain infinite, and a zero sample times infinity is NaN, which has no
  // valid integer cast.
  if (std::isnan(value)) return 0;
  if (value >= kTop + 0.5) return INT32_MAX;
  if (value <= kBottom - 0.5) return INT32_MIN;
  double rounded = value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5);
  if (rounded > kTop) return INT32_MAX;
  if (rounded < kBottom) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

}  // namespace

int NormCreate(NormState* state, int argc, char** argv) {
  if (state == nullptr) return -1;
  double db = 0;
  int result = 0;
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr) {
    char* end = nullptr;
    double value = std::strtod(argv[1], &end);
    if (end == argv[1] || !std::isfinite(value)) {
      result = -1;  // no number: 0 dB
    } else if (*end != '\0') {
      LogE(kTag, "parameter `fixed_gain' must be between -inf and inf");
      result = -1;  // trailing characters: the level is not taken
    } else {
      db = value;
      if (argc > 2) result = -1;
    }
  }
  // Runs after a refused level too, so the state stays usable at 0 dB despite the -1; 20 dB gives
  // a factor of 10.
  state->fixed_factor = std::exp(db * kDbToExponent);
  // Peaks of 1 and -1 keep the divisions in NormFlow away from zero on silence.
  state->maximum = 1;
  state->minimum = -1;
  state->gain = 0;
  return result;
}

int NormStart(NormState* state) {
  if (state == nullptr) return 0;
  state->maximum = 1;
  state->minimum = -1;
  state->gain = 0;
  return 0;
}

int NormFlow(NormState* state, const int32_t* ibuf, int32_t* obuf, size_t* isamp, size_t* osamp) {
  if (state == nullptr || isamp == nullptr || osamp == nullptr) return 0;
  // The incoming *osamp is not read, so obuf must have room for *isamp samples.
  size_t count = *isamp;
  *osamp = count;
  for (size_t i = 0; i < count; ++i) {
    double sample = ibuf[i];
    if (sample > state->maximum) state->maximum = sample;
    if (sample < state->minimum) state->minimum = sample;
  }
  double up = kTop / state->maximum;
  double down = kBottom / state->minimum;
  // The smaller ratio keeps both polarities in range: peaks 1000 and -4000 give about 2147484 and
  // 536871, so the negative peak decides.
  state->gain = (up < down ? up : down) * state->fixed_factor;
  for (size_t i = 0; i < count; ++i) obuf[i] = RoundClip(ibuf[i] * state->gain);
  return 0;
}

// The state holds only plain numbers, so there is nothing to release.
int NormStop() { return 0; }

}  // namespace corv_effector

extern "C" {

int norm_create(NormState* state, int argc, char** argv) { return corv_effector::NormCreate(state, argc, argv); }
int norm_start(NormState* state) { return corv_effector::NormStart(state); }
int norm_flow(NormState* state, const int32_t* ibuf, int32_t* obuf, size_t* isamp, size_t* osamp) {
  return corv_effector::NormFlow(state, ibuf, obuf, isamp, osamp);
}
int stop(void) { return corv_effector::NormStop(); }

}  // extern "C"
