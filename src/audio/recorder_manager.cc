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

namespace orv {

namespace {

constexpr char kTag[] = "RecorderManager";
constexpr mode_t kDumpDirMode = 0700;  // holds recordings of the user's voice: owner only
// Answers older than this many commands are nobody's any more.
constexpr int32_t kAnswerHistory = 64;

}  // namespace

// ---------------------------------------------------------------------------
// RecorderTrack

RecorderTrack::RecorderTrack(const AudioConfig& config) : config_(config), packet_mode_(config.IsEnableDcdr()) {
  config_.SetTrack(this);
}

RecorderTrack::~RecorderTrack() { LogI(kTag, "RecorderTrack release"); }

void RecorderTrack::AllocateBuffers() {
  const int32_t frame_len = std::max<int32_t>(config_.GetFrameLen(), 0);
  read_buffer_.assign(static_cast<size_t>(frame_len) + (Guarded() ? 2 * kGuardBytes : 0), 0);
  copy_buffer_.assign(static_cast<size_t>(frame_len / 2), 0);
}

// ---------------------------------------------------------------------------
// RecorderThread

void RecorderThread::RecorderTask::HandleMessage(EasyMessage& message) { owner_->Handle(message); }

RecorderThread::RecorderThread(RecorderManager* manager) : manager_(manager) {}

RecorderThread::~RecorderThread() {
  if (running_.load()) {
    LogI(kTag, "RecorderThread destroy with thread is running...");
    running_ = false;
  }
  if (thread_) {
    // Not released: end the thread before the task loses its owner.
    thread_->RequestExit();
    thread_->Join();
  }
}

bool RecorderThread::OnRecorderThread() const { return thread_id_.load() == std::this_thread::get_id(); }

int32_t RecorderThread::Init(bool periodic_read) {
  std::unique_lock<std::mutex> lock(cmd_mutex_);
  if (initialized_.load() || thread_) {
    LogW(kTag, "RecorderThread already init");
    return 0;
  }
  periodic_read_ = periodic_read;
  thread_ = std::make_shared<HandlerThread>("recorder_thread");
  task_ = std::make_shared<RecorderTask>(this);
  if (thread_->Start(nullptr) != 0 || !(looper_ = thread_->GetLooper())) {
    LogE(kTag, "cannot start recorder_thread");
    thread_->RequestExit();
    thread_->Join();
    thread_.reset();
    task_.reset();
    return kRecorderErrState;
  }
  return PostAndWait(lock, MSG_RECORDER_INIT, false, "MSG_RECORDER_INIT");
}

int32_t RecorderThread::PostAndWait(std::unique_lock<std::mutex>& lock, Command command, bool clear_queue,
                                    const char* name) {
  // Sequence numbers stay positive; after a wrap the history restarts.
  next_seq_ = next_seq_ == INT32_MAX ? 1 : next_seq_ + 1;
  if (next_seq_ == 1) answers_.clear();
  const int32_t seq = next_seq_;
  EasyMessage message;
  message.what = command;
  message.param1 = seq;
  if (clear_queue) {
    // Commands still queued are superseded: their callers get an answer now.
    looper_->RemoveMessages(task_, -1, [this](EasyMessage& removed) {
      if (removed.what != MSG_RECORDER_READ && removed.param1 > 0) answers_[removed.param1] = kRecorderErrState;
    });
    cmd_cv_.notify_all();
    looper_->SendMessageAtFront(task_, message);
  } else {
    looper_->SendMessage(task_, message);
  }
  const bool answered = cmd_cv_.wait_for(lock, std::chrono::milliseconds(command_wait_ms_.load()),
                                         [&] { return answers_.count(seq) != 0; });
  if (!answered) {
    LogW(kTag, "handle %s timeout", name);
    return kRecorderErrTimeout;
  }
  const int32_t result = answers_[seq];
  answers_.erase(seq);
  answers_.erase(answers_.begin(), answers_.lower_bound(seq - kAnswerHistory));
  return result;
}

void RecorderThread::Complete(int32_t seq, int32_t result) {
  if (seq <= 0) return;
  std::lock_guard<std::mutex> lock(cmd_mutex_);
  answers_[seq] = result;
  cmd_cv_.notify_all();
}

int32_t RecorderThread::Start() {
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call start in current recorder thread");
    return kRecorderErrState;
  }
  std::unique_lock<std::mutex> lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Start but RecorderThread not init!");
    return kRecorderErrState;
  }
  failed_reads_ = 0;
  if (!manager_->GetCurrentConfig().IsValid()) {
    LogI(kTag, "current config not exists");
    return kRecorderErrState;
  }
  const int32_t result = PostAndWait(lock, MSG_RECORDER_START, false, "MSG_RECORDER_START");
  LogI(kTag, "start end");
  return result;
}

