// The application's microphone of the end-to-end dialog tests: a
// speech-like signal, looped, one 20 ms frame per request (or none, while
// the application has no audio yet), and the audio source's pauses. One per test program (Mic()).
#ifndef ORV_TESTS_INTEGRATION_MICROPHONE_H_
#define ORV_TESTS_INTEGRATION_MICROPHONE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/speech_like.h"

namespace orv::test {

struct Microphone {
  std::vector<int16_t> samples = SpeechLike(16000 * 4);
  std::atomic<size_t> offset{0};
  std::atomic<int> reads{0};
  std::atomic<int> pauses{0};
  // No audio yet: each request is answered with 0 bytes while set.
  std::atomic<bool> empty{false};

  int32_t Read(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    if (empty.load()) {
      reads.fetch_add(1);
      return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const auto* in = reinterpret_cast<const uint8_t*>(samples.data());
    const size_t total = samples.size() * 2;
    const size_t at = offset.fetch_add(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) out[i] = in[(at + static_cast<size_t>(i)) % total];
    reads.fetch_add(1);
    return length;
  }
};

inline Microphone& Mic() {
  static Microphone mic;
  return mic;
}

}  // namespace orv::test

#endif  // ORV_TESTS_INTEGRATION_MICROPHONE_H_
