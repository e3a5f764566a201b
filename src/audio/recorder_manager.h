// The recorder: pulls microphone audio for the speech engine.
//
// RecorderManager keeps the registered audio set-ups as recorder tracks by
// id, knows which one is selected, holds the registered listeners, its audio
// source (AudioManagerIf) and its RecorderThread. While recording, the
// recorder thread reads one frame of the selected set-up from the source
// every `recording_interval` ms (the next read is due that long after the
// previous one ended), assembles short reads into whole frames and hands
// each complete frame to the listener registered last. A source that stays
// silent for 101 reads in a row is reported to the listener with code 2.
//
// Threads: RecorderThread runs the handler thread "recorder_thread" through
// its ThreadOwner, started by RecorderManager::Initialize
// (RecorderThread::Init) and ended and joined (bounded) by
// RecorderManager::Release (RecorderThread::Release). Its task handles
// MSG_RECORDER_INIT, _START, _PAUSE, _STOP, _READ and _RELEASE (no
// payloads). Every command but READ answers its caller through the owner's
// post-and-wait (3 s by default): each command carries its own sequence
// number, and a caller whose command does not answer in time gets
// kRecorderErrTimeout, never another command's result. Source requests and
// listener calls happen on "recorder_thread" only. The recorder thread
// reaches its manager only through the manager's public operations (the
// group "for the recorder thread" below).
//
// Thread-safety: the public operations may be called from any thread but
// "recorder_thread" itself (listener callbacks calling back get
// kRecorderErrState before any lock is taken) and are serialised by the
// manager lock. The
// configuration lock guards the tracks and the ids; a read holds it from
// the track look-up to the end of the listener call. The error path that
// runs on "recorder_thread" never takes the manager lock, which the
// commanding caller holds while it waits.
#ifndef ORV_AUDIO_RECORDER_MANAGER_H_
#define ORV_AUDIO_RECORDER_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_config.h"
#include "audio/audio_manager_if.h"
#include "core/looper.h"
#include "core/orv_codes.h"
#include "core/private_file.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"

namespace orv {

// The code handed to on_error after 101 silent reads in a row.
constexpr int32_t kRecorderErrorNoAudio = 2;

// The speech engine's callbacks. Any of them may be empty. Called on
// "recorder_thread".
struct RecorderListener {
  void (*on_audio_data)(void* user, const int16_t* samples, int32_t sample_count, int32_t byte_count) = nullptr;
  void (*on_error)(void* user, int32_t code) = nullptr;
  void (*on_packet_data)(void* user, const uint8_t* data, int32_t length) = nullptr;
  void* user_data = nullptr;
};

// The raw recording dump of the product configuration (recorder save
// switch and audio save path): <audio_save_path>/audio/audio_data.pcm.
struct RecorderDebugSave {
  bool enabled = false;
  std::string audio_save_path;
};

// One registered set-up and its buffers.
class RecorderTrack {
 public:
  // Guard words around a frame when the set-up asks for heap checks.
  static constexpr uint32_t kGuardWord = 0xDEADBEEF;
  static constexpr int32_t kGuardBytes = 4;

  explicit RecorderTrack(const AudioConfig& config);
  ~RecorderTrack();
  RecorderTrack(const RecorderTrack&) = delete;
  RecorderTrack& operator=(const RecorderTrack&) = delete;

  const AudioConfig& GetConfig() const { return config_; }
  bool IsPacketMode() const { return packet_mode_; }
  bool HasBuffers() const { return !copy_buffer_.empty(); }
  // Allocates the read and copy buffers (frame mode only).
  void AllocateBuffers();

 private:
  friend class RecorderThread;
  bool Guarded() const { return config_.IsDebugHeapPollution(); }
  uint8_t* Frame() { return read_buffer_.data() + (Guarded() ? kGuardBytes : 0); }

