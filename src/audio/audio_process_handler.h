// The speech engine's own audio path, used when the application does not
// hand audio over by callback.
//
// AudioProcessHandler takes 16-bit microphone frames from the microphone
// ring and, while echo cancellation is on, reference (loudspeaker) frames
// from the reference ring. Before the first pair it aligns the two streams
// by their read positions (the rings' consumed counters, 1 ms units at
// 16 kHz): whole frames of the leading stream are dropped. Each frame (or
// echo-cancelled frame) goes to the local engine through the host. There is
// no echo canceller in the SDK: the "echo-cancelled" frame is the aligned
// microphone frame.
//
// AudioProcessThread owns the two rings and, through its ThreadOwner, the
// handler and the thread "audio_process_thread". It is what the engine
// starts (Init), starts and stops per dialog (Start, Pause) and releases
// (Release, which joins the thread). Each command waits for its own answer
// at most 2 s (injectable); Push* are the producers that feed the rings and
// wake the processing.
//
// Messages of "audio_process_thread" (what; no payloads):
//   0 MSG_AUDIO_CMD_INIT     frame set-up, frame arrays, debug streams
//   1, 2 MSG_AUDIO_PROCESS_FRAME   one processing step; a step posts 1 to go on
//   3 MSG_AUDIO_CMD_START    restart the debug streams named by `text`; running
//   4 MSG_AUDIO_CMD_STOP     stop the debug streams; not running
//   5 MSG_RELEASE            release the debug streams; end the thread
// Commands 0 and 3 to 5 answer their callers through the owner.
//
// Thread-safety: the handler runs on "audio_process_thread" only.
// AudioProcessThread's operations may be called from any thread but that
// one; Push* from one producer thread at a time, and never while Init or
// Release runs (the engine stops its producer before releasing). The ring lock is held by a
// processing step from its first look at the rings until it has read the
// frames it needs, never while pushing to the local engine, and is released
// on every exit of the step.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_AUDIO_AUDIO_PROCESS_HANDLER_H_
#define ORV_AUDIO_AUDIO_PROCESS_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_config.h"
#include "audio/ring_buffer.h"
#include "core/looper.h"
#include "core/orv_codes.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"

namespace orv {

class WaveDebug;

// What the audio process needs of the speech engine.
class AudioProcessHost {
 public:
  virtual ~AudioProcessHost() = default;
  // The recorder's current set-up.
  virtual AudioConfig GetRecorderConfig() = 0;
  // A session runs: frames reach the local engine unchanged (else as silence).
  virtual bool IsAsrStarted() = 0;
  // Echo-cancellation flags.
  virtual bool IsAecState() = 0;
  virtual void ExitAecState() = 0;
  virtual bool IsAecAligned() = 0;
  virtual void SetAecAligned(bool aligned) = 0;
  virtual bool IsRefDataEnd() = 0;
  // Hands one frame to the local engine; 0 on success.
  virtual int32_t UpdateAudioData(const int16_t* samples, int32_t count) = 0;
};

struct AudioProcessSettings {
  bool use_reference = false;
  bool log_enabled = false;
  bool save_waves = false;
  std::string save_path;
  int32_t mic_ringbuf_size = 96000;
  int32_t ref_ringbuf_size = 96000;
  // Delay of the step that looks again for reference data; the counted
  // wait grows by kRefWaitStepMs per look whatever this is (test hook).
  int32_t ref_wait_delay_ms = 5;
};

class AudioProcessHandler : public EasyHandler {
 public:
  enum Message : int32_t {
    MSG_AUDIO_CMD_INIT = 0,
    MSG_AUDIO_PROCESS_FRAME = 1,
    MSG_AUDIO_PROCESS_FRAME_PRODUCED = 2,
    MSG_AUDIO_CMD_START = 3,
    MSG_AUDIO_CMD_STOP = 4,
    MSG_RELEASE = 5,
  };
  // Results of AlignMicRefData.
  enum AlignResult : int32_t {
    kAligned = 0,
    kAlignNoData = 1,
    kAlignMicBehind = 2,
    kAlignSkip = 3,
    kAlignNeverHappen = 4,
    kAlignGiveUp = 5,
  };
  static constexpr int kRefWaitStepMs = 5;
  static constexpr int kRefWaitLimitMs = 1000;
  // Microphone frames queued behind a blocked reference before giving up.
  static constexpr int kMaxBlockedFrames = 50;

  // `owner` runs the handler's thread and answers the commands (0, 3 to 5);
  // it outlives the handler's last message.
  AudioProcessHandler(AudioProcessHost* host, const AudioProcessSettings& settings, RingBuffer* mic, RingBuffer* ref,
                      orv::Mutex* ringbuf_mutex, ThreadOwner* owner);
  ~AudioProcessHandler() override;

