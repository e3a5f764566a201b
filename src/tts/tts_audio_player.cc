/*
 * Turns synthesizer events into application callbacks. Start arms the player for one task,
 * Distribute either stores audio or passes the event to Play, and Play shapes the block, measures
 * its volume and calls the listener. Atomic flags tie the threads together: Cancel raises its flag
 * without taking the shaping lock, and Play tests that flag at several points. Where locks nest,
 * play_mutex_ is taken first, then the audio buffer or worker mutex.
 */
#include "tts/tts_audio_player.h"

#include <cmath>

#include "core/log.h"
#include "core/thread_safety.h"
#include "tts/tts_params.h"

namespace {
const char kTag[] = "TtsAudioPlayer";
// Keeps log10 finite for silence.
constexpr double kEnergyFloor = 0.000001;
}  // namespace

// Needs a full window, since it indexes up to kVolumeWindow; Feed calls it exactly then. A hundred
// samples of 1000 sum to 1e8 and give 80, while silence gives -60, which becomes 0. The largest
// square, 32768 x 32768 = 1073741824, still fits int32_t.
int TtsVolumeMeter::Level() const {
  double energy = kEnergyFloor;
  for (size_t i = kVolumeWindow - kVolumeTail; i < kVolumeWindow; ++i) {
    int32_t s = samples_[i];
    energy += static_cast<double>(s * s);
  }
  double level = 10 * std::log10(energy);
  return level > 0 ? static_cast<int>(level) : 0;
}

TtsAudioPlayer::TtsAudioPlayer(int64_t handle, CorvTts::TextToSpeechListener* listener, int sample_rate)
    : handle_(handle), listener_(listener), sample_rate_(sample_rate) {}

TtsAudioPlayer::~TtsAudioPlayer() { JoinWorker(); }

bool TtsAudioPlayer::Init(int smart_engine) {
  auto h = static_cast<long long>(handle_);
  LogI(kTag, "(%lld)init AudioPlayer ...", h);
  LogW(kTag, "skip audiomanager(%lld)", h);
  orv::MutexLock lock(play_mutex_);
  if (smart_engine <= 0) {
    {
      orv::MutexLock buffer_lock(audio_buffer_mutex_);
      audio_buffer_ = std::make_unique<std::vector<char>>();
      audio_buffer_->reserve(static_cast<size_t>(sample_rate_ > 0 ? sample_rate_ : 0) * kBufferSeconds);
    }
    LogI(kTag, "(%lld)new audio buffer successful", h);
    volume_ = std::make_unique<TtsVolumeMeter>();
  } else if (smart_engine == 1) {
    LogI(kTag, "(%lld)smart; skip new audio buffer", h);
    volume_ = std::make_unique<TtsVolumeMeter>();
  } else {
    LogI(kTag, "(%lld)smart; skip new audio buffer", h);
    LogI(kTag, "(%lld)smart; skip new volume buffer", h);
    volume_.reset();
  }
  idle_ = true;
  LogI(kTag, "(%lld)init AudioPlayer done", h);
  return true;
}

bool TtsAudioPlayer::Start(const std::atomic<int>* data_source, const TtsParams* params) {
  auto h = static_cast<long long>(handle_);
  // Tested before the lock, so a busy player refuses without waiting for a block being shaped.
  if (!idle_.load()) return false;
  orv::MutexLock lock(play_mutex_);
  data_source_ = data_source;
  {
    orv::MutexLock buffer_lock(audio_buffer_mutex_);
    if (audio_buffer_) {
      LogI(kTag, "(%lld)reset buffer", h);
      audio_buffer_->clear();
    }
  }
  if (worker_.joinable()) {
    LogI(kTag, "(%lld)reset audio_thread", h);
    JoinWorker();
  }
  // Null parameters leave the raw, pcm and sound settings of the previous task in force.
  if (params != nullptr) {
    raw_ = params->callback_raw_data;
    TtsSoundParams sound = TtsSoundParams::FromParams(*params);
    pcm_ = sound.format == "pcm";
    sound_.SetParams(sound);
  } else {
    LogI(kTag, "(%lld)params:nullptr", h);
  }
  idle_ = false;
  // Must be cleared for each task, or Play would drop every block after an earlier Cancel.
  cancelled_ = false;
  completed_ = false;
  state_id_ = 2;
  last_event_ = 0;
  LogI(kTag, "(%lld)audio player Start done", h);
  return true;
}

