// The speech engine's parameters: what it writes into the local engine at
// initialisation, at each session start and on command, the voice-activity
// and wake-word verification settings, the cloud configuration and context.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "engine/asr_engine.h"
#include "engine/asr_engine_states.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {
namespace {

// Changes settings along three routes. What the local engine must take in order is posted as a
// command and waited for, with a time-out code telling a late answer from a real one; single keys
// are written to it directly. Cloud settings are edited in the engine's own copy, which
// UpdateCloudConfig then hands to the cloud side. UpdateContext and ResumeAsr go further and move
// a running session on.
constexpr const char* kTag = "AsrEngine";
// The VAD commands only log a time-out; this code marks it.
constexpr int32_t kVadWaitTimedOut = kOrvErrSyncTimeout;
constexpr int32_t kKeyBytes = LocalEngineKeys::kKeyBytes;
constexpr int32_t kUploadKeyBytes = LocalEngineKeys::kUploadKeyBytes;


}  // namespace

void AsrEngine::UpdateCloudConfig() { cloud_->UpdateConfig(GetKivConfig()); }

// --- operations --------------------------------------------------------------

void AsrEngine::SetVadMode(int32_t mode, bool cloud_vad) {
  LogI(kTag, "SetVadMode with mode[%d] enable_cloud_vad[%d]", mode, cloud_vad ? 1 : 0);
  const int32_t type = switches_.service_type.load();
  const int32_t service_mode = switches_.service_mode.load();
  // Local transcription overrides the caller's mode with the continual one and leaves the
  // context's "vad_mode" as it was.
  if (type == kServiceTypeTranscription && (service_mode == kModeFullLocal || service_mode == kModeAsrLocal)) {
    mode = kVadModeContinual;
    switches_.enable_dialog.store(false);
  } else if (mode >= kVadModeAuto && mode <= kVadModeContinual) {
    settings_.EditContext([this, mode](Context& context) {
      switch (mode) {
        case kVadModeAuto:
        case kVadModeParallelAuto: context.SetParam("vad_mode", "auto"); break;
        case kVadModePushToTalk: context.SetParam("vad_mode", "p2t"); break;
        case kVadModeWuwFirst:
        case kVadModeParallelWuw: context.SetParam("vad_mode", "kws"); break;
        // The modes in range without a text of their own, kVadModeContinual among them, switch the
        // dialog off and keep the context's previous "vad_mode".
        default: switches_.enable_dialog.store(false); break;
      }
    });
  }
  // Tests the mode after the override above, not the one the caller passed.
  if (mode == kVadModePushToTalk || type == kServiceTypeAsr) {
    if (cloud_vad) LogE(kTag, "asr mode or p2t mode not support cloud vad");
    cloud_vad = false;
  }
  EasyMessage command;
  command.what = MSG_ASR_CMD_SET_VAD;
  command.param1 = mode;
  if (PostCommand(command, waits_.command_ms, kVadWaitTimedOut) == kVadWaitTimedOut) {
    LogW(kTag, "wait MSG_ASR_CMD_SET_VAD timeout");
  }
  // Stored even after a time-out. The next Start reads both: vad_mode decides whether it starts
  // the cloud request itself, cloud_vad whether it first posts its own front time-out.
  switches_.vad_mode.store(mode);
  switches_.cloud_vad.store(cloud_vad);
}

int32_t AsrEngine::SetParam(const std::string& json) { return settings_.SetWwvParams(json); }

int32_t AsrEngine::UpdateContext(const char* context_text, bool flag) {
  settings_.EditContext([&](Context& context) {
    if (context_text == nullptr) {
      LogW(kTag, "context is null on update context");
    } else if (!context.UpdateContext(context_text)) {
      LogW(kTag, "update context failed on update context");
    }
  });
  tracer_.AddEvent(Tracer::kUpdateContext, nullptr, nullptr);
  // Without the flag or the product setting the call only edits the context; the session's state
  // is not touched.
  if (!flag || !Config().IsEnableUpdateContext()) return 0;
  std::string result;
  {
    // Check and fire share one hold of the state lock, so no other transition can slip between
    // them. The result is copied out so that the callback and the cloud calls below run without
    // the lock. A refusal here does not undo the context edit above.
    orv::MutexLock state(record_.StateMutex());
    if (!CanFireOrLog(record_.Machine(), "UpdateContext", kTag)) return kOrvErrStopRefused;
    record_.FireLocked("UpdateContext");
    result = record_.ResultLocked();
  }
  commands_.Remove(MSG_EVENT_UPDATE_CONTEXT_TIMEOUT);
  if (!result.empty()) {
    tracer_.AddEvent(Tracer::kAsrResult, result.c_str(), nullptr);
    if (event_callback_ != nullptr) event_callback_->SendAsrEventRecognitionResult(result, false, false);
  }
  if (switches_.service_type.load() != kServiceTypeAsr) {
    // Armed before the request is ended, so the limit already runs when the cloud's answer can
    // come.
    ArmTimeout(DIALOG_TIMEOUT, switches_.dialog_timeout.load());
    LogI(kTag, "kiv uds end with context");
  }
  cloud_->End(GetContext());
  return 0;
}

