// The application's side of audio input, scripted read by read, for the
// recorder and audio-source tests: each read writes some bytes (a fixed byte,
// or the next bytes of a counting pattern), answers a count, and may block
// until the test releases it. States and levels the SDK reports are kept.
#ifndef ORV_TESTS_SUPPORT_SCRIPTED_AUDIO_HOST_H_
#define ORV_TESTS_SUPPORT_SCRIPTED_AUDIO_HOST_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "audio/audio_manager_if.h"

namespace orv::test {

// One read's answer.
struct AudioReply {
  int32_t write;       // bytes written (at most the length asked for)
  int fill;            // the byte written; kCounting: the next bytes of a counting pattern
  int32_t claim;       // the count answered; kClaimWritten: the bytes written
  bool block = false;  // the read waits (at most 10 s) until Unblock

  static constexpr int kCounting = -1;
  static constexpr int32_t kClaimWritten = -1;

  // `bytes` of the counting pattern, answered as written.
  static AudioReply Counting(int32_t bytes, bool block = false) { return {bytes, kCounting, kClaimWritten, block}; }
  // `write` bytes of `byte`, answered as `claim`.
  static AudioReply Filled(int32_t write, uint8_t byte, int32_t claim, bool block = false) {
    return {write, byte, claim, block};
  }
};

class ScriptedAudioHost : public orv::AudioHost {
 public:
  // The replies in order; once they are used up, every read gets `idle`.
  // Also takes back an earlier Unblock.
  void Script(std::deque<AudioReply> replies, AudioReply idle = AudioReply::Counting(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = std::move(replies);
    idle_ = idle;
    released_ = false;
  }
  // Lets every blocked read, and every later blocking one, go on.
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitForReads(int reads) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return reads_ >= reads; });
  }

  int32_t RequestAudioData(void* buffer, int32_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    changed_.notify_all();
    AudioReply reply = idle_;
    if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    }
    if (reply.block) changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    const int32_t written = std::max<int32_t>(0, std::min(reply.write, length));
    auto* out = static_cast<uint8_t*>(buffer);
    if (reply.fill == AudioReply::kCounting) {
      for (int32_t i = 0; i < written; ++i) out[i] = static_cast<uint8_t>(next_byte_++);
    } else {
      std::memset(out, reply.fill, static_cast<size_t>(written));
    }
    return reply.claim == AudioReply::kClaimWritten ? written : reply.claim;
  }
  void RequestAudioState(int32_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void OnRmsChanged(float* level, int32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_.push_back(level != nullptr ? *level : 0.0f);
    level_values_.push_back(value);
  }

  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<float> Levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  // The integer that came with each level.
  std::vector<int32_t> LevelValues() {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_values_;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AudioReply> replies_;
  AudioReply idle_ = AudioReply::Counting(0);
  bool released_ = false;
  int reads_ = 0;
  uint32_t next_byte_ = 0;
  std::vector<int32_t> states_;
  std::vector<float> levels_;
  std::vector<int32_t> level_values_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_SCRIPTED_AUDIO_HOST_H_