bool TtsAudioPlayer::Distribute(bool buffered, int event, const char* task_id, const char* info, int info_len,
                                const char* audio, int audio_len) {
  if (!buffered) {
    Play(event, task_id, info, info_len, audio, audio_len);
    return true;
  }
  if (event == kTtsPlayData && audio != nullptr && audio_len > 0) {
    orv::MutexLock lock(audio_buffer_mutex_);
    if (audio_buffer_) {
      std::vector<char>& buffer = *audio_buffer_;
      // Holds the total size needed, not the shortfall. At rate 16000 the step is 160000: with
      // 150000 of 160000 bytes used, adding 20000 makes 170000, need is 10001, and the larger step
      // raises the capacity to 320000.
      size_t missing = buffer.size() + static_cast<size_t>(audio_len);
      if (missing > buffer.capacity()) {
        size_t step = static_cast<size_t>(sample_rate_ > 0 ? sample_rate_ : 0) * kBufferSeconds;
        size_t need = missing - buffer.capacity() + 1;
        buffer.reserve(buffer.capacity() + (step > need ? step : need));
      }
      buffer.insert(buffer.end(), audio, audio + audio_len);
    }
  }
  return true;
}

void TtsAudioPlayer::Play(int event, const char* task_id, const char* info, int info_len, const char* audio,
                          int audio_len) {
  const bool ends = event == kTtsPlayCompleted || event == kTtsPlayFailed;
  // The block is shaped under the lock and handed on after it: the
  // application's callbacks run with no lock of ours held.
  std::vector<char> shaped;
  std::vector<int> levels;
  const char* out = nullptr;
  int out_length = 0;
  {
    orv::MutexLock lock(play_mutex_);
    if (cancelled_.load()) {
      LogI(kTag, "already cancelled");
      return;
    }
    // An end event carries no new audio through the effects; it fetches what they still hold, so
    // the tail goes out with the final callback.
    if (ends) {
      out = sound_.Drain(&out_length);
    } else {
      int source = data_source_ != nullptr ? data_source_->load() : kTtsDataSourceCloud;
      out = sound_.Process(source, audio, audio_len, &out_length);
    }
    // Replaces the shaped result with the caller's own bytes, which need no copy because they are
    // used only during this call.
    if (raw_) {
      out = audio;
      out_length = audio != nullptr && audio_len > 0 ? audio_len : 0;
    } else if (out != nullptr && out_length > 0) {
      shaped.assign(out, out + out_length);
      out = shaped.data();
    }
    if (out == nullptr) out_length = 0;
    // Levels only mean something for 16-bit samples.
    if (listener_ != nullptr && volume_ && pcm_ && out_length > 0) {
      // Levels are only collected here and reported after unlocking. One block may yield none or
      // several: samples short of a full window stay in the meter for the next block.
      volume_->Feed(out, static_cast<size_t>(out_length), [&levels](int level) { levels.push_back(level); });
    }
  }
  const bool has_info = info != nullptr && info_len > 0;
  // The flag is read again because Cancel can arrive while the block is being shaped. A block with
  // neither text nor audio makes no callback.
  if (listener_ != nullptr && !cancelled_.load() && (has_info || out_length > 0)) {
    LogV(kTag, "callback data ...");
    listener_->OnData(handle_, info, has_info ? info_len : 0, out, out_length, task_id);
    for (int level : levels) {
      // OnData or an earlier OnVolume may have led to a cancel, which stops the remaining levels.
      if (cancelled_.load()) break;
      listener_->OnVolume(handle_, level, 0);
    }
  }
  // Set after the callbacks, so Start keeps failing until the last block is delivered. Failure
  // also counts as completed here.
  if (ends) {
    completed_ = true;
    idle_ = true;
  }
  last_event_ = event;
}

// The mutex keeps the joinable test and the join together, so two threads cannot both join.
void TtsAudioPlayer::JoinWorker() {
  orv::MutexLock lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

void TtsAudioPlayer::Join() {
  auto h = static_cast<long long>(handle_);
  LogI(kTag, "(%lld)join ...", h);
  JoinWorker();
  LogI(kTag, "(%lld)join done", h);
}

void TtsAudioPlayer::Reset() { idle_ = true; }

bool TtsAudioPlayer::Cancel() {
  auto h = static_cast<long long>(handle_);
  LogI(kTag, "(%lld)audio player cancel ...", h);
  // Raised first, so a block still being shaped is not delivered. Cancel does not wait for a
  // callback already running.
  cancelled_ = true;
  worker_cv_.notify_all();
  JoinWorker();
  idle_ = true;
  last_event_ = 1;
  LogI(kTag, "(%lld)audio player Cancel done", h);
  return true;
}

bool TtsAudioPlayer::Release() {
  Cancel();
  // Waits for any shaping under way before the meter goes; later blocks then produce no levels
  // until Init makes a new one.
  orv::MutexLock lock(play_mutex_);
  volume_.reset();
  return true;
}

void TtsAudioPlayer::SetStateId(int state_id) {
  LogI(kTag, "(%lld)stateid=%d", static_cast<long long>(handle_), state_id);
  state_id_ = state_id;
}