int32_t AsrEngine::UpdateHotwords(const List<Hotword>&) {
  LogI(kTag, "UpdateHotwords");
  return 0;
}

// Posts one silence time-out: `back` is 0 for the front, 1 for the back. True means only that the
// command was answered in time; an error code from its handler also counts as true.
bool AsrEngine::PostVadTimeout(int32_t back, int32_t ms, const char* failure) {
  EasyMessage command;
  command.what = MSG_ASR_CMD_SET_VAD_TIMEOUT;
  command.param1 = back;
  command.param2 = ms;
  command.param3 = 1;
  if (PostCommand(command, waits_.command_ms, kVadWaitTimedOut) == kVadWaitTimedOut) {
    LogW(kTag, "%s", failure);
    return false;
  }
  return true;
}

void AsrEngine::PushVadFrontTimeout(int32_t ms) {
  LogE(kTag, "PushVadFrontTimeout %d", ms);
  // Zero and negative values stop here and post nothing, so the time-out in force stays.
  if (ms <= 0) {
    LogE(kTag, "cannot set timeout <= 0");
    return;
  }
  PostVadTimeout(0, ms, "push vad front timeout failed");
}

void AsrEngine::PushVadBackTimeout(int32_t ms) {
  if (ms <= 0) {
    LogE(kTag, "cannot set timeout <= 0");
    return;
  }
  PostVadTimeout(1, ms, "push vad back timeout failed");
}

void AsrEngine::RestoreVadFrontTimeout() {
  LogI(kTag, "RestoreVadFrontTimeout");
  // Uses the configured value, kept apart from the vad_front_timeout that ResumeAsr extends.
  PostVadTimeout(0, switches_.cfg_vad_front_timeout.load(), "restore vad front timeout failed");
}

void AsrEngine::RestoreVadBackTimeout() {
  LogI(kTag, "RestoreVadBackTimeout");
  if (PostVadTimeout(1, switches_.cfg_vad_back_timeout.load(), "restore vad back timeout failed")) {
    LogI(kTag, "RestoreVadBackTimeout done");
  }
}

int32_t AsrEngine::ResumeAsr() {
  LogI(kTag, "resume asr");
  if (!wake_words_.GetInfo().wuw_hint) {
    LogE(kTag, "wuw hint is false");
    return kOrvErrStopRefused;
  }
  // Testing and clearing in one step lets a hint be resumed once: a second call is refused, and so
  // is one after Cancel, which clears the flag too.
  if (!switches_.wuw_hint_issued.exchange(false)) {
    LogI(kTag, "wuw hint not issued");
    return kOrvErrStopRefused;
  }
  tracer_.AddEvent(Tracer::kKwsResume, nullptr, nullptr);
  // From here the recorder callbacks pass real audio instead of zeros.
  switches_.asr_start.store(true);
  const int32_t hint = switches_.hint_duration.exchange(0);
  if (hint != 0) {
    LogI(kTag, "hint_duration %d vad_front_timeout %d", hint, switches_.vad_front_timeout.load());
    // The local engine was fed silence for the length of the hint, so the front time-out grows by
    // as much: 3000 with a hint of 600 gives 3600.
    PushVadFrontTimeout(switches_.vad_front_timeout.load() + hint);
  }
  return 0;
}

int32_t AsrEngine::SetParameter(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    LogE(kTag, "parameter or value illegal!");
    return kOrvErrNullArgument;
  }
  EasyMessage command;
  command.what = MSG_ASR_CMD_SET_PARAMETER;
  // Copies, because the caller's texts may be gone if the wait times out before the command is
  // handled.
  command.obj = new std::string(name);
  command.data = new std::string(value);
  const int32_t rc = PostCommand(command, waits_.set_parameter_ms, kAsrErrSetParameterTimeout);
  if (rc == kAsrErrSetParameterTimeout) {
    LogW(kTag, "wait MSG_ASR_CMD_SET_PARAMETER timeout");
    return rc;
  }
  if (rc != 0) {
    LogW(kTag, "handle MSG_ASR_CMD_SET_PARAMETER error %d", rc);
    return rc;
  }
  return 0;
}