  AudioConfig config_;
  int32_t fill_offset_ = 0;
  bool packet_mode_ = false;
  std::vector<uint8_t> read_buffer_;
  std::vector<int16_t> copy_buffer_;
};

class RecorderManager;

// Held by a shared pointer (the manager's): a message of "recorder_thread"
// keeps it, and the audio source's host, alive until the message returns,
// also when a bounded join in Release gave up on it (the release's message
// delivering the application's audio states, say).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
class RecorderThread : public std::enable_shared_from_this<RecorderThread> {
 public:
  static constexpr int kDefaultCommandWaitMs = 3000;
  // Failed reads in a row before the silence is reported.
  static constexpr int kMaxFailedReads = 100;
  static constexpr int kDeliveriesPerLog = 100;

  enum Command : int32_t {
    MSG_RECORDER_INIT = 0,
    MSG_RECORDER_START = 1,
    MSG_RECORDER_PAUSE = 2,
    MSG_RECORDER_STOP = 3,
    MSG_RECORDER_READ = 4,
    MSG_RECORDER_RELEASE = 5,
  };

  explicit RecorderThread(RecorderManager* manager);
  ~RecorderThread();
  RecorderThread(const RecorderThread&) = delete;
  RecorderThread& operator=(const RecorderThread&) = delete;

  // `host`: the audio source's host, kept alive by each message.
  int32_t Init(bool periodic_read, const HostRef& host);
  int32_t Start();
  int32_t Pause();
  int32_t Stop();
  // Ends and joins "recorder_thread".
  int32_t Release();

  bool IsRunning() const { return running_.load(); }
  void SetCommandWaitMs(int ms) { command_wait_ms_ = ms; }

 private:
  class RecorderTask : public EasyHandler {
   public:
    explicit RecorderTask(RecorderThread* owner) : owner_(owner) {}
    void HandleMessage(EasyMessage& message) override;

   private:
    RecorderThread* owner_;
  };

  bool OnRecorderThread() const;
  // Posts a command and waits for its own answer. Requires cmd_mutex_.
  // `supersede`: the commands still queued are answered kRecorderErrState
  // and this one goes ahead of what is left.
  int32_t PostAndWait(Command command, bool supersede, const char* name) REQUIRES(cmd_mutex_);
  void Handle(EasyMessage& message);
  int32_t HandleStart() REQUIRES(recorder_thread_);
  int32_t HandlePause() REQUIRES(recorder_thread_);
  int32_t HandleStop() REQUIRES(recorder_thread_);
  void HandleRead() REQUIRES(recorder_thread_);
  void HandleRelease() REQUIRES(recorder_thread_);
  // One read of the current track; the result of the read.
  int32_t ReadOnce() REQUIRES(recorder_thread_);
  // Reads and delivers one frame of `track`, under the configuration lock.
  int32_t ReadTrack(RecorderTrack* track) REQUIRES(recorder_thread_);
  // Frame mode: bytes of a complete frame, 0 or less when none is complete.
  int32_t ReadFrame(RecorderTrack* track) REQUIRES(recorder_thread_);
  void ScheduleRead() REQUIRES(recorder_thread_);
  // The selected track assembles its next frame from the start.
  void ResetFill() REQUIRES(recorder_thread_);

  RecorderManager* const manager_;
  orv::Mutex cmd_mutex_;  // serialises the commands; never taken on "recorder_thread"
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> command_wait_ms_{kDefaultCommandWaitMs};
  // The fields below belong to "recorder_thread" (periodic_read_ is set
  // by Init before it starts).
  ThreadRole recorder_thread_;
  int deliveries_ GUARDED_BY(recorder_thread_) = 0;
  std::atomic<int> failed_reads_{0};
  int interval_ms_ GUARDED_BY(recorder_thread_) = 0;
  bool periodic_read_ = false;
  ThreadOwner owner_;  // "recorder_thread"; declared last, so it ends first
};

class RecorderManager {
 public:
  // The process-wide recorder. Tests may build their own instances.
  static RecorderManager& GetInstance();

  RecorderManager() = default;
  ~RecorderManager();
  RecorderManager(const RecorderManager&) = delete;
  RecorderManager& operator=(const RecorderManager&) = delete;

  // The listener registered last receives the audio. Not owned: it must
  // stay valid until RemoveListener or Release, which drops every listener.
  void PushNewListener(const RecorderListener* listener);
  void RemoveListener(const RecorderListener* listener);

