// VoiceStartBuffer: the voice data of vad mode 0 while its cloud request
// starts. In that mode Start starts the request beside the local engine's
// first data; what the local engine delivers before the request has started
// waits here, in order (it holds the stream's headers), and goes to the
// request once it has started. A voice end that comes meanwhile is kept and
// carried out after that. A voice end of a session that has ended since
// (a cancel, the next session's start) ends no request: the local engine
// may report it late, once the next session's request runs.
//
// Thread-safety: one lock over the start mark, the kept end and the waiting
// data. Lock order: the engine's state lock, then this one (the engine gives
// a start up under its state lock), then the cloud wrapper's (the voice data,
// from "cei_callback_thread" and from Flush, is sent to the request under
// it, through AsrCloudIf). The wrapper reports a failure of its own start
// with none of its locks held, so nothing takes the state lock under
// these.
#ifndef ORV_ENGINE_VOICE_START_BUFFER_H_
#define ORV_ENGINE_VOICE_START_BUFFER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "cloud/kiv_va.h"
#include "core/thread_safety.h"
#include "engine/asr_cloud_if.h"
#include "engine/asr_session_record.h"

namespace orv {

class VoiceStartBuffer {
 public:
  VoiceStartBuffer() = default;
  VoiceStartBuffer(const VoiceStartBuffer&) = delete;
  VoiceStartBuffer& operator=(const VoiceStartBuffer&) = delete;

  // A request starts: the voice data waits from now on.
  void Begin() EXCLUDES(mutex_);
  // The start was given up: what waited is dropped.
  void Abandon() EXCLUDES(mutex_);
  // A request is starting (Start has started it, or is starting it).
  bool IsStarting() EXCLUDES(mutex_);
  // Voice data: kept while the request starts, else sent to the running
  // request (logged when none runs).
  void OnVoiceData(AsrCloudIf& cloud, const uint8_t* data, int32_t length) EXCLUDES(mutex_);
  // The voice of a session has ended: nothing when `own` (asked under the
  // lock) says that session has ended; while the request still starts it
  // ends once its voice is sent; otherwise `end` runs now, under the lock,
  // so that no session's start begins meanwhile (a start begins the buffer
  // before it starts its request).
  void EndVoice(const std::function<bool()>& own, const std::function<void()>& end) EXCLUDES(mutex_);
  // Sends what waited for the request's start, in order, then lets voice
  // data go straight to the request again. True when a voice end waited
  // too (the caller ends the request). Nothing is done when no start was
  // under way.
  bool Flush(AsrCloudIf& cloud) EXCLUDES(mutex_);

 private:
  orv::Mutex mutex_ ACQUIRED_AFTER(AsrSessionRecord::mutex_) ACQUIRED_BEFORE(KivVA::mutex_);
  bool cloud_starting_ GUARDED_BY(mutex_) = false;
  bool end_after_start_ GUARDED_BY(mutex_) = false;
  std::vector<std::vector<uint8_t>> pending_voice_ GUARDED_BY(mutex_);
};

}  // namespace orv

#endif  // ORV_ENGINE_VOICE_START_BUFFER_H_
