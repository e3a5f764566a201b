/*
 * Records microphone audio on one dedicated thread and delivers complete frames to the most
 * recently pushed listener. The manager's calls run on the caller's thread, take the manager lock,
 * post a command to "recorder_thread" and wait for its answer. Starting opens the audio source and
 * posts the first read; each read step then posts the next, while the current track collects
 * partial reads until a frame is full. A listener must be pushed before Initialize, and a config
 * registered and selected before Start. Steps on the recorder thread must not take the manager
 * lock, because its holder may be waiting for them.
 */
#include "audio/recorder_manager.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/private_file.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "core/write_failure.h"

namespace orv {

namespace {

constexpr char kTag[] = "RecorderManager";

}  // namespace

// ---------------------------------------------------------------------------
// RecorderTrack

RecorderTrack::RecorderTrack(const AudioConfig& config) : config_(config), packet_mode_(config.IsEnableDcdr()) {
  // The stored config is given this track's address, so a track must not move while it is in use.
  // RegisterConfig creates it behind a shared_ptr, which keeps the address fixed when the map
  // changes.
  config_.SetTrack(this);
}

RecorderTrack::~RecorderTrack() { LogI(kTag, "RecorderTrack release"); }

// Sizes are in bytes for the read buffer and in 16-bit samples for the copy buffer: a frame of 640
// bytes gives 640 bytes, plus two guard areas when guarded, and 320 samples. A negative frame
// length counts as 0 and leaves the copy buffer empty, which ReadFrame answers with -1.
void RecorderTrack::AllocateBuffers() {
  const int32_t frame_len = std::max<int32_t>(config_.GetFrameLen(), 0);
  read_buffer_.assign(static_cast<size_t>(frame_len) + (Guarded() ? 2 * kGuardBytes : 0), 0);
  copy_buffer_.assign(static_cast<size_t>(frame_len / 2), 0);
}

// ---------------------------------------------------------------------------
// RecorderThread

void RecorderThread::RecorderTask::HandleMessage(EasyMessage& message) { owner_->Handle(message); }

RecorderThread::RecorderThread(RecorderManager* manager) : manager_(manager), owner_("recorder_thread", nullptr) {}

RecorderThread::~RecorderThread() {
  if (running_.load()) {
    LogI(kTag, "RecorderThread destroy with thread is running...");
    // Cleared before the thread is stopped, so that a read step still in progress does not
    // schedule another one.
    running_ = false;
  }
  // Not released: the owner ends the thread before the task loses its owner.
  owner_.Stop();
}

bool RecorderThread::OnRecorderThread() const { return owner_.IsOnThread(); }

// Starts the thread and waits until its first step has run; that step, not this method, sets
// initialized_. A repeated call returns 0 and leaves the read mode as it was. periodic_read_ is
// written before the thread starts because the steps read it.
int32_t RecorderThread::Init(bool periodic_read, const HostRef& host) {
  orv::MutexLock lock(cmd_mutex_);
  if (initialized_.load() || owner_.IsRunning()) {
    LogW(kTag, "RecorderThread already init");
    return 0;
  }
  periodic_read_ = periodic_read;
  struct Alive {
    std::shared_ptr<RecorderThread> self;
    std::shared_ptr<const void> host;
  };
  // Captures a weak pointer so that the stored function does not itself keep this object alive;
  // calling it yields one handle that holds both the thread object and the host. weak_from_this
  // needs this object to be owned by a shared_ptr, as it is when Initialize creates it.
  auto keep_alive = [self = weak_from_this(), host]() -> std::shared_ptr<const void> {
    return std::make_shared<Alive>(Alive{self.lock(), host.Hold()});
  };
  if (owner_.Start(std::make_shared<RecorderTask>(this), keep_alive) != ThreadOwner::kStartOk) {
    LogE(kTag, "cannot start recorder_thread");
    return kOrvErrThreadCreate;
  }
  return PostAndWait(MSG_RECORDER_INIT, false, "MSG_RECORDER_INIT");
}

// Posts one command and blocks until it is answered, dropped or timed out. With `supersede` the
// whole queue is emptied, pending reads included, and the command goes to the front, so it waits
// at most for the step already running.
int32_t RecorderThread::PostAndWait(Command command, bool supersede, const char* name) {
  EasyMessage message;
  message.what = command;
  // Commands still queued are superseded: their callers get kRecorderErrState now.
  if (supersede) owner_.Remove(-1);
  const int32_t result = owner_.PostAndWait(message, command_wait_ms_.load(), {kRecorderErrTimeout, kRecorderErrState},
                                            /*at_front=*/supersede);
  // No step answers the time-out code itself.
  if (result == kRecorderErrTimeout) LogW(kTag, "handle %s timeout", name);
  return result;
}

int32_t RecorderThread::Start() {
  // Waiting on the recorder thread for a step of that same thread could only end in a time-out, so
  // such calls are refused before any lock is taken.
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call start in current recorder thread");
    return kRecorderErrState;
  }
  orv::MutexLock lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Start but RecorderThread not init!");
    return kRecorderErrState;
  }
  failed_reads_ = 0;
  if (!manager_->GetCurrentConfig().IsValid()) {
    LogI(kTag, "current config not exists");
    return kRecorderErrState;
  }
  const int32_t result = PostAndWait(MSG_RECORDER_START, false, "MSG_RECORDER_START");
  LogI(kTag, "start end");
  return result;
}