int32_t AsrEngine::UpdateKivAsrParams(const Json::Value& params) {
  const int32_t result = settings_.UpdateKivAsrParams(params);
  // The wrappers follow the engine's copy whether or not every key was taken.
  UpdateCloudConfig();
  // A partly taken update ends here, after the cloud side has been given the new copy but before
  // the encoder key is written.
  if (result != 0) return result;
  // Read back from the stored configuration, not from `params`, so the format is checked and
  // written even when this update did not name it.
  const std::string format = GetKivConfig().GetSrFormat();
  if (format == "opus" || format == "opu" || format == "pcm") {
    keys_.WriteKey("sr_param_encoder_type_str", format, kKeyBytes);
    return 0;
  }
  // The stored and cloud configurations already hold this format; only the local engine's encoder
  // key is left unchanged.
  LogE(kTag, "sr_format %s not support", format.c_str());
  return kOrvErrInvalidParam;
}

void AsrEngine::UpdateKivConfigByKey(const DialogConfig& config) {
  if (ApplyKivConfigByKey(config)) {
    LogI(kTag, "update kiv config as key changed.");
    UpdateCloudConfig();
  }
}

// Kept apart from the cloud update so that Start can apply the keys under its state lock and call
// UpdateCloudConfig after releasing it. The result tells whether that call is needed.
bool AsrEngine::ApplyKivConfigByKey(const DialogConfig& config) {
  return settings_.ApplyDialogKeys(config, Config().GetKey(), Config().GetToken());
}

std::string AsrEngine::GetKwsVersion(const std::string& name) {
  // Zeroed, so an unknown name, for which neither query runs, gives an empty text.
  char buffer[64] = {};
  if (name == "kws_engine") AsrCeiIf::GetInstance().GetParam("kws_param_engine_version", buffer, sizeof(buffer));
  if (name == "kws_model") AsrCeiIf::GetInstance().GetParam("kws_param_model_version", buffer, sizeof(buffer));
  return buffer;
}

void AsrEngine::ExitAecState() {
  LogI(kTag, "state exit aec");
  // The switch and the local engine's key hold the same state and must change together.
  switches_.aec_state.store(false);
  keys_.WriteKey("zub_upload_param_is_aec_state", "false", kUploadKeyBytes);
}


// Edits the stored configuration and always answers 0; like the DNS setters below, it does not
// call UpdateCloudConfig itself.
int32_t AsrEngine::SetEnableVoiceDetection(bool enable) {
  settings_.EditKivConfig([enable](KivConfig& kiv) { kiv.SetEnableVoiceDetection(enable); });
  return 0;
}

int32_t AsrEngine::SetHttpDnsTimeout(int32_t ms) {
  settings_.EditKivConfig([ms](KivConfig& kiv) { kiv.SetSendTimeoutOnHttpdns(ms); });
  return 0;
}

int32_t AsrEngine::SetLocalDnsTimeout(int32_t ms) {
  settings_.EditKivConfig([ms](KivConfig& kiv) { kiv.SetSendTimeoutOnLocaldns(ms); });
  return 0;
}

int32_t AsrEngine::SetDirectIp(const char* ip) {
  settings_.EditKivConfig([ip](KivConfig& kiv) {
    // Null turns the direct host off. An empty text turns it on but keeps the host already set;
    // any other text turns it on and replaces the host.
    kiv.SetEnableDirectHost(ip != nullptr);
    if (ip != nullptr && ip[0] != '\0') kiv.SetHost(ip);
  });
  // The keyword record gets the same on/off choice, but here an empty text does replace the
  // address.
  wake_words_.EditInfo([ip](KwsInfo& info) {
    info.direct_host = ip != nullptr ? ip : "";
    info.direct_host_on = ip != nullptr;
  });
  return 0;
}

// Goes straight to the local engine on the caller's thread, without a command, and returns its
// code.
int32_t AsrEngine::SetAudioFormat(int32_t format) { return AsrCeiIf::GetInstance().SetAudioFormat(format); }

}  // namespace orv
