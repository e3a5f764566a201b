// The speech engine's audio input (the recorder's callbacks), the one-time
// grammar compilation and the wake-word commands of "asr_thread".
#include <atomic>
#include <string>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/thread_safety.h"
#include "engine/asr_engine.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {

// Takes what the recorder delivers to the local engine or the voice-data path, with the engine
// itself travelling as the callbacks' user pointer. The asr_start switch chooses between real
// audio and silence of equal length; ResumeAsr turns it on and adds the silent time counted here
// to the front time-out. The wake-word and recorder-selection calls instead post a command and
// wait a limited time for its answer.
constexpr const char* kHandlerTag = "AsrEngineHandler";

}  // namespace

// --- recorder callbacks ------------------------------------------------------

void AsrEngine::OnRecorderFrame(void* user, const int16_t* samples, int32_t sample_count, int32_t byte_count) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  if (samples == nullptr || sample_count < 1 || byte_count < 1) {
    LogE(kHandlerTag, "frame illegal with %d, len is %d", sample_count, byte_count);
    return;
  }
  auto* engine = static_cast<AsrEngine*>(user);
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  if (engine->switches_.asr_start.load()) {
    // With update_audio_to_cei off the local engine gets nothing, but the frame can still reach
    // the application below.
    if (engine->switches_.update_audio_to_cei.load()) cei.UpdateAudioData(samples, sample_count);
  } else {
    LogI(kHandlerTag, "on hint state, send zero to cei");
    // The zero buffer is used without a lock, so this must stay on the recorder thread. It only
    // grows here: after a frame of 320 samples, one of 160 sends the first 160 zeros without
    // allocating.
    engine->on_recorder_thread_.Assert();
    std::vector<int16_t>& zeros = engine->zero_samples_;
    if (zeros.size() < static_cast<size_t>(sample_count)) zeros.assign(static_cast<size_t>(sample_count), 0);
    cei.UpdateAudioData(zeros.data(), sample_count);
    const int32_t rate = engine->switches_.recorder_rate.load();
    if (rate > 0) {
      // Widened to 64 bits first, as a count above 2,147,483 times 1000 would overflow 32. At a
      // rate of 16000, 320 samples add 20 ms; the division drops any fraction.
      engine->switches_.hint_duration.fetch_add(static_cast<int32_t>(static_cast<int64_t>(sample_count) * 1000 / rate));
    }
  }
  if (engine->switches_.enable_recorder_to_user.load() && engine->event_callback_ != nullptr) {
    // The application gets the recorder's own samples even while the local engine is fed zeros.
    engine->event_callback_->SendRecorderData(samples, static_cast<size_t>(sample_count),
                                              engine->switches_.package_bytes.load());
  }
}

void AsrEngine::OnRecorderPacket(void* user, const uint8_t* data, int32_t length) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  if (data == nullptr || length < 1) {
    LogE(kHandlerTag, "length illegal with %d", length);
    return;
  }
  auto* engine = static_cast<AsrEngine*>(user);
  if (engine->switches_.asr_start.load()) {
    engine->NotifyOnVoiceData(data, length);
    return;
  }
  // Unlike the frame path, this one adds nothing to hint_duration.
  LogI(kHandlerTag, "on hint state, send zero to cei");
  engine->on_recorder_thread_.Assert();
  std::vector<uint8_t>& zeros = engine->zero_bytes_;
  if (zeros.size() < static_cast<size_t>(length)) zeros.assign(static_cast<size_t>(length), 0);
  engine->NotifyOnVoiceData(zeros.data(), length);
}

void AsrEngine::OnRecorderError(void* user, int32_t code) {
  if (user == nullptr) {
    LogW(kHandlerTag, "user data is null");
    return;
  }
  LogI(kHandlerTag, "audio received occur err[%d]", code);
  static_cast<AsrEngine*>(user)->local_events_.NotifyOnMicError(code);
}

int32_t AsrEngine::UpdateAudioData(const int16_t* samples, int32_t count) {
  return AsrCeiIf::GetInstance().UpdateAudioData(samples, count);
}

AudioConfig AsrEngine::GetRecorderConfig() { return Recorder().GetCurrentConfig(); }

int32_t AsrEngine::AddDynamicWuw(const List<Wuw>& wuws) {
  if (wuws.empty()) {
    LogE("AsrEngine", "empty wuws");
    return kOrvErrInvalidParam;
  }
  EasyMessage command;
  command.what = ADD_DYNAMIC_WUW;
  // The command carries its own list, since the wait can time out and return before the command
  // has been handled.
  command.obj = new List<Wuw>(wuws);
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrAddWuwTimeout);
  if (rc == kAsrErrAddWuwTimeout) LogW("AsrEngine", "add dynamic wuw failed");
  return rc;
}

// Only a time-out is passed on as a failure; any other answer gives 0, as in SelectRecorder, while
// AddDynamicWuw returns the code unchanged.
int32_t AsrEngine::UnloadDynamicWuw() {
  EasyMessage command;
  command.what = UNLOAD_DYNAMIC_WUW;
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrUnloadWuwTimeout);
  if (rc == kAsrErrUnloadWuwTimeout) {
    LogW("AsrEngine", "set unload dynamic wuw failed");
    return rc;
  }
  return 0;
}

int32_t AsrEngine::SelectRecorder(int32_t id) {
  EasyMessage command;
  command.what = SET_ASR_CMD_SELECT_RECORDER;
  command.param1 = id;
  const int32_t rc = PostCommand(command, waits_.command_ms, kAsrErrSelectRecorderTimeout);
  if (rc == kAsrErrSelectRecorderTimeout) {
    LogW("AsrEngine", "select current recorder timeout failed");
    return rc;
  }
  return 0;
}

}  // namespace orv