// Needs an initialised and running thread; a second pause in a row therefore gets
// kRecorderErrState without posting anything. The same checks guard Stop below.
int32_t RecorderThread::Pause() {
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call pause in current recorder thread");
    return kRecorderErrState;
  }
  orv::MutexLock lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Pause but RecorderThread not init!");
    return kRecorderErrState;
  }
  if (!running_.load()) {
    LogW(kTag, "recorder thread not run");
    return kRecorderErrState;
  }
  return PostAndWait(MSG_RECORDER_PAUSE, true, "MSG_RECORDER_PAUSE");
}

int32_t RecorderThread::Stop() {
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call stop in current recorder thread");
    return kRecorderErrState;
  }
  orv::MutexLock lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Stop but RecorderThread not init!");
    return kRecorderErrState;
  }
  if (!running_.load()) {
    LogW(kTag, "recorder thread not run");
    return kRecorderErrState;
  }
  return PostAndWait(MSG_RECORDER_STOP, true, "MSG_RECORDER_STOP");
}

// Unlike the other commands this one waits for no answer: it puts the release first in the queue
// and then waits for the thread itself to end. The command lock is given up before that wait. If
// the join times out the result is still 0, but the thread's id stays registered, so manager calls
// from that thread continue to be refused.
int32_t RecorderThread::Release() {
  if (OnRecorderThread() || !owner_.IsRunning()) return kRecorderErrState;
  {
    orv::MutexLock lock(cmd_mutex_);
    if (!initialized_.load()) return kRecorderErrState;
    // Commands still queued are superseded; the release goes first.
    owner_.Remove(-1);
    EasyMessage message;
    message.what = MSG_RECORDER_RELEASE;
    owner_.PostAtFront(message);
  }
  LogI(kTag, "wait thread exit");
  // An ended thread's id is handed out again (to a speech engine's thread,
  // say): once the thread is gone it no longer counts as the recorder's.
  if (owner_.StopAfterQueued() != ThreadOwner::kStopJoinTimedOut) manager_->DetachRecorderThread();
  LogI(kTag, "recorder thread exit");
  return 0;
}

