// A deterministic speech-like test signal: 16-bit mono PCM with a voiced
// source whose pitch glides, formant-like harmonics, syllable envelopes,
// short pauses and a little noise. Header-only, no outside tools.
#ifndef ORV_TESTS_SUPPORT_SPEECH_LIKE_H_
#define ORV_TESTS_SUPPORT_SPEECH_LIKE_H_

#include <cmath>
#include <cstdint>
#include <vector>

namespace orv::test {

inline std::vector<int16_t> SpeechLike(size_t samples, int rate = 16000, double peak = 12000) {
  constexpr double kPi = 3.14159265358979323846;
  std::vector<int16_t> out(samples);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / rate;
    double f0 = 120 + 40 * std::sin(2 * kPi * 0.7 * t) + 15 * std::sin(2 * kPi * 3.1 * t);
    phase += 2 * kPi * f0 / rate;
    double voiced = 0;
    for (int h = 1; h <= 12; ++h) {
      double f = f0 * h;
      // Two moving formant bumps give the harmonics their weights.
      double f1 = 600 + 250 * std::sin(2 * kPi * 1.3 * t);
      double f2 = 1700 + 500 * std::sin(2 * kPi * 0.9 * t + 1);
      double w = std::exp(-std::pow((f - f1) / 250, 2)) + 0.6 * std::exp(-std::pow((f - f2) / 350, 2)) + 0.05;
      voiced += w * std::sin(h * phase) / h;
    }
    // Syllables of about 200 ms, every fourth one a pause.
    double syllable = std::fmod(t, 0.2) / 0.2;
    int index = static_cast<int>(t / 0.2);
    double envelope = (index % 4 == 3) ? 0.0 : std::pow(std::sin(kPi * syllable), 2);
    noise = noise * 1664525u + 1013904223u;
    double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.04;
    double v = (voiced * envelope * 0.9 + hiss) * peak;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    out[i] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_SPEECH_LIKE_H_