  void HandleMessage(EasyMessage& message) override;

  int32_t GetSamplesPerFrame() const { return samples_per_frame_; }

 private:
  int32_t HandleInit();
  void ProcessFrame();
  // The microphone-only path of a step: read (under the ring lock), unlock,
  // push, go on.
  bool ReadMicFrame() REQUIRES(*ringbuf_mutex_);
  void PushMicFrame();
  int32_t AlignMicRefData() REQUIRES(*ringbuf_mutex_);
  bool ReadFramePair() REQUIRES(*ringbuf_mutex_);
  int32_t UpdateAudioData();  // pushes the microphone frame
  int32_t PushAecFrame();
  void RecordAlignedPair();
  void HandOnAlignedPair();
  void PostNextStep(int delay_ms = 0);
  void WavDebugInit();
  void WavDebugRestart(const std::string& name);
  void WavDebugStop();
  void WavDebugRelease();

  AudioProcessHost* const host_;
  const AudioProcessSettings settings_;
  RingBuffer* const mic_ PT_GUARDED_BY(*ringbuf_mutex_);
  RingBuffer* const ref_ PT_GUARDED_BY(*ringbuf_mutex_);
  orv::Mutex* const ringbuf_mutex_;
  ThreadOwner* const owner_;

  std::vector<int16_t> mic_frame_;
  std::vector<int16_t> ref_frame_;
  std::vector<int16_t> aec_frame_;
  int32_t wait_ms_ = 0;
  int32_t samples_per_frame_ = 0;
  int32_t frame_len_ = 0;
  int32_t bytes_per_sample_ = 0;
  int32_t sample_rate_ = 0;
  int64_t ref_samples_read_ = 0;  // since the last "align mic ref"
  bool running_ = false;
  std::unique_ptr<WaveDebug> aligned_wav_;
  std::unique_ptr<WaveDebug> aec_wav_;
  std::unique_ptr<WaveDebug> mic_wav_;
};

class AudioProcessThread {
 public:
  static constexpr int kDefaultCommandWaitMs = 2000;

  AudioProcessThread(AudioProcessHost* host, const AudioProcessSettings& settings);
  // Releases a thread still running.
  ~AudioProcessThread();
  AudioProcessThread(const AudioProcessThread&) = delete;
  AudioProcessThread& operator=(const AudioProcessThread&) = delete;

  // Sets up the rings, starts "audio_process_thread" and initialises the
  // handler. 0; kRingBufferErrAlloc; kAudioProcessErrFrameSetup;
  // kAudioProcessErrTimeout.
  int32_t Init();
  // Restarts the debug streams under `name` and starts processing.
  int32_t Start(const std::string& name);
  // Empties the rings, drops queued steps and stops processing.
  int32_t Pause();
  // Ends and joins the thread (the wait for the release answer is bounded;
  // the join follows it).
  int32_t Release();

  // Producers: append bytes to a ring and, when the microphone ring holds a
  // frame, post a processing step. The bytes written (0 when the ring is
  // full or nothing runs).
  int32_t PushMicData(const uint8_t* data, int32_t bytes);
  int32_t PushRefData(const uint8_t* data, int32_t bytes);

  RingBuffer& GetMicRingBuffer() REQUIRES(ringbuf_mutex_) { return mic_ringbuf_; }
  RingBuffer& GetRefRingBuffer() REQUIRES(ringbuf_mutex_) { return ref_ringbuf_; }
  orv::Mutex& GetRingBufferMutex() RETURN_CAPABILITY(ringbuf_mutex_) { return ringbuf_mutex_; }

  void SetCommandWaitMs(int ms) { command_wait_ms_ = ms; }

 private:
  int32_t Command(int32_t what, const std::string& text, const char* timeout_log);

  AudioProcessHost* const host_;
  const AudioProcessSettings settings_;
  // The rings the producers fill and the handler reads, taken together.
  orv::Mutex ringbuf_mutex_;
  RingBuffer mic_ringbuf_ GUARDED_BY(ringbuf_mutex_);
  RingBuffer ref_ringbuf_ GUARDED_BY(ringbuf_mutex_);
  std::atomic<int> command_wait_ms_{kDefaultCommandWaitMs};
  std::atomic<int32_t> frame_len_{0};  // from the set-up at Init; 0 before
  // "audio_process_thread"; declared last, so it ends before the rings go.
  ThreadOwner owner_;
};

}  // namespace orv

#endif  // ORV_AUDIO_AUDIO_PROCESS_HANDLER_H_