void RecorderThread::Handle(EasyMessage& message) {
  recorder_thread_.Assert();
  try {
    switch (message.what) {
      case MSG_RECORDER_INIT:
        LogI(kTag, "RecorderThread init");
        // The id is recorded on the thread itself before the caller is answered, so
        // RefuseOnRecorderThread already works when the first listener callback runs. initialized_
        // is likewise set before the answer, because the caller may call Start at once.
        manager_->AttachRecorderThread();
        initialized_ = true;
        owner_.Answer(message, 0);
        break;
      case MSG_RECORDER_START:
        owner_.Answer(message, HandleStart());
        break;
      case MSG_RECORDER_PAUSE:
        owner_.Answer(message, HandlePause());
        break;
      case MSG_RECORDER_STOP:
        owner_.Answer(message, HandleStop());
        break;
      case MSG_RECORDER_READ:
        HandleRead();
        break;
      case MSG_RECORDER_RELEASE:
        HandleRelease();
        break;
      default:
        LogW(kTag, "cannot handle such msg[%d]", message.what);
        break;
    }
  } catch (const std::exception& e) {
    // An exception must not leave the thread's message loop, and a caller waiting for this command
    // gets an error now instead of running into its time-out.
    LogE(kTag, "recorder command %d failed: %s", message.what, e.what());
    owner_.Answer(message, kRecorderErrState);
  }
}

int32_t RecorderThread::HandleStart() {
  LogI(kTag, "RecorderThread start");
  failed_reads_ = 0;
  if (running_.load()) {
    LogW(kTag, "already start");
    return 0;
  }
  const AudioConfig config = manager_->GetCurrentConfig();
  const int32_t result =
      manager_->GetAudioSource().Open(config.GetOpenCode1(), config.GetMicChannels(), config.GetSampleRateCode(),
                                      config.GetSampleFormat(), config.GetOpenCode0(), config.GetOpenCode2());
  // running_ is still false here, so a failed open schedules no read and a later Start tries the
  // open again.
  if (result != 0) {
    manager_->OnStepError(0);
    LogE(kTag, "RecorderThread start failed!");
    return result;
  }
  running_ = true;
  // HandlePause leaves a partly filled frame in place. Without this reset the first frame of the
  // new session would begin with bytes of the previous one.
  ResetFill();
  // Without periodic reads nothing posts MSG_RECORDER_READ: the source is open, but this thread
  // does not pull data from it.
  if (periodic_read_) {
    interval_ms_ = config.GetRecordingInterval();
    LogI(kTag, "use recording interval %d", interval_ms_);
    ScheduleRead();
  } else {
    LogI(kTag, "not callback recording, do not request data from user.");
  }
  return 0;
}

int32_t RecorderThread::HandlePause() {
  LogI(kTag, "RecorderThread pause");
  failed_reads_ = 0;
  int32_t result = 0;
  if (running_.load()) {
    manager_->GetAudioSource().Pause();
    if (manager_->IsCloseOnPause()) {
      manager_->CloseDump();
      result = manager_->GetAudioSource().Close();
      if (result != 0) manager_->OnStepError(0);
    }
    running_ = false;
    // The queue was emptied when the pause was posted, but a read running at that moment may have
    // scheduled its successor since. Left in the queue, it would survive into the next start and
    // keep a second chain of reads going beside the new one.
    owner_.Remove(MSG_RECORDER_READ);
  } else {
    LogW(kTag, "not run");
  }
  LogI(kTag, "RecorderThread pause done");
  return result;
}

// Stops the source and, if configured, closes it too. The first failure wins: Stop giving -3 and
// Close giving -5 returns -3, while Stop giving 0 and Close giving -5 returns -5.
int32_t RecorderThread::HandleStop() {
  LogI(kTag, "RecorderThread stop");
  int32_t result = manager_->GetAudioSource().Stop();
  if (manager_->IsCloseOnPause()) {
    manager_->CloseDump();
    const int32_t closed = manager_->GetAudioSource().Close();
    if (result == 0) result = closed;
  }
  running_ = false;
  owner_.Remove(-1);  // queued reads go; queued commands are answered kRecorderErrState
  ResetFill();
  if (result != 0) manager_->OnStepError(0);
  LogI(kTag, "RecorderThread stop done");
  return result;
}

