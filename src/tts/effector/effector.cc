#include "tts/effector/effector.h"

#include <cctype>

namespace corv_effector {
namespace {

// A 16-bit sample sits in the top half of the 32-bit one.
constexpr int32_t kSampleScale = 65536;
// Above this the rounding would pass 32767.
constexpr int32_t kTopBeforeClip = 2147450879;
// Offset that makes the division below work on non-negative values only.
constexpr int64_t kBias = int64_t{1} << 31;

}  // namespace

int32_t SampleTo32(int16_t sample) { return static_cast<int32_t>(sample) * kSampleScale; }

int16_t SampleTo16(int32_t sample) {
  if (sample > kTopBeforeClip) return 32767;
  int64_t shifted = static_cast<int64_t>(sample) + kSampleScale / 2 + kBias;
  return static_cast<int16_t>(shifted / kSampleScale - kBias / kSampleScale);
}

std::vector<std::string> SplitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    size_t first = begin;
    size_t last = end;
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    if (last > first) tokens.push_back(text.substr(first, last - first));
    begin = end + 1;
  }
  return tokens;
}

Effector::Effector(const std::string& options, int channels, double rate)
    : channels_(channels), options_(options), rate_(rate) {
  if (!options_.empty()) args_ = SplitTokens(options_);
}

Effector::~Effector() = default;

std::vector<int32_t> Effector::Process(const int32_t* samples, size_t count) {
  return std::vector<int32_t>(samples, samples + count);
}

std::vector<int32_t> Effector::Flush() { return {}; }

}  // namespace corv_effector