int32_t RecorderThread::Pause() {
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call pause in current recorder thread");
    return kRecorderErrState;
  }
  std::unique_lock<std::mutex> lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Pause but RecorderThread not init!");
    return kRecorderErrState;
  }
  if (!running_.load()) {
    LogW(kTag, "recorder thread not run");
    return kRecorderErrState;
  }
  return PostAndWait(lock, MSG_RECORDER_PAUSE, true, "MSG_RECORDER_PAUSE");
}

int32_t RecorderThread::Stop() {
  if (OnRecorderThread()) {
    LogW(kTag, "cannot call stop in current recorder thread");
    return kRecorderErrState;
  }
  std::unique_lock<std::mutex> lock(cmd_mutex_);
  if (!initialized_.load()) {
    LogW(kTag, "Stop but RecorderThread not init!");
    return kRecorderErrState;
  }
  if (!running_.load()) {
    LogW(kTag, "recorder thread not run");
    return kRecorderErrState;
  }
  return PostAndWait(lock, MSG_RECORDER_STOP, true, "MSG_RECORDER_STOP");
}

int32_t RecorderThread::Release() {
  if (OnRecorderThread() || !thread_) return kRecorderErrState;
  {
    std::lock_guard<std::mutex> lock(cmd_mutex_);
    if (!initialized_.load()) return kRecorderErrState;
    looper_->RemoveMessages(task_, -1, [this](EasyMessage& removed) {
      if (removed.what != MSG_RECORDER_READ && removed.param1 > 0) answers_[removed.param1] = kRecorderErrState;
    });
    cmd_cv_.notify_all();
    EasyMessage message;
    message.what = MSG_RECORDER_RELEASE;
    looper_->SendMessageAtFront(task_, message);
  }
  LogI(kTag, "wait thread exit");
  thread_->Join();
  LogI(kTag, "recorder thread exit");
  looper_.reset();
  task_.reset();
  thread_.reset();
  return 0;
}

void RecorderThread::Handle(EasyMessage& message) {
  const int32_t seq = message.param1;
  try {
    switch (message.what) {
      case MSG_RECORDER_INIT:
        LogI(kTag, "RecorderThread init");
        thread_id_ = std::this_thread::get_id();
        manager_->recorder_thread_id_ = std::this_thread::get_id();
        initialized_ = true;
        Complete(seq, 0);
        break;
      case MSG_RECORDER_START:
        Complete(seq, HandleStart());
        break;
      case MSG_RECORDER_PAUSE:
        Complete(seq, HandlePause());
        break;
      case MSG_RECORDER_STOP:
        Complete(seq, HandleStop());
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
    LogE(kTag, "recorder command %d failed: %s", message.what, e.what());
    Complete(seq, kRecorderErrState);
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
      manager_->source_.Open(config.GetOpenCode1(), config.GetMicChannels(), config.GetSampleRateCode(),
                             config.GetSampleFormat(), config.GetOpenCode0(), config.GetOpenCode2());
  if (result != 0) {
    manager_->OnStepError(0);
    LogE(kTag, "RecorderThread start failed!");
    return result;
  }
  running_ = true;
  {
    std::lock_guard<std::recursive_mutex> lock(manager_->config_mutex_);
    auto it = manager_->tracks_.find(manager_->current_id_);
    if (it != manager_->tracks_.end()) it->second->fill_offset_ = 0;
  }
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
    manager_->source_.Pause();
    if (manager_->close_on_pause_.load()) {
      manager_->CloseDump();
      result = manager_->source_.Close();
      if (result != 0) manager_->OnStepError(0);
    }
    running_ = false;
    looper_->RemoveMessages(task_, MSG_RECORDER_READ, nullptr);
  } else {
    LogW(kTag, "not run");
  }
  LogI(kTag, "RecorderThread pause done");
  return result;
}

int32_t RecorderThread::HandleStop() {
  LogI(kTag, "RecorderThread stop");
  int32_t result = manager_->source_.Stop();
  if (manager_->close_on_pause_.load()) {
    manager_->CloseDump();
    const int32_t closed = manager_->source_.Close();
    if (result == 0) result = closed;
  }
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(cmd_mutex_);
    looper_->RemoveMessages(task_, -1, [this](EasyMessage& removed) {
      if (removed.what != MSG_RECORDER_READ && removed.param1 > 0) answers_[removed.param1] = kRecorderErrState;
    });
    cmd_cv_.notify_all();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(manager_->config_mutex_);
    auto it = manager_->tracks_.find(manager_->current_id_);
    if (it != manager_->tracks_.end()) it->second->fill_offset_ = 0;
  }
  if (result != 0) manager_->OnStepError(0);
  LogI(kTag, "RecorderThread stop done");
  return result;
}