// Runs as the thread's last command. The tracks go first, which also closes the looper, then the
// source is closed before it is released. Exit is requested at the end, and Release learns of
// completion from the end of the thread.
void RecorderThread::HandleRelease() {
  LogI(kTag, "RecorderThread release");
  running_ = false;
  manager_->DropTracks();
  manager_->CloseDump();
  manager_->GetAudioSource().Close();
  manager_->GetAudioSource().Release();
  initialized_ = false;
  owner_.RequestExit();
  LogI(kTag, "nthread requestExit end");
}

void RecorderThread::ResetFill() {
  manager_->WithCurrentTrack([](RecorderTrack* track) { track->fill_offset_ = 0; });
}

// The interval counts from the end of one read, not from its start: with an interval of 20 ms and
// a read taking 5 ms, reads begin about 25 ms apart. An interval of 0 or less posts the next read
// without delay.
void RecorderThread::ScheduleRead() {
  EasyMessage message;
  message.what = MSG_RECORDER_READ;
  if (interval_ms_ <= 0) {
    owner_.Post(message);
  } else {
    owner_.PostDelayed(interval_ms_, message);
  }
}

// Counts consecutive failures; one success clears the count. The error is reported on the failure
// that finds the count already at the limit: with a limit of 3, the fourth failure in a row
// reports and starts the count anew, so a lasting outage is reported repeatedly.
void RecorderThread::HandleRead() {
  const int32_t result = ReadOnce();
  if (result == 0) {
    failed_reads_ = 0;
  } else if (failed_reads_.load() >= kMaxFailedReads) {
    LogE(kTag, "more than 2s no recorder data!");
    RecorderListener listener;
    if (manager_->GetListener(&listener)) {
      if (listener.on_error != nullptr) listener.on_error(listener.user_data, kRecorderErrorNoAudio);
    } else {
      LogE(kTag, "audio received listener is null");
    }
    failed_reads_ = 0;
  } else {
    ++failed_reads_;
  }
  if (running_.load() && periodic_read_) ScheduleRead();
}

int32_t RecorderThread::ReadOnce() {
  // The configuration lock is held from the look-up to the end of the
  // listener call, so the track cannot change under the read.
  int32_t result = kRecorderErrState;
  if (!manager_->WithCurrentTrack([this, &result](RecorderTrack* track) {
        recorder_thread_.Assert();  // called at once, on this thread
        result = ReadTrack(track);
      })) {
    LogW(kTag, "current config not exists");
    return kRecorderErrState;
  }
  return result;
}

// Runs with the configuration lock held, and so does the audio callback it makes. A slow listener
// therefore delays calls such as RegisterConfig or SelectRecorder on other threads.
int32_t RecorderThread::ReadTrack(RecorderTrack* track) {
  AudioManagerIf& source = manager_->GetAudioSource();
  int32_t n = 0;
  if (track->IsPacketMode()) {
    // The source cannot report a packet's length: nothing is delivered.
    n = source.Read(nullptr, 0);
    if (n <= 0) LogE(kTag, "get compressed data length failed");
    n = 0;
  } else {
    n = ReadFrame(track);
  }
  // An empty read arrives as 0 and a partly filled frame as -1. Both answer with the source's last
  // error, so they count as failed reads only if that is not 0.
  if (n <= 0) return source.GetLastError();

  // The listener is looked up for each frame, so one pushed during recording takes over from the
  // next frame on.
  RecorderListener listener;
  if (!manager_->GetListener(&listener)) {
    LogE(kTag, "audio received listener is null");
    return kRecorderErrNoListener;
  }
  if (listener.on_audio_data != nullptr) {
    const int32_t bytes_per_sample = GetBytesPerSample(track->config_.GetFrameSampleFormat());
    // Keeps the division below from dividing by zero. A frame of 640 bytes with 2 bytes per sample
    // is reported as 320 samples and 640 bytes.
    if (bytes_per_sample <= 0) {
      LogE(kTag, "frame sample format %d has no sample size", track->config_.GetFrameSampleFormat());
      return kRecorderErrState;
    }
    // The listener is given the track's copy buffer, which the next delivered frame overwrites; it
    // has to take what it needs before it returns.
    TextUtils::CopyShorts(track->Frame(), n, track->copy_buffer_.data());
    listener.on_audio_data(listener.user_data, track->copy_buffer_.data(), n / bytes_per_sample, n);
  }
  if (++deliveries_ >= kDeliveriesPerLog) {
    LogI(kTag, "Recording 100frames");
    deliveries_ = 0;
  }
  return 0;
}

