/*
 * Moves microphone audio frame by frame from a ring buffer to the host, paired with a frame of
 * reference audio while the host is in its AEC state. AudioProcessThread owns the two rings, the
 * mutex that guards them and the worker. Its callers write into the rings, and a microphone write
 * that leaves at least one frame there posts a message to AudioProcessHandler on the worker. After
 * each frame the host accepts, the handler posts itself the next step, until less than a frame is
 * left. Init must succeed before Start is accepted; Pause keeps the worker for another Start,
 * while Release ends it.
 */
#include "audio/audio_process_handler.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/thread_safety.h"
#include "core/wave_debug.h"

namespace orv {

namespace {

constexpr char kTag[] = "AudioProcessHandler";
// The rings carry 16-bit samples.
constexpr int32_t kSampleBytes = 2;
// Each frame array holds samples-per-frame x 4 bytes.
constexpr int32_t kFrameArrayFactor = 2;

}  // namespace

// ---------------------------------------------------------------------------
// AudioProcessHandler

AudioProcessHandler::AudioProcessHandler(AudioProcessHost* host, const AudioProcessSettings& settings,
                                         RingBuffer* mic, RingBuffer* ref, orv::Mutex* ringbuf_mutex,
                                         ThreadOwner* owner)
    : host_(host), settings_(settings), mic_(mic), ref_(ref), ringbuf_mutex_(ringbuf_mutex), owner_(owner) {}

AudioProcessHandler::~AudioProcessHandler() = default;

// Runs on the worker. Commands are answered through owner_ because a caller waits in
// AudioProcessThread::Command; frame messages have no waiter and get no answer.
void AudioProcessHandler::HandleMessage(EasyMessage& message) {
  auto answer = [this, &message](int32_t result) { owner_->Answer(message, result); };
  try {
    switch (message.what) {
      case MSG_AUDIO_CMD_INIT:
        LogI(kTag, "HandleMessage[MSG_AUDIO_CMD_INIT]");
        answer(HandleInit());
        break;
      case MSG_AUDIO_PROCESS_FRAME:
      case MSG_AUDIO_PROCESS_FRAME_PRODUCED:
        ProcessFrame();
        break;
      case MSG_AUDIO_CMD_START:
        LogI(kTag, "HandleMessage[MSG_AUDIO_CMD_START]");
        // The count is 0 after a failed set-up, so a start without usable frame arrays is refused.
        if (samples_per_frame_ <= 0) {
          answer(kAudioProcessErrFrameSetup);
          break;
        }
        WavDebugRestart(message.text);
        running_ = true;
        answer(0);
        break;
      case MSG_AUDIO_CMD_STOP:
        LogI(kTag, "HandleMessage[MSG_AUDIO_CMD_STOP]");
        WavDebugStop();
        running_ = false;
        answer(0);
        break;
      case MSG_RELEASE:
        LogI(kTag, "HandleMessage[MSG_RELEASE]");
        WavDebugRelease();
        running_ = false;
        // The exit is requested before the answer, so it is already under way when the waiting
        // caller wakes.
        owner_->RequestExit();
        answer(0);
        break;
      default:
        LogW(kTag, "occur unknown msg[%d]", message.what);
        break;
    }
  } catch (const std::exception& e) {
    LogE(kTag, "audio process message %d failed: %s", message.what, e.what());
    // A step that threw does not post another, and clearing the flag makes frame messages already
    // queued do nothing until the next start.
    running_ = false;
    if (message.what != MSG_AUDIO_PROCESS_FRAME && message.what != MSG_AUDIO_PROCESS_FRAME_PRODUCED) {
      answer(kAudioProcessErrFrameSetup);
    }
  }
}

// Derives the frame's size from the recorder's configuration and allocates the arrays. With
// frame_len 640, 2 bytes per sample and 16000 Hz, a frame lasts 640 * 1000 / 2 / 16000 = 20 ms and
// holds 320 samples. With 32 bytes at 48000 Hz the duration comes to 0 ms, and the set-up is
// refused.
int32_t AudioProcessHandler::HandleInit() {
  const AudioConfig config = host_->GetRecorderConfig();
  const int32_t bytes_per_sample = GetBytesPerSample(config.GetFrameSampleFormat());
  const int32_t frame_len = config.GetFrameLen();
  LogI(kTag, "frame_len %d frame_size %d", frame_len, bytes_per_sample);
  running_ = false;
  const int32_t rate = config.GetSampleRate();
  // The frame duration in ms must be at least 1, or alignment divides by 0.
  const bool usable = bytes_per_sample == kSampleBytes && frame_len > 0 && frame_len % kSampleBytes == 0 &&
                      rate > 0 && static_cast<int64_t>(frame_len) * 1000 / bytes_per_sample / rate > 0;
  if (!usable) {
    LogE(kTag, "frame set-up not usable: frame_len %d, bytes per sample %d, rate %d", frame_len, bytes_per_sample,
         rate);
    samples_per_frame_ = 0;
    return kAudioProcessErrFrameSetup;
  }
  bytes_per_sample_ = bytes_per_sample;
  frame_len_ = frame_len;
  sample_rate_ = rate;
  samples_per_frame_ = frame_len / bytes_per_sample;
  LogI(kTag, "init buffers frame_count %d", samples_per_frame_);
  const size_t samples = static_cast<size_t>(samples_per_frame_) * kFrameArrayFactor;
  mic_frame_.assign(samples, 0);
  ref_frame_.assign(samples, 0);
  aec_frame_.assign(samples, 0);
  WavDebugInit();
  return 0;
}

// Continues the chain of steps through the queue instead of a loop, so commands get their turn
// between two frames. A delay of 0 or less posts at once.
void AudioProcessHandler::PostNextStep(int delay_ms) {
  EasyMessage message;
  message.what = MSG_AUDIO_PROCESS_FRAME;
  if (delay_ms > 0) {
    owner_->PostDelayed(delay_ms, message);
  } else {
    owner_->Post(message);
  }
}

// One step handles at most one frame. The rings are inspected and read under the lock, which is
// dropped before the frame goes to the host, so producers can write while the host works on it.
void AudioProcessHandler::ProcessFrame() {
  if (!running_) {
    LogI(kTag, "audio process stopped, skip");
    return;
  }
  // Every return below releases the ring lock.
  orv::UniqueLock ring_lock(*ringbuf_mutex_);
  // The chain of steps ends here without a new message; the next microphone write that leaves a
  // full frame in the ring starts it again.
  if (mic_->GetFilledSize() < frame_len_) return;

  if (!host_->IsAecState()) {
    if (!ReadMicFrame()) return;
    ring_lock.unlock();
    PushMicFrame();
    return;
  }

  if (!host_->IsAecAligned()) {
    const int32_t result = AlignMicRefData();
    // On kAligned the alignment has already read both frames into the arrays, so nothing more is
    // taken from the rings.
    if (result == kAligned) {
      ring_lock.unlock();
      HandOnAlignedPair();
      return;
    }
    // This microphone frame has no reference counterpart and goes out alone. The next step aligns
    // again, with the microphone's read position moved on.
    if (result == kAlignMicBehind) {
      if (!ReadMicFrame()) return;
      ring_lock.unlock();
      PushMicFrame();
      return;
    }
    // No pair could be formed and no next step is posted, so another attempt waits for the next
    // microphone write. If the reference has ended, more waiting cannot help and the AEC state is
    // left.
    if (host_->IsRefDataEnd()) host_->ExitAecState();
    LogI(kTag, "align not success");
    return;
  }

  if (ref_->GetFilledSize() >= frame_len_) {
    if (!ReadFramePair()) {
      LogI(kTag, "should not come here");
      return;
    }
    ring_lock.unlock();
    HandOnAlignedPair();
    return;
  }
  // Less than one reference frame is left and no more will come, so the remainder stays unused and
  // the microphone frame goes out alone.
  if (host_->IsRefDataEnd()) {
    LogI(kTag, "ref data end, exit aec state.");
    host_->ExitAecState();
    if (!ReadMicFrame()) return;
    ring_lock.unlock();
    PushMicFrame();
    return;
  }
  // wait_ms_ adds a fixed step for each retry and does not measure time; the real pause is
  // ref_wait_delay_ms. The microphone frame stays in its ring meanwhile, so it can still be paired
  // when the reference catches up.
  if (wait_ms_ <= kRefWaitLimitMs) {
    // Look again shortly; the handler thread stays free for commands.
    wait_ms_ += kRefWaitStepMs;
    ring_lock.unlock();
    PostNextStep(settings_.ref_wait_delay_ms);
    return;
  }
  LogI(kTag, "ref data maybe under run.");
  host_->ExitAecState();
  if (!ReadMicFrame()) return;
  ring_lock.unlock();
  PushMicFrame();
}

// The caller must hold the ring lock. A read of 0 ends the step with nothing handed on.
bool AudioProcessHandler::ReadMicFrame() {
  if (mic_->ReadShort(mic_frame_.data(), samples_per_frame_) == 0) {
    LogI(kTag, "no more mic data");
    return false;
  }
  return true;
}

// Call without the ring lock, after ReadMicFrame has filled mic_frame_. If the host refuses the
// frame, that frame is dropped and the chain stops until the next microphone write.
void AudioProcessHandler::PushMicFrame() {
  if (UpdateAudioData() != 0) {
    LogE(kTag, "PushMicToCei failed");
    return;
  }
  PostNextStep();
}

// Needs the ring lock. Both fill levels are checked before either ring is read: taking a frame
// from one ring alone would shift the two streams against each other and undo the alignment.
bool AudioProcessHandler::ReadFramePair() {
  const bool ref_ok = ref_->GetFilledSize() >= frame_len_;
  const bool mic_ok = mic_->GetFilledSize() >= frame_len_;
  if (!ref_ok) LogW(kTag, "ref buffer no more data");
  if (!mic_ok) LogW(kTag, "mic buffer no more data");
  if (!ref_ok || !mic_ok) return false;
  if (mic_->ReadShort(mic_frame_.data(), samples_per_frame_) == 0) {
    LogW(kTag, "mic buffer no more data, never happen");
    return false;
  }
  if (ref_->ReadShort(ref_frame_.data(), samples_per_frame_) == 0) {
    LogW(kTag, "ref buffer no more data, never happen");
    return false;
  }
  ref_samples_read_ += samples_per_frame_;
  return true;
}

// Compares the two read positions, taken as milliseconds, and brings the rings to the same moment.
// On kAligned both frame arrays are filled and the host is marked aligned; the other results leave
// the host unaligned. Runs under the ring lock, as it reads and discards.
int32_t AudioProcessHandler::AlignMicRefData() {
  const int64_t mic_ts = mic_->GetReadPosition();
  const int64_t ref_ts = ref_->GetReadPosition();
  const int32_t mic_filled = mic_->GetFilledSize();
  const int32_t ref_filled = ref_->GetFilledSize();
  if (mic_filled < frame_len_) {
    LogE(kTag, "mic no data in AlignMicRefData, should never happen");
    return kAlignNoData;
  }
  if (ref_filled < frame_len_) {
    LogE(kTag, "ref no data in AlignMicRefData, should never happen");
    // A reference ring holding less than one frame ends the AEC state at once, without a wait like
    // the one ProcessFrame grants after alignment.
    host_->ExitAecState();
    return kAlignNoData;
  }
  LogI(kTag, "align mic ref");
  ref_samples_read_ = 0;
  const int32_t rate = sample_rate_;
  const int32_t bps = bytes_per_sample_;
  const int32_t step = (frame_len_ * 1000 / bps) / rate;  // frame duration in ms; > 0 since Init
  LogI(kTag, "rate %d, frame_size %d, frame_len %d", rate, bps, frame_len_);
  LogI(kTag, "mic_ts %ld ref_ts %ld mic_filled %d ref_filled %d", static_cast<long>(mic_ts),
       static_cast<long>(ref_ts), mic_filled, ref_filled);
  const int32_t distance = static_cast<int32_t>(mic_ts - ref_ts);
  // With a 20 ms step, a distance of 50 gives 40, -30 gives -20, and 15 or -15 gives 0. An offset
  // shorter than one frame is therefore accepted as aligned.
  const int32_t d_t = (distance / step) * step;  // whole frames, truncated toward zero

  // The reference is older than the microphone audio, so its surplus is thrown away. For d_t 40 at
  // 16000 Hz and 2 bytes per sample, d_len is 2 * 16000 * 40 / 1000 = 1280 bytes.
  if (d_t > 0) {
    const int64_t d_len = static_cast<int64_t>(bps) * rate * d_t / 1000;
    LogV(kTag, "mic_ts > ref_ts, d_t %d, d_len %ld, ref_filled %d mic_filled %d", d_t, static_cast<long>(d_len),
         ref_filled, mic_filled);
    // More than one frame must remain after the discard. With 640-byte frames and d_len 1280, a
    // fill of 1920 leaves exactly 640 and is still skipped. Nothing has been consumed yet, so a
    // later step can retry with more reference data.
    if (ref_filled - d_len <= frame_len_) {
      LogI(kTag, "oops... ref data blocked ? ");
      // While alignment is skipped the microphone audio piles up; past this backlog the AEC state
      // is given up so that frames flow again.
      if (mic_filled > kMaxBlockedFrames * frame_len_) {
        LogE(kTag, "too long time align fail, exit aec");
        host_->ExitAecState();
        return kAlignGiveUp;
      }
      LogI(kTag, "ref data not enough for one frame after align, skip");
      return kAlignSkip;
    }
    if (ref_->Discard(static_cast<int32_t>(d_len)) == 0) {
      LogE(kTag, "never come here, discard ref should not fail");
      return kAlignNeverHappen;
    }
    if (!ReadFramePair()) return kAlignNeverHappen;
    host_->SetAecAligned(true);
    return kAligned;
  }
  if (d_t == 0) {
    LogI(kTag, "no need to align");
    if (!ReadFramePair()) return kAlignNeverHappen;
    host_->SetAecAligned(true);
    return kAligned;
  }
  const int64_t d_len = static_cast<int64_t>(bps) * rate * (-static_cast<int64_t>(d_t)) / 1000;
  LogV(kTag, "mic_ts < ref_ts, d_t %d, d_len %ld, ref_filled %d mic_filled %d", -d_t, static_cast<long>(d_len),
       ref_filled, mic_filled);
  // d_t is a negative multiple of the step here, so with a frame of whole milliseconds d_len is at
  // least one frame and this branch is taken. A shorter d_len arises only when the duration was
  // rounded down: 512 bytes at 11025 Hz last 23.2 ms, the step is 23, and a d_t of -23 gives 507
  // bytes.
  if (d_len >= frame_len_) {
    LogI(kTag, "mic data before ref data, just process mic data first.");
    return kAlignMicBehind;
  }
  if (d_len + ref_filled < frame_len_) {
    LogI(kTag, "not d_len + ref_filled >= frame_len, skip");
    return kAlignSkip;
  }
  // The reference starts d_len bytes into its frame, behind silence.
  std::fill(ref_frame_.begin(), ref_frame_.end(), 0);
  // In that example 507 / 2 gives 253 samples of silence, and the remaining 256 - 253 = 3 samples
  // come from the reference ring.
  const int32_t lead_samples = static_cast<int32_t>(d_len / bps);
  const int32_t ref_count = samples_per_frame_ - lead_samples;
  if (ref_->ReadShort(ref_frame_.data() + lead_samples, ref_count) == 0) {
    LogW(kTag, "d_len + ref_filled >= frame_len, ref buffer no more data, never happen");
    return kAlignNeverHappen;
  }
  // Counts samples really read from the ring, without the silence in front.
  ref_samples_read_ += ref_count;
  LogV(kTag, "d_len + ref_filled >= frame_len read ref data %d total %ld", ref_count,
       static_cast<long>(ref_samples_read_));
  if (mic_->ReadShort(mic_frame_.data(), samples_per_frame_) == 0) {
    LogW(kTag, "d_len + ref_filled >= frame_len, mic  buffer no more data, never happen");
    return kAlignNeverHappen;
  }
  LogI(kTag, "d_len + ref_filled >= frame_len read mic data %d", samples_per_frame_);
  host_->SetAecAligned(true);
  return kAligned;
}

// The dump is written before the muting, so it keeps the real microphone audio. While ASR has not
// started the host still receives frames, filled with zeros, and the chain of steps keeps running.
int32_t AudioProcessHandler::UpdateAudioData() {
  if (settings_.save_waves && mic_wav_) mic_wav_->Write(mic_frame_.data(), frame_len_);
  if (!host_->IsAsrStarted()) std::fill(mic_frame_.begin(), mic_frame_.begin() + samples_per_frame_, 0);
  const int32_t result = host_->UpdateAudioData(mic_frame_.data(), samples_per_frame_);
  if (result != 0) LogI(kTag, "UpdateAudioData err %d", result);
  return result;
}

// Mutes like UpdateAudioData, but on aec_frame_, whose dump RecordAlignedPair has already written
// with the audio intact.
int32_t AudioProcessHandler::PushAecFrame() {
  if (!host_->IsAsrStarted()) std::fill(aec_frame_.begin(), aec_frame_.begin() + samples_per_frame_, 0);
  const int32_t result = host_->UpdateAudioData(aec_frame_.data(), samples_per_frame_);
  if (result != 0) LogI(kTag, "UpdateAudioData err %d", result);
  return result;
}

// An aligned microphone/reference pair goes to the dumps and the local engine;
// the next step follows when the engine took it.
void AudioProcessHandler::HandOnAlignedPair() {
  // Must come before the push, since it fills the aec_frame_ that PushAecFrame hands to the host.
  RecordAlignedPair();
  const int32_t pushed = PushAecFrame();
  if (pushed != 0) {
    LogI(kTag, "PushAecAudioToCei fail ret %d", pushed);
    return;
  }
  PostNextStep();
}

void AudioProcessHandler::RecordAlignedPair() {
  // A complete pair shows that the reference is flowing, so the allowance for waiting on it starts
  // afresh.
  wait_ms_ = 0;
  // No echo canceller: the aligned microphone frame is passed on.
  std::copy(mic_frame_.begin(), mic_frame_.begin() + samples_per_frame_, aec_frame_.begin());
  if (!settings_.save_waves) return;
  if (aligned_wav_) {
    // Microphone and reference samples alternate as two channels. A frame of 320 samples gives 640
    // values, which is 1280 bytes or twice frame_len_.
    std::vector<int16_t> interleaved(static_cast<size_t>(samples_per_frame_) * 2);
    for (int32_t i = 0; i < samples_per_frame_; ++i) {
      interleaved[2 * i] = mic_frame_[i];
      interleaved[2 * i + 1] = ref_frame_[i];
    }
    aligned_wav_->Write(interleaved.data(), frame_len_ * 2);
  }
  if (aec_wav_) aec_wav_->Write(aec_frame_.data(), frame_len_);
}

// Creates the dump writers only when both logging and wave saving are on, and the two AEC ones
// only with a reference. Writers not created stay null, which the other dump code checks for.
void AudioProcessHandler::WavDebugInit() {
  LogI(kTag, "WavDebugInit enable_orvsdk_log %d enable_save_wav %d", settings_.log_enabled ? 1 : 0,
       settings_.save_waves ? 1 : 0);
  if (!settings_.log_enabled || !settings_.save_waves) return;
  const AudioConfig config = host_->GetRecorderConfig();
  const int rate = config.GetSampleRate();
  const int bits = config.GetBitsPerSample();
  const int channels = config.GetMicChannels();
  LogI(kTag, "WavDebugInit with rate %d, sample_bits %d channel %d", rate, bits, channels);
  mic_wav_ = std::make_unique<WaveDebug>(rate, bits, channels);
  mic_wav_->Init(true, settings_.save_path, "cei_in_from_mic");
  if (settings_.use_reference) {
    aligned_wav_ = std::make_unique<WaveDebug>(rate, bits, channels * 2);
    aligned_wav_->Init(true, settings_.save_path, "aec_in_aligned");
    aec_wav_ = std::make_unique<WaveDebug>(rate, bits, channels);
    aec_wav_->Init(true, settings_.save_path, "cei_in_from_aec");
  }
}

void AudioProcessHandler::WavDebugRestart(const std::string& name) {
  LogI(kTag, "WavDebugRestart enable_orvsdk_log %d enable_save_wav %d", settings_.log_enabled ? 1 : 0,
       settings_.save_waves ? 1 : 0);
  if (!settings_.log_enabled || !settings_.save_waves) return;
  for (auto* wav : {mic_wav_.get(), aligned_wav_.get(), aec_wav_.get()}) {
    if (wav != nullptr) wav->Start(name.c_str());
  }
}

// The writers are stopped but kept, so the next start command can start them again under a new
// name.
void AudioProcessHandler::WavDebugStop() {
  LogI(kTag, "WavDebugStop");
  for (auto* wav : {mic_wav_.get(), aligned_wav_.get(), aec_wav_.get()}) {
    if (wav != nullptr) wav->Stop();
  }
}

void AudioProcessHandler::WavDebugRelease() {
  LogI(kTag, "WavDebugRelease");
  mic_wav_.reset();
  aligned_wav_.reset();
  aec_wav_.reset();
}

// ---------------------------------------------------------------------------
// AudioProcessThread

AudioProcessThread::AudioProcessThread(AudioProcessHost* host, const AudioProcessSettings& settings)
    : host_(host), settings_(settings), owner_("audio_process_thread", nullptr) {}

// The worker uses raw pointers to the rings, the mutex and owner_, so it has to be ended before
// these members are destroyed.
AudioProcessThread::~AudioProcessThread() { Release(); }

// Blocks the caller until the handler answers or command_wait_ms_ runs out, and returns the
// handler's result.
int32_t AudioProcessThread::Command(int32_t what, const std::string& text, const char* timeout_log) {
  EasyMessage message;
  message.what = what;
  message.text = text;
  // The handler never answers the time-out code itself; a thread that has
  // gone is reported the same way.
  const int32_t result =
      owner_.PostAndWait(std::move(message), command_wait_ms_.load(), {kAudioProcessErrTimeout, kAudioProcessErrTimeout});
  if (result == kAudioProcessErrTimeout) LogW(kTag, "%s", timeout_log);
  return result;
}

// Does nothing when the worker already runs, so a changed configuration takes effect only after a
// Release. The rings are set up first, then the thread starts, and the handler's own set-up is
// awaited because it can reject the frame format.
int32_t AudioProcessThread::Init() {
  LogI(kTag, "InitAudioProcess");
  if (owner_.IsRunning()) return 0;
  int32_t result;
  {
    // No producer writes before the set-up below has given the frame.
    orv::MutexLock lock(ringbuf_mutex_);
    result = mic_ringbuf_.Init(settings_.mic_ringbuf_size);
    if (result != 0) {
      LogE(kTag, "init mic ringbuffer failed");
      return result;
    }
    if (settings_.use_reference) {
      result = ref_ringbuf_.Init(settings_.ref_ringbuf_size);
      if (result != 0) {
        LogE(kTag, "init ref ringbuffer failed");
        return result;
      }
    }
  }
  auto handler =
      std::make_shared<AudioProcessHandler>(host_, settings_, &mic_ringbuf_, &ref_ringbuf_, &ringbuf_mutex_, &owner_);
  if (owner_.Start(std::move(handler)) != ThreadOwner::kStartOk) {
    LogE(kTag, "cannot start audio_process_thread");
    return kOrvErrThreadCreate;
  }
  result = Command(AudioProcessHandler::MSG_AUDIO_CMD_INIT, "", "init audio process timeout");
  if (result != 0) {
    // Nothing of a failed set-up keeps running.
    Release();
    return result;
  }
  // Set last: PushMicData drops its data while this is 0, so no microphone audio enters the ring
  // before the handler has its arrays.
  frame_len_ = host_->GetRecorderConfig().GetFrameLen();
  return 0;
}

int32_t AudioProcessThread::Start(const std::string& name) {
  if (!owner_.IsRunning()) return kAudioProcessErrFrameSetup;
  // The engine's start keeps the release text for its time-out.
  return Command(AudioProcessHandler::MSG_AUDIO_CMD_START, name, "release audio process timeout");
}

// Empties the rings before the stop command is queued, so a step that still runs in between finds
// no full frame unless a producer has written again. The thread and the frame set-up survive, and
// Start can follow without Init.
int32_t AudioProcessThread::Pause() {
  if (!owner_.IsRunning()) return 0;
  {
    orv::MutexLock lock(ringbuf_mutex_);
    if (settings_.use_reference) ref_ringbuf_.Reset();
    mic_ringbuf_.Reset();
  }
  owner_.Remove(-1);
  return Command(AudioProcessHandler::MSG_AUDIO_CMD_STOP, "", "pause audio process timeout");
}

// The command's result is ignored: the thread is stopped even if the handler did not answer in
// time. Calling it again, or without a running worker, is harmless and returns 0.
int32_t AudioProcessThread::Release() {
  if (!owner_.IsRunning()) return 0;
  LogI(kTag, "ReleaseAudioProcess");
  Command(AudioProcessHandler::MSG_RELEASE, "", "release audio process timeout");
  LogI(kTag, "wait audio_process_thread thread exit");
  owner_.Stop();
  LogI(kTag, "audio_process_thread exit");
  // Back to 0, so microphone data is dropped until another Init has succeeded.
  frame_len_ = 0;
  return 0;
}

// Returns what the ring's write reports, or 0 when the set-up is not complete or the worker is not
// running.
int32_t AudioProcessThread::PushMicData(const uint8_t* data, int32_t bytes) {
  if (frame_len_.load() <= 0 || !owner_.IsRunning()) return 0;
  int32_t written = 0;
  bool frame_ready = false;
  {
    orv::MutexLock lock(ringbuf_mutex_);
    written = mic_ringbuf_.Write(data, bytes);
    // True for every write that leaves a frame or more, not just the one that completes it.
    // Surplus messages do no harm, since a step that finds less than a frame returns at once.
    frame_ready = mic_ringbuf_.GetFilledSize() >= frame_len_.load();
  }
  // Also when the ring was full: the step drains it.
  if (frame_ready) {
    EasyMessage message;
    message.what = AudioProcessHandler::MSG_AUDIO_PROCESS_FRAME_PRODUCED;
    owner_.Post(message);
  }
  return written;
}

// Posts no message: microphone data alone drives the steps, and they look into the reference ring
// when they need it.
int32_t AudioProcessThread::PushRefData(const uint8_t* data, int32_t bytes) {
  if (!settings_.use_reference || !owner_.IsRunning()) return 0;
  orv::MutexLock lock(ringbuf_mutex_);
  return ref_ringbuf_.Write(data, bytes);
}

}  // namespace orv