void RecorderThread::HandleRelease() {
  LogI(kTag, "RecorderThread release");
  running_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(manager_->config_mutex_);
    manager_->tracks_.clear();
    manager_->current_id_ = -1;
    const bool looper = manager_->looper_id_ >= 0;
    manager_->looper_id_ = -1;
    if (looper) manager_->source_.CloseLooper();
  }
  manager_->CloseDump();
  manager_->source_.Close();
  manager_->source_.Release();
  initialized_ = false;
  thread_->RequestExit();
  LogI(kTag, "nthread requestExit end");
}

void RecorderThread::ScheduleRead() {
  EasyMessage message;
  message.what = MSG_RECORDER_READ;
  if (interval_ms_ <= 0) {
    looper_->SendMessage(task_, message);
  } else {
    looper_->SendMessageDelayed(interval_ms_, task_, message);
  }
}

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
  std::lock_guard<std::recursive_mutex> lock(manager_->config_mutex_);
  auto it = manager_->tracks_.find(manager_->current_id_);
  if (it == manager_->tracks_.end()) {
    LogW(kTag, "current config not exists");
    return kRecorderErrState;
  }
  RecorderTrack* track = it->second.get();
  int32_t n = 0;
  if (track->IsPacketMode()) {
    // The source cannot report a packet's length: nothing is delivered.
    n = manager_->source_.Read(nullptr, 0);
    if (n <= 0) LogE(kTag, "get compressed data length failed");
    n = 0;
  } else {
    n = ReadFrame(track);
  }
  if (n <= 0) return manager_->source_.GetLastError();

  RecorderListener listener;
  if (!manager_->GetListener(&listener)) {
    LogE(kTag, "audio received listener is null");
    return kRecorderErrNoListener;
  }
  if (listener.on_audio_data != nullptr) {
    const int32_t bytes_per_sample = GetBytesPerSample(track->config_.GetFrameSampleFormat());
    if (bytes_per_sample <= 0) {
      LogE(kTag, "frame sample format %d has no sample size", track->config_.GetFrameSampleFormat());
      return kRecorderErrState;
    }
    TextUtils::CopyShorts(track->Frame(), n, track->copy_buffer_.data());
    listener.on_audio_data(listener.user_data, track->copy_buffer_.data(), n / bytes_per_sample, n);
  }
  if (++deliveries_ >= kDeliveriesPerLog) {
    LogI(kTag, "Recording 100frames");
    deliveries_ = 0;
  }
  return 0;
}

int32_t RecorderThread::ReadFrame(RecorderTrack* track) {
  if (track->copy_buffer_.empty()) {
    LogW(kTag, "audio buffer is null");
    return -1;
  }
  const int32_t frame_len = track->config_.GetFrameLen();
  uint8_t* frame = track->Frame();
  const bool guarded = track->Guarded();
  const uint32_t guard = RecorderTrack::kGuardWord;
  if (guarded) {
    std::memcpy(frame - RecorderTrack::kGuardBytes, &guard, sizeof(guard));
    std::memcpy(frame + frame_len, &guard, sizeof(guard));
  }
  const int32_t missing = frame_len - track->fill_offset_;
  const int32_t got = manager_->source_.Read(frame + track->fill_offset_, missing);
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
  static RecorderManager instance;
  return instance;
}

RecorderManager::~RecorderManager() {
  if (recorder_thread_) Release();
  CloseDump();
}

void RecorderManager::PushNewListener(const RecorderListener* listener) {
  LogD(kTag, "PushNewListener");
  if (listener == nullptr) {
    LogE(kTag, "recorder_listener is nullptr");
    return;
  }
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  listeners_.insert(listeners_.begin(), listener);
}

void RecorderManager::RemoveListener(const RecorderListener* listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

bool RecorderManager::GetListener(RecorderListener* out) const {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listeners_.empty()) return false;
  *out = *listeners_.front();
  return true;
}

bool RecorderManager::RefuseOnRecorderThread(const char* operation) const {
  if (recorder_thread_id_.load() != std::this_thread::get_id()) return false;
  LogW(kTag, "cannot call %s in current recorder thread", operation);
  return true;
}

