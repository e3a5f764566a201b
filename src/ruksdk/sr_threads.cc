// The recognizer's encode and callback threads (see sr_impl.h).
#include <algorithm>
#include <exception>
#include <vector>

#include "core/thread_safety.h"
#include "pemb/logger.h"
#include "ruksdk/sr_impl.h"

namespace ruksdk {
namespace {

constexpr const char* kEncodeTag = "RukSdk::SrImpl, Encode";
constexpr const char* kCallbackTag = "RukSdk::SrImpl, Callback";
// Values of voice_state_ within a turn: None until something counts as delivered, Delivered from
// then on, Ended once OnVoiceEnd has returned. The closing result is chosen by whether Ended was
// reached.
constexpr int kVoiceNone = 0;
constexpr int kVoiceDelivered = 1;
constexpr int kVoiceEnded = 2;
// Reasons the wait for voice ends, as logged.
constexpr int kReasonResultOnly = 61;
constexpr int kReasonEncoded = 39;
constexpr int kReasonRaw = 43;
constexpr int kReasonNone = 46;

// Writes each sample low byte first whatever the host's byte order, so `out` needs 2 * count
// bytes. The sample -2 is 0xFFFE and becomes FE FF.
void PutSamples(const short* samples, int count, unsigned char* out) {
  for (int i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<unsigned char>(v & 0xff);
    out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
}

bool IsEncoded(int type) { return type == kEncoderTypeOggOpus || type == kEncoderTypeOpu; }

}  // namespace

// The thread's last act: whoever joins it may go on.
void SrImpl::MarkFinished(WorkerEnd* end) {
  orv::MutexLock lock(end->mutex);
  // Listen leaves `calling` set when the listener throws, so it is cleared here as well.
  end->calling = false;
  end->finished = true;
  end->changed.notify_all();
}

// The lock is held only around the flag changes and not during the call, so Stop can read
// `calling` and set `abandoned` while the listener is still busy. After a false answer the caller
// may use only `end` and its own locals.
template <typename Call>
bool SrImpl::Listen(WorkerEnd& end, Call call) {
  {
    orv::MutexLock lock(end.mutex);
    end.calling = true;
    end.changed.notify_all();
  }
  call();
  orv::MutexLock lock(end.mutex);
  end.calling = false;
  return !end.abandoned;
}

int SrImpl::OnEncodedData(const unsigned char* data, int length, void* user) {
  // `user` is the recognizer that EncodeThreadMain passed to Init.
  if (data != nullptr && user != nullptr) static_cast<SrImpl*>(user)->encoded_queue_.Push(data, length);
  return length;
}

void SrImpl::EncodeSamples(const short* samples, int count) {
  const int frame = turn_.frame_size;
  int at = 0;
  // Whole frames go first, then a shorter tail. With a frame of 320, a count of 700 gives frames
  // at 0 and 320 and a tail of 60 samples (120 bytes). frame_bytes_ must hold two bytes for each
  // sample of a frame.
  for (; at + frame <= count; at += frame) {
    PutSamples(samples + at, frame, frame_bytes_.data());
    encoder_->Encode(frame_bytes_.data(), frame * 2);
  }
  if (at < count) {
    PutSamples(samples + at, count - at, frame_bytes_.data());
    encoder_->Encode(frame_bytes_.data(), (count - at) * 2);
  }
}

void SrImpl::EncodeThreadMain() {
  // The local copy keeps this turn's end state alive and the same until the thread has marked it,
  // whatever happens to the member.
  const std::shared_ptr<WorkerEnd> end = encode_end_;
  try {
    DataEncoder* encoder = encoder_.get();
    if (encoder == nullptr) {
      pemb::LogError(kEncodeTag, "check encoder pointer fail");
      encode_run_.store(kRunStopped);
      MarkFinished(end.get());
      return;
    }
    pemb::LogInfo(kEncodeTag, "encode thread started");
    encoder->Init(&SrImpl::OnEncodedData, this, turn_.sample_rate);
    std::vector<short> frame(static_cast<size_t>(turn_.frame_size));
    for (;;) {
      // Read before the run state and the queue: a block or a stop that arrives after these checks
      // changes the generation, so the wait below returns at once.
      const uint64_t seen = encode_wake_.Generation();
      const int run = encode_run_.load();
      if (run != kRunRunning && run != kRunDrain) break;  // abort: no Finish
      int32_t chunk = 0;
      int32_t offset = 0;
      // Only a full frame is encoded. Any other answer falls through to the drain check or the
      // wait.
      if (raw_queue_.ReadExact(frame.data(), turn_.frame_size, &chunk, &offset, true) == turn_.frame_size) {
        EncodeSamples(frame.data(), turn_.frame_size);
        continue;
      }
      // `run` was read before the queue, so the encoder is finished only after a read made under
      // the drain found no full frame. A drain set in between is seen on the next pass.
      if (run == kRunDrain) {
        pemb::LogInfo(kEncodeTag, "finish encoder");
        encoder->Finish();
        break;
      }
      encode_wake_.WaitFor(seen, kPollPeriod);
    }
    encoder->Uninit();
  } catch (const std::exception& e) {
    pemb::LogError(kEncodeTag, "encode thread failed: %s", e.what());
  } catch (...) {
    pemb::LogError(kEncodeTag, "encode thread failed");
  }
  // The run state is stored before MarkFinished because whoever joins may go on, and even destroy
  // the recognizer, once `finished` is set.
  encode_run_.store(kRunStopped);
  MarkFinished(end.get());
}

// Answers 0 to keep waiting. A turn that needs only results starts at once, without audio. With
// recheck and voice both set the answer stays 0, so that wait ends only through a change of run
// state.
int SrImpl::VoiceReason() {
  const Turn& t = turn_;
  if (t.recheck || !t.need_voice) return t.need_result && !t.need_voice ? kReasonResultOnly : 0;
  if (IsEncoded(t.type) && encoded_queue_.Size() > 0) return kReasonEncoded;
  if (t.type == kEncoderTypePcm && raw_queue_.Size() > 0) return kReasonRaw;
  if (t.type == kEncoderTypeNone) return kReasonNone;
  return 0;
}

int SrImpl::DeliverVoice(SrListener* listener, int run, WorkerEnd& end) {
  const Turn& t = turn_;
  if (IsEncoded(t.type)) {
    // Batches wait for `period` chunks: with 5, four queued chunks are held back until a fifth
    // arrives or a drain releases them.
    if (encoded_queue_.ChunkCount() < t.period && run != kRunDrain) return 0;
    const int32_t size = encoded_queue_.Size();
    if (size > 0) {
      std::vector<unsigned char> batch(static_cast<size_t>(size));
      int32_t chunk = 0, offset = 0;
      const int32_t n = encoded_queue_.Read(batch.data(), size, &chunk, &offset, true);
      if (n > 0) {
        // `batch` belongs to this thread, so the bytes stay valid for a listener that outstays the
        // join time-out. The dump and the voice state are members and are touched only after
        // Listen has answered true.
        if (!Listen(end, [&] { listener->OnVoiceData(batch.data(), n); })) return -1;
        callback_dump_.Write(batch.data(), n);
        voice_state_.store(kVoiceDelivered);
      }
    }
    if (encoded_queue_.Size() == 0 && run == kRunDrain) {
      pemb::LogInfo(kCallbackTag, "thread is stopping and encoded data is empty");
      return 1;
    }
    return 0;
  }
  if (t.type == kEncoderTypePcm) {
    if (raw_queue_.ChunkCount() < t.period && run != kRunDrain) return 0;
    int32_t count = raw_queue_.Size();
    // The limit is in bytes, the count in samples: with max_bytes 1000 a delivery carries at most
    // 500 samples, and a drain of 1200 goes out as 500, 500 and 200. At least one sample is taken,
    // since a limit of 0 or 1 would otherwise never empty the queue and the drain would not end.
    // The 64-bit product cannot overflow.
    if (static_cast<int64_t>(count) * 2 > t.max_bytes) count = std::max(t.max_bytes / 2, 1);
    if (count > 0) {
      std::vector<short> samples(static_cast<size_t>(count));
      int32_t chunk = 0, offset = 0;
      const int32_t n = raw_queue_.Read(samples.data(), count, &chunk, &offset, true);
      if (n > 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(n) * 2);
        PutSamples(samples.data(), n, bytes.data());
        if (!Listen(end, [&] { listener->OnVoiceData(bytes.data(), n * 2); })) return -1;
        callback_dump_.Write(bytes.data(), n * 2);
        voice_state_.store(kVoiceDelivered);
      }
    }
    if (raw_queue_.Size() == 0 && run == kRunDrain) {
      pemb::LogInfo(kCallbackTag, "thread is stopping and raw data is empty");
      return 1;
    }
    return 0;
  }
  if (t.type == kEncoderTypeNone) {
    // No bytes are delivered for this type, but marking them delivered lets the voice end and the
    // closing result follow.
    voice_state_.store(kVoiceDelivered);
    return 1;
  }
  return 0;
}

void SrImpl::CallbackThreadMain() {
  const std::shared_ptr<WorkerEnd> end = callback_end_;
  bool left = false;
  try {
    left = !RunCallbackThread(*end);
  } catch (const std::exception& e) {
    pemb::LogError(kCallbackTag, "callback thread failed: %s", e.what());
  } catch (...) {
    pemb::LogError(kCallbackTag, "callback thread failed");
  }
  if (!left) {
    // A listener call that threw may have been abandoned too.
    orv::MutexLock lock(end->mutex);
    left = end->abandoned;
  }
  if (left) {
    // Stop has moved on and the recognizer may be gone: only the shared end.
    MarkFinished(end.get());
    return;
  }
  // Members may be touched only up to MarkFinished, hence the store and the log come first.
  callback_run_.store(kRunStopped);
  pemb::LogInfo(kCallbackTag, "callback thread finished");
  MarkFinished(end.get());
}

bool SrImpl::RunCallbackThread(WorkerEnd& end) {
  {
    pemb::LogInfo(kCallbackTag, "callback thread started");
    // Loaded once, so the whole turn reports to one listener even if SetListener is called
    // meanwhile. With none set, the turn ends without any report.
    SrListener* listener = listener_.load();
    if (listener == nullptr) {
      pemb::LogError(kCallbackTag, "listener is null");
      return true;
    }
    const Turn& t = turn_;
    voice_state_.store(kVoiceNone);

    // Waiting for voice. The check runs once more after a drain stop, so
    // audio queued just before the stop still opens with a voice start.
    bool voice_found = false;
    for (;;) {
      const uint64_t seen = callback_wake_.Generation();
      const int run = callback_run_.load();
      if (run == kRunStopped) break;
      const int reason = VoiceReason();
      if (reason != 0) {
        pemb::LogInfo(kCallbackTag, "break in case %d", reason);
        voice_found = true;
        break;
      }
      // Tested after VoiceReason, which gives a drain its one last check.
      if (run != kRunRunning) break;
      callback_wake_.WaitFor(seen, kPollPeriod);
    }

    bool dump_open = false;
    // Read again because a stop may have come after voice was found; an abort then suppresses the
    // voice start.
    const int run_after_wait = callback_run_.load();
    if (voice_found && run_after_wait != kRunStopped) {
      // A copy: a thread left in a call must not hand on the recognizer's text.
      const std::string dump_path = t.input_dump_path;
      if (!Listen(end, [&] { listener->OnDebugWavPath(dump_path.c_str()); })) return false;
      if (!Listen(end, [&] { listener->OnVoiceStart(); })) return false;
      callback_dump_.Configure(t.output_debug, t.debug_path, "sr_callback");
      callback_dump_.Open(t.dump_name.c_str());
      dump_open = true;
      voice_state_.store(kVoiceNone);
    } else {
      pemb::LogInfo(kCallbackTag, "callback thread state %d", run_after_wait);
    }

    // Data phase.
    while (callback_run_.load() != kRunStopped) {
      const uint64_t seen = callback_wake_.Generation();
      const int run = callback_run_.load();
      // An empty interim result goes out on every pass, before any voice data of that pass.
      if (t.need_result && !Listen(end, [&] { listener->OnSrResult("", 1); })) return false;
      if (t.need_voice) {
        const int delivered = DeliverVoice(listener, run, end);
        if (delivered < 0) return false;
        if (delivered > 0) break;
      }
      // When voice is delivered, DeliverVoice decides the end of a drain, once its queue is empty.
      // Otherwise no queue has to be emptied and the drain ends the loop here.
      const bool delivers_voice = t.need_voice && (IsEncoded(t.type) || t.type == kEncoderTypePcm ||
                                                   t.type == kEncoderTypeNone);
      if (run == kRunDrain && !delivers_voice) {
        pemb::LogInfo(kCallbackTag, "thread is stopping and do not need voice data");
        break;
      }
      // Nothing more arrives during a drain: deliver the rest without pausing.
      if (run != kRunDrain) callback_wake_.WaitFor(seen, kPollPeriod);
    }

    // Voice end.
    const int voice = voice_state_.load();
    // Without need_voice the state never leaves None, so the voice end is reported then too. With
    // it, at least one delivery must have happened.
    if ((t.need_voice && voice == kVoiceDelivered) || (!t.need_voice && voice == kVoiceNone)) {
      pemb::LogInfo(kCallbackTag, "callback voice end");
      if (!Listen(end, [&] { listener->OnVoiceEnd(); })) return false;
      callback_dump_.Close();
      dump_open = false;
      voice_state_.store(kVoiceEnded);
    }
    // Reached with the dump open when voice started but no voice end was reported.
    if (dump_open) callback_dump_.Close();

    // The closing result.
    const bool ended = voice_state_.load() == kVoiceEnded;
    const bool aborted = callback_run_.load() == kRunStopped;
    const bool timeout = stop_mode_.load() == kSrStopTimeout;
    if (t.need_result) {
      // The order matters: a reported voice end wins over an abort or a time-out. An abort without
      // one sends nothing, a time-out sends "{}" with 0, and a plain stop sends "{}" with 2.
      if (ended) {
        pemb::LogInfo(kCallbackTag, "callback final result");
        if (!Listen(end, [&] { listener->OnSrResult("", 2); })) return false;
      } else if (aborted) {
      } else if (timeout) {
        pemb::LogInfo(kCallbackTag, "callback empty result for timeout");
        if (!Listen(end, [&] { listener->OnSrResult("{}", 0); })) return false;
      } else {
        pemb::LogInfo(kCallbackTag, "callback empty result for no vad results");
        if (!Listen(end, [&] { listener->OnSrResult("{}", 2); })) return false;
      }
    } else if (t.need_voice) {
      // Same order as above, but the result after a voice end is "{}" and not an empty text.
      if (ended) {
        pemb::LogInfo(kCallbackTag, "callback empty result for needing voice data only");
        if (!Listen(end, [&] { listener->OnSrResult("{}", 2); })) return false;
      } else if (aborted) {
      } else if (timeout) {
        pemb::LogInfo(kCallbackTag, "callback timeout result for needing voice data only");
        if (!Listen(end, [&] { listener->OnSrResult("{}", 0); })) return false;
      } else {
        pemb::LogInfo(kCallbackTag, "callback empty result for needing voice data only");
        if (!Listen(end, [&] { listener->OnSrResult("{}", 2); })) return false;
      }
    }
  }
  return true;
}

}  // namespace ruksdk
