/*
 * Keeps a cloud request's audio in order around its start, using one mutex and two flags. After
 * Begin, OnVoiceData copies blocks into a queue until Flush sends them and clears the start mark,
 * or Abandon drops them. Sending happens under the mutex too, so a block that arrives during Flush
 * waits and cannot overtake the queued ones.
 */
#include "engine/voice_start_buffer.h"

#include "core/log.h"

namespace orv {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

void VoiceStartBuffer::Begin() {
  orv::MutexLock lock(mutex_);
  cloud_starting_ = true;
  end_after_start_ = false;
  pending_voice_.clear();
}

// A kept voice end may stay set here: Flush returns false before it reads that flag, and the next
// Begin clears it.
void VoiceStartBuffer::Abandon() {
  orv::MutexLock lock(mutex_);
  cloud_starting_ = false;
  pending_voice_.clear();
}

bool VoiceStartBuffer::IsStarting() {
  orv::MutexLock lock(mutex_);
  return cloud_starting_;
}

void VoiceStartBuffer::OnVoiceData(AsrCloudIf& cloud, const uint8_t* data, int32_t length) {
  orv::MutexLock lock(mutex_);
  if (cloud_starting_) {
    pending_voice_.emplace_back(data, data + length);
  } else if (cloud.IsRunning()) {
    cloud.SendAudio(data, length);
  } else {
    LogW(kTag, "on voice data with invalid session state");
  }
}

void VoiceStartBuffer::EndVoice(const std::function<bool()>& own, const std::function<void()>& end) {
  orv::MutexLock lock(mutex_);
  if (!own()) {
    LogW(kTag, "voice end of an ended session: no request ends");
    return;
  }
  if (!cloud_starting_) {
    end();
    return;
  }
  // The request is still starting: it ends once its voice is sent.
  end_after_start_ = true;
}

bool VoiceStartBuffer::Flush(AsrCloudIf& cloud) {
  orv::MutexLock lock(mutex_);
  if (!cloud_starting_) return false;
  // Asked once for the whole queue: without a running request each block is logged and dropped,
  // but the start mark still falls and a kept end is still returned.
  const bool running = cloud.IsRunning();
  if (!pending_voice_.empty()) {
    LogI(kTag, "send %d voice blocks that waited for the cloud start", static_cast<int>(pending_voice_.size()));
  }
  for (const std::vector<uint8_t>& block : pending_voice_) {
    if (running) {
      cloud.SendAudio(block.data(), static_cast<int32_t>(block.size()));
    } else {
      LogW(kTag, "on voice data with invalid session state");
    }
  }
  pending_voice_.clear();
  cloud_starting_ = false;
  const bool end = end_after_start_;
  end_after_start_ = false;
  return end;
}

}  // namespace orv