int32_t RecorderManager::Initialize(AudioHost* engine, bool recorder_by_user, bool close_on_pause,
                                    bool callback_recording, const RecorderDebugSave& save) {
  if (RefuseOnRecorderThread("initialize")) return kRecorderErrState;
  std::lock_guard<std::mutex> lock(manager_mutex_);
  LogI(kTag, "RecorderManager Initialize");
  {
    std::lock_guard<std::mutex> listener_lock(listener_mutex_);
    if (listeners_.empty()) {
      LogE(kTag, "audio received listener is null");
      return kRecorderErrNoListener;
    }
  }
  recorder_by_user_ = recorder_by_user;
  close_on_pause_ = close_on_pause;
  callback_recording_ = callback_recording;
  const bool periodic_read = callback_recording || !recorder_by_user;
  source_.Init(engine, recorder_by_user);

  if (recorder_thread_) recorder_thread_->Release();  // a thread never released
  recorder_thread_ = std::make_shared<RecorderThread>(this);
  recorder_thread_->SetCommandWaitMs(command_wait_ms_.load());
  const int32_t result = recorder_thread_->Init(periodic_read);

  AudioConfig looper_config;
  bool open_looper = false;
  {
    std::lock_guard<std::recursive_mutex> config_lock(config_mutex_);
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

bool RecorderManager::RegisterConfig(const AudioConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  if (tracks_.count(config.GetId()) != 0) {
    LogI(kTag, "config[%s] has registered", config.GetMicName());
    return false;
  }
  tracks_[config.GetId()] = std::make_shared<RecorderTrack>(config);
  return true;
}

bool RecorderManager::SelectRecorder(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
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

bool RecorderManager::SelectLooperConfig(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  if (tracks_.count(id) == 0) {
    LogI(kTag, "config[%d] not exist", id);
    return false;
  }
  looper_id_ = id;
  return true;
}

AudioConfig RecorderManager::GetCurrentConfig() const {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  auto it = tracks_.find(current_id_);
  if (it == tracks_.end()) {
    LogI(kTag, "current config not exists");
    return AudioConfig();
  }
  return it->second->GetConfig();
}

int32_t RecorderManager::Start() {
  if (RefuseOnRecorderThread("start")) return kRecorderErrState;
  std::lock_guard<std::mutex> lock(manager_mutex_);
  LogI(kTag, "RecorderManager start");
  if (!recorder_thread_) return kRecorderErrState;
  const int32_t result = recorder_thread_->Start();
  recording_ = true;
  return result;
}

int32_t RecorderManager::Stop() {
  if (RefuseOnRecorderThread("pause")) return kRecorderErrState;
  std::lock_guard<std::mutex> lock(manager_mutex_);
  if (!recorder_thread_) return kRecorderErrState;
  const int32_t result = recorder_thread_->Pause();
  recording_ = false;
  return result;
}

int32_t RecorderManager::Release() {
  if (RefuseOnRecorderThread("release")) return kRecorderErrState;
  std::lock_guard<std::mutex> lock(manager_mutex_);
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
  // The listeners belong to an engine that is going away.
  std::lock_guard<std::mutex> listener_lock(listener_mutex_);
  listeners_.clear();
  return result;
}

void RecorderManager::SetWaits(int command_wait_ms, int source_request_wait_ms, int source_release_wait_ms) {
  command_wait_ms_ = command_wait_ms;
  source_.SetWaits(source_request_wait_ms, source_release_wait_ms);
  std::lock_guard<std::mutex> lock(manager_mutex_);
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
  if (listener.on_error != nullptr) listener.on_error(listener.user_data, code);
}

void RecorderManager::OpenDump(const RecorderDebugSave& save) {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  dump_enabled_ = save.enabled;
  if (!save.enabled) {
    LogD(kTag, "GetEnableRecorderSave false!");
    return;
  }
  const std::string dir = save.audio_save_path + "/audio";
  LogI(kTag, "audio save path=%s", dir.c_str());
  struct stat info;
  if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    LogI(kTag, "audio save path has existed.");
    orv::WarnIfOpenToOthers(dir, kTag);
  } else if (mkdir(dir.c_str(), kDumpDirMode) != 0) {
    LogE(kTag, "create audio dir failed");
  }
  if (dump_ != nullptr) std::fclose(dump_);
  dump_ = orv::OpenPrivateFile(dir + "/audio_data.pcm", "wb");
  if (dump_ != nullptr) {
    LogI(kTag, "audio save for debug is open");
  } else {
    LogE(kTag, "audio save for debug open failed!");
  }
}

void RecorderManager::CloseDump() {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  if (dump_enabled_ && dump_ != nullptr) {
    std::fclose(dump_);
    dump_ = nullptr;
  }
}

void RecorderManager::WriteDump(const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  if (!dump_enabled_ || dump_ == nullptr || length <= 0) return;
  std::fwrite(data, 1, static_cast<size_t>(length), dump_);
}

}  // namespace orv
