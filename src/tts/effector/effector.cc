/*
 * Splits option text into words and gives effects their default block handling, in which Run and
 * Process are two forms of the same operation, one built on the other.
 */
#include "tts/effector/effector.h"

#include <cctype>

namespace corv_effector {

std::vector<std::string> SplitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t begin = 0;
  while (begin <= text.size()) {
    // Only the space character cuts: a tab between two words keeps them in one token, and a double
    // space yields an empty part that is dropped.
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

const int32_t* Effector::Run(const int32_t* samples, size_t count, size_t* produced) {
  run_output_ = Process(samples, count);
  *produced = run_output_.size();
  return run_output_.data();
}

std::vector<int32_t> Effector::ProcessByRun(const int32_t* samples, size_t count) {
  size_t produced = 0;
  // An effect whose Process calls this must override Run: the default Run calls Process, and the
  // two would recurse without end.
  const int32_t* out = Run(samples, count, &produced);
  return std::vector<int32_t>(out, out + produced);
}

std::vector<int32_t> Effector::Flush() { return {}; }

}  // namespace corv_effector