// Continues the current frame from fill_offset_ and returns the full frame length only once it is
// complete. With a 640-byte frame, a read of 400 bytes sets the offset to 400 and returns -1; the
// next read asks for 240, and getting them resets the offset and returns 640. Nothing read returns
// 0 and keeps the offset; a negative code from the source is passed on.
int32_t RecorderThread::ReadFrame(RecorderTrack* track) {
  if (track->copy_buffer_.empty()) {
    LogW(kTag, "audio buffer is null");
    return -1;
  }
  const int32_t frame_len = track->config_.GetFrameLen();
  uint8_t* frame = track->Frame();
  const bool guarded = track->Guarded();
  const uint32_t guard = RecorderTrack::kGuardWord;
  // A known word is placed directly before and after the frame and compared after the read. A
  // changed word means that memory outside the frame was written, and the process is aborted
  // rather than continued with damaged data. memcpy is used because the position after the frame
  // need not be aligned for a 32-bit access.
  if (guarded) {
    std::memcpy(frame - RecorderTrack::kGuardBytes, &guard, sizeof(guard));
    std::memcpy(frame + frame_len, &guard, sizeof(guard));
  }
  const int32_t missing = frame_len - track->fill_offset_;
  const int32_t got = manager_->GetAudioSource().Read(frame + track->fill_offset_, missing);
  // Each partial read is dumped at once, so the dump holds every byte one time and in order. The
  // source may report more than was asked for; the minimum keeps the dump within the frame.
  if (got > 0) manager_->WriteDump(frame + track->fill_offset_, std::min(got, missing));
  if (guarded) {
    uint32_t head = 0;
    uint32_t tail = 0;
    std::memcpy(&head, frame - RecorderTrack::kGuardBytes, sizeof(head));
    std::memcpy(&tail, frame + frame_len, sizeof(tail));
    if (head != guard) LogE(kTag, "detect head buffer pollution!!");
    if (tail != guard) LogE(kTag, "detect end buffer pollution!!");
    if (head != guard || tail != guard) std::abort();
  }
  if (got == 0) return 0;
  if (got < 0) {
    LogE(kTag, "read audio data internal failed! err_code=%d", got);
    return got;
  }
  if (got > missing) LogI(kTag, "only read %d of %d", missing, got);
  if (got >= missing) {
    track->fill_offset_ = 0;
    return frame_len;
  }
  track->fill_offset_ += got;
  return -1;
}

// ---------------------------------------------------------------------------
// RecorderManager

RecorderManager& RecorderManager::GetInstance() {
  // Created on first use and destroyed at program exit, when the destructor releases a recorder
  // thread that is still there.
  static RecorderManager instance;
  return instance;
}

RecorderManager::~RecorderManager() {
  if (recorder_thread_) Release();
  CloseDump();
}