  // Starts the source and "recorder_thread". kRecorderErrNoListener without
  // a listener; otherwise the initialisation's result.
  int32_t Initialize(AudioHost* engine, bool recorder_by_user, bool close_on_pause, bool callback_recording,
                     const RecorderDebugSave& save);

  bool RegisterConfig(const AudioConfig& config);
  bool SelectRecorder(int32_t id);
  bool SelectLooperConfig(int32_t id);
  // A copy of the selected set-up; an invalid record when none is selected.
  AudioConfig GetCurrentConfig() const;

  int32_t Start();
  // Pauses the source: the application sees pause, and close only at release.
  int32_t Stop();
  // Stops a recording, ends "recorder_thread", closes and releases the
  // source and drops the tracks and the listeners.
  int32_t Release();

  bool IsRecording() const { return recording_.load(); }
  AudioManagerIf& GetAudioSource() { return source_; }

  // Test hook: the command wait and the source's request and release waits.
  void SetWaits(int command_wait_ms, int source_request_wait_ms, int source_release_wait_ms);

  // For the recorder thread (called on "recorder_thread").
  // Called once the thread runs: the public operations refuse it from then on.
  void AttachRecorderThread();
  // Called once that thread has ended: its id may be given to a new thread.
  void DetachRecorderThread();
  bool IsCloseOnPause() const { return close_on_pause_.load(); }
  // The listener registered last, copied; false when there is none.
  bool GetListener(RecorderListener* out) const;
  // Runs `fn(track)` on the selected track with the configuration lock held
  // until `fn` returns; false (nothing run) when no track is selected.
  template <typename Fn>
  bool WithCurrentTrack(Fn&& fn);
  // Forgets every track and the selection; closes the looper source when a
  // looper set-up was selected.
  void DropTracks();
  // After a failing start, pause or stop step.
  void OnStepError(int32_t code);
  void CloseDump();
  void WriteDump(const uint8_t* data, int32_t length);

 private:
  // True (and logged) when called on "recorder_thread", where the public
  // operations are refused before they take the manager lock.
  bool RefuseOnRecorderThread(const char* operation) const;
  void OpenDump(const RecorderDebugSave& save);

  AudioManagerIf source_;

  mutable orv::Mutex listener_mutex_;
  std::vector<const RecorderListener*> listeners_ GUARDED_BY(listener_mutex_);  // most recent first

  orv::Mutex manager_mutex_;  // serialises the public operations
  std::shared_ptr<RecorderThread> recorder_thread_ GUARDED_BY(manager_mutex_);

  // Recursive: a listener may read the set-up (GetCurrentConfig) from
  // inside the read that holds it.
  mutable orv::RecursiveMutex config_mutex_;
  std::map<int32_t, std::shared_ptr<RecorderTrack>> tracks_ GUARDED_BY(config_mutex_);
  int32_t current_id_ GUARDED_BY(config_mutex_) = -1;
  int32_t looper_id_ GUARDED_BY(config_mutex_) = -1;

  std::atomic<bool> recording_{false};
  std::atomic<bool> recorder_by_user_{false};
  std::atomic<bool> callback_recording_{false};
  std::atomic<bool> close_on_pause_{false};
  std::atomic<int> command_wait_ms_{RecorderThread::kDefaultCommandWaitMs};
  std::atomic<std::thread::id> recorder_thread_id_{};  // the running recorder thread's, else none

  orv::Mutex dump_mutex_;
  std::FILE* dump_ GUARDED_BY(dump_mutex_) = nullptr;
  std::string dump_path_ GUARDED_BY(dump_mutex_);
  orv::FolderHandle dump_folder_ GUARDED_BY(dump_mutex_);  // "audio", held while dumping
  bool dump_enabled_ GUARDED_BY(dump_mutex_) = false;
};

template <typename Fn>
bool RecorderManager::WithCurrentTrack(Fn&& fn) {
  orv::RecursiveMutexLock lock(config_mutex_);
  auto it = tracks_.find(current_id_);
  if (it == tracks_.end()) return false;
  fn(it->second.get());
  return true;
}

}  // namespace orv

#endif  // ORV_AUDIO_RECORDER_MANAGER_H_