// Stores the pointer, not a copy, so the listener must stay valid until it is removed or Release
// clears the list. A listener already present moves to the front: pushing B onto A, B gives B, A.
// Only the front one is called; removing it makes the next one current again.
void RecorderManager::PushNewListener(const RecorderListener* listener) {
  LogD(kTag, "PushNewListener");
  if (listener == nullptr) {
    LogE(kTag, "recorder_listener is nullptr");
    return;
  }
  orv::MutexLock lock(listener_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  listeners_.insert(listeners_.begin(), listener);
}

void RecorderManager::RemoveListener(const RecorderListener* listener) {
  orv::MutexLock lock(listener_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// Copies the front listener so that callers can invoke it after the listener lock is released; a
// callback may thus push or remove listeners itself. A copy taken just before a removal can still
// be called after it, so its user data must outlast such a call.
bool RecorderManager::GetListener(RecorderListener* out) const {
  orv::MutexLock lock(listener_mutex_);
  if (listeners_.empty()) return false;
  *out = *listeners_.front();
  return true;
}

void RecorderManager::AttachRecorderThread() { recorder_thread_id_ = std::this_thread::get_id(); }

// A default-constructed id equals that of no running thread, so afterwards RefuseOnRecorderThread
// refuses nobody.
void RecorderManager::DetachRecorderThread() { recorder_thread_id_ = std::thread::id(); }

// Called on the recorder thread during its release, or by the manager when no such release ran.
// Configs have to be registered and selected again afterwards.
void RecorderManager::DropTracks() {
  orv::RecursiveMutexLock lock(config_mutex_);
  tracks_.clear();
  current_id_ = -1;
  const bool looper = looper_id_ >= 0;
  looper_id_ = -1;
  if (looper) source_.CloseLooper();
}

// Has to be asked before the manager lock is taken. Otherwise a listener callback that calls Stop
// could block on the lock while its holder waits for this very thread.
bool RecorderManager::RefuseOnRecorderThread(const char* operation) const {
  if (recorder_thread_id_.load() != std::this_thread::get_id()) return false;
  LogW(kTag, "cannot call %s in current recorder thread", operation);
  return true;
}

int32_t RecorderManager::Initialize(AudioHost* engine, bool recorder_by_user, bool close_on_pause,
                                    bool callback_recording, const RecorderDebugSave& save) {
  if (RefuseOnRecorderThread("initialize")) return kRecorderErrState;
  orv::MutexLock lock(manager_mutex_);
  LogI(kTag, "RecorderManager Initialize");
  {
    orv::MutexLock listener_lock(listener_mutex_);
    if (listeners_.empty()) {
      LogE(kTag, "audio received listener is null");
      return kRecorderErrNoListener;
    }
  }
  recorder_by_user_ = recorder_by_user;
  close_on_pause_ = close_on_pause;
  callback_recording_ = callback_recording;
  // Reads are left out in just one case: the user supplies the recorder and callback recording is
  // off.
  const bool periodic_read = callback_recording || !recorder_by_user;
  // Releasing the old thread also drops its tracks and the looper selection, so configs registered
  // before this call are gone in that case.
  if (recorder_thread_) recorder_thread_->Release();  // a thread never released
  recorder_thread_.reset();
  int32_t result = source_.Init(engine, recorder_by_user);
  if (result != 0) {
    LogE(kTag, "audio source callback thread not started");
    return result;
  }
  recorder_thread_ = std::make_shared<RecorderThread>(this);
  recorder_thread_->SetCommandWaitMs(command_wait_ms_.load());
  result = recorder_thread_->Init(periodic_read, HostRef(engine));
  if (result != 0) {
    // A recorder that did not come up keeps nothing running.
    recorder_thread_.reset();
    DetachRecorderThread();
    source_.Release();
    return result;
  }

  AudioConfig looper_config;
  bool open_looper = false;
  {
    // The looper config is copied out under the lock, and the looper is opened only after the lock
    // is released.
    orv::RecursiveMutexLock config_lock(config_mutex_);
    if (looper_id_ >= 0) {
      open_looper = true;
      auto it = tracks_.find(looper_id_);
      if (it != tracks_.end()) {
        looper_config = it->second->GetConfig();
      } else {
        LogI(kTag, "current looper config not exists");
      }
    }
  }
  if (open_looper) source_.OpenLooper(looper_config);
  OpenDump(save);
  return result;
}

// The id is the key: a second config with the same id is refused and the first one stays in use.
bool RecorderManager::RegisterConfig(const AudioConfig& config) {
  orv::RecursiveMutexLock lock(config_mutex_);
  if (tracks_.count(config.GetId()) != 0) {
    LogI(kTag, "config[%s] has registered", config.GetMicName());
    return false;
  }
  tracks_[config.GetId()] = std::make_shared<RecorderTrack>(config);
  return true;
}

bool RecorderManager::SelectRecorder(int32_t id) {
  orv::RecursiveMutexLock lock(config_mutex_);
  auto it = tracks_.find(id);
  if (it == tracks_.end()) {
    LogI(kTag, "config[%d] not exist", id);
    return false;
  }
  if (recording_.load()) {
    LogI(kTag, "cannot switch to other recorder while recording, stop it first");
    return false;
  }
  RecorderTrack* track = it->second.get();
  // Buffers are allocated on the first selection and kept for later ones. A packet-mode track gets
  // none here.
  if (!track->HasBuffers()) {
    if (track->IsPacketMode()) {
      LogI(kTag, "this recorder supports DCDR, allocation data later");
    } else {
      track->AllocateBuffers();
    }
  }
  current_id_ = id;
  return true;
}

// Only records the choice; the looper is opened by Initialize, so select it before that call.
bool RecorderManager::SelectLooperConfig(int32_t id) {
  orv::RecursiveMutexLock lock(config_mutex_);
  if (tracks_.count(id) == 0) {
    LogI(kTag, "config[%d] not exist", id);
    return false;
  }
  looper_id_ = id;
  return true;
}

AudioConfig RecorderManager::GetCurrentConfig() const {
  orv::RecursiveMutexLock lock(config_mutex_);
  auto it = tracks_.find(current_id_);
  if (it == tracks_.end()) {
    LogI(kTag, "current config not exists");
    return AudioConfig();
  }
  return it->second->GetConfig();
}

int32_t RecorderManager::Start() {
  if (RefuseOnRecorderThread("start")) return kRecorderErrState;
  orv::MutexLock lock(manager_mutex_);
  LogI(kTag, "RecorderManager start");
  if (!recorder_thread_) return kRecorderErrState;
  const int32_t result = recorder_thread_->Start();
  recording_ = true;
  return result;
}

int32_t RecorderManager::Stop() {
  if (RefuseOnRecorderThread("pause")) return kRecorderErrState;
  orv::MutexLock lock(manager_mutex_);
  if (!recorder_thread_) return kRecorderErrState;
  // The manager's Stop only pauses the recorder thread, which stays ready for another Start. The
  // thread's own Stop is used by Release.
  const int32_t result = recorder_thread_->Pause();
  recording_ = false;
  return result;
}

// Clean-up happens in one of two places: on the recorder thread if its release ran, otherwise
// below on the caller's thread. Without a recorder thread the result is kRecorderErrState although
// the clean-up is done. The listener list is emptied either way, so a new Initialize needs a
// listener pushed again.
int32_t RecorderManager::Release() {
  if (RefuseOnRecorderThread("release")) return kRecorderErrState;
  orv::MutexLock lock(manager_mutex_);
  LogI(kTag, "RecorderManager Release");
  int32_t result = kRecorderErrState;
  if (recorder_thread_) {
    if (recording_.load()) {
      recorder_thread_->Stop();
      recording_ = false;
    }
    result = recorder_thread_->Release();
    recorder_thread_.reset();
  }
  if (result != 0) {
    // No recorder thread ran the release: what it releases goes here.
    DetachRecorderThread();
    DropTracks();
    CloseDump();
    source_.Release();
  }
  // The listeners belong to an engine that is going away.
  orv::MutexLock listener_lock(listener_mutex_);
  listeners_.clear();
  return result;
}

// The command wait is stored for recorders created later and also passed to the present one.
// Taking the manager lock means this can block while another call waits for its command.
void RecorderManager::SetWaits(int command_wait_ms, int source_request_wait_ms, int source_release_wait_ms) {
  command_wait_ms_ = command_wait_ms;
  source_.SetWaits(source_request_wait_ms, source_release_wait_ms);
  orv::MutexLock lock(manager_mutex_);
  if (recorder_thread_) recorder_thread_->SetCommandWaitMs(command_wait_ms);
}

void RecorderManager::OnStepError(int32_t code) {
  // Runs on "recorder_thread" while a caller may hold the manager lock and
  // wait for this very step: it takes only the listener lock.
  LogI(kTag, "RecorderManager occur err");
  RecorderListener listener;
  if (!GetListener(&listener)) {
    LogE(kTag, "audio received listener is null");
    return;
  }
  source_.Pause();
  if (close_on_pause_.load()) {
    CloseDump();
    source_.Close();
  }
  recording_ = false;
  // Comes last, when the source is already paused, and without the listener lock. It runs on the
  // recorder thread, so calling the manager's Start, Stop or Release from it is refused.
  if (listener.on_error != nullptr) listener.on_error(listener.user_data, code);
}

void RecorderManager::OpenDump(const RecorderDebugSave& save) {
  orv::MutexLock lock(dump_mutex_);
  dump_enabled_ = save.enabled;
  if (!save.enabled) {
    LogD(kTag, "GetEnableRecorderSave false!");
    return;
  }
  if (save.audio_save_path.empty()) {
    LogE(kTag, "no audio save path, audio save for debug is off");
    dump_enabled_ = false;
    return;
  }
  const std::string dir = save.audio_save_path + "/audio";
  LogI(kTag, "audio save path=%s", dir.c_str());
  struct stat info;
  // Must be determined before the folder is created, or it would be true for a new one as well.
  // lstat does not follow links, so a link to a folder does not count as existing.
  const bool existed = lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Closes a dump left open by an earlier Initialize before its handle is overwritten.
  if (dump_ != nullptr) std::fclose(dump_);
  dump_ = nullptr;
  // The folder holds recordings of the user's voice: owner only, and never
  // a link planted in its place.
  dump_folder_ = orv::MakePrivateDir(dir, kTag);
  if (dump_folder_ == nullptr) {
    LogE(kTag, "create audio dir failed");
    return;
  }
  if (existed) {
    LogI(kTag, "audio save path has existed.");
    orv::WarnIfOpenToOthers(dir, kTag);
  }
  dump_path_ = dir + "/audio_data.pcm";
  dump_ = orv::OpenPrivateFile(dump_path_, "wb");
  if (dump_ != nullptr) {
    LogI(kTag, "audio save for debug is open");
  } else {
    LogE(kTag, "audio save for debug open failed!");
  }
}

// May be called repeatedly, as the handle is cleared after closing. Only Initialize opens a dump,
// so with close-on-pause set the dump ends at the first pause.
void RecorderManager::CloseDump() {
  orv::MutexLock lock(dump_mutex_);
  if (dump_enabled_ && dump_ != nullptr) {
    const int error = orv::CloseFile(dump_);
    if (error != 0) LogE(kTag, "%s", orv::WriteFailureText(dump_path_, error).c_str());
    dump_ = nullptr;
  }
  dump_folder_.reset();
}

void RecorderManager::WriteDump(const uint8_t* data, int32_t length) {
  orv::MutexLock lock(dump_mutex_);
  // The handle is null after a close or a failed write, so further audio is skipped here without
  // another message.
  if (!dump_enabled_ || dump_ == nullptr || length <= 0) return;
  const int error = orv::WriteToFile(dump_, data, static_cast<size_t>(length), false);
  if (error != 0) {
    // Said once: the recording goes on without its dump.
    LogE(kTag, "%s", orv::WriteFailureText(dump_path_, error).c_str());
    std::fclose(dump_);
    dump_ = nullptr;
  }
}

}  // namespace orv
