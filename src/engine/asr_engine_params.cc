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

constexpr const char* kTag = "AsrEngine";
constexpr const char* kHandlerTag = "AsrEngineHandler";
// The VAD commands only log a time-out; this code marks it.
constexpr int32_t kVadWaitTimedOut = kOrvErrSyncTimeout;
constexpr int32_t kKeyBytes = LocalEngineKeys::kKeyBytes;
constexpr int32_t kUploadKeyBytes = LocalEngineKeys::kUploadKeyBytes;
constexpr int32_t kPathBytes = LocalEngineKeys::kPathBytes;


}  // namespace

int32_t AsrEngine::HandleInit(int32_t language) {
  recorder_listener_.on_audio_data = &AsrEngine::OnRecorderFrame;
  recorder_listener_.on_error = &AsrEngine::OnRecorderError;
  recorder_listener_.on_packet_data = &AsrEngine::OnRecorderPacket;
  recorder_listener_.user_data = this;
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  LogI(kHandlerTag, "cei init with file path %s save path %s", switches_.workspace.c_str(), switches_.save_path.c_str());
  const char* upgrade = Config().GetUpgradeFile();
  const int32_t rc = cei.InitCei(switches_.workspace, switches_.save_path, upgrade != nullptr ? upgrade : "", language);
  LogI(kHandlerTag, "cei init with ret=%d", rc);
  // A step that fails reports the failed init; the initialisation's
  // tear-down (ASR_DESTROY) undoes the steps before it.
  auto fail = [this](int32_t code) {
    switches_.init_ok.store(false);
    NotifyOnAsrInit(false);
    return code;
  };
  if (rc != 0) {
    LogW(kHandlerTag, "init cei ret %d", rc);
    return fail(rc);
  }
  LogI(kHandlerTag, "cei init done");
  cei.AddAsrEventListener(this);
  switches_.init_ok.store(true);
  if (switches_.enable_local_sr.load() && !StartGrammarThread()) return fail(kOrvErrThreadCreate);

  // The local engine of this system keeps no VAD values of its own: a read
  // that gives no number keeps the engine's defaults.
  int32_t value = 0;
  if (keys_.ReadIntKey("vad_param_tail_timeout_interval", &value)) switches_.cfg_vad_back_timeout.store(value);
  if (keys_.ReadIntKey("vad_param_front_timeout_interval", &value)) switches_.cfg_vad_front_timeout.store(value);
  char model[kPathBytes] = {};
  cei.GetParam("kws_param_model_version", model, sizeof(model));
  LogI(kHandlerTag, "get kws_model_ver %s", model);
  settings_.EditContext([&](Context& context) {
    context.kws_model_ver = model;
    LogI(kHandlerTag, "context kws_model_ver %s", context.kws_model_ver.c_str());
  });
  wake_words_.SaveInitialList();
  const bool enable_wwv = Config().IsEnableWwv();
  LogI(kHandlerTag, "do_wwv %d from config", enable_wwv ? 1 : 0);
  settings_.EditWwvSettings([this, enable_wwv](std::vector<WwvSetting>& settings) {
    settings.clear();
    settings.push_back(WwvSetting{0, "kWuwTypeMain", Config().GetWwvTimeoutMain(), enable_wwv});
    settings.push_back(WwvSetting{4, "kWuwTypeOneshot", Config().GetWwvTimeoutOneshot(), enable_wwv});
  });
  const int32_t cloud = cloud_->SetUp(GetKivConfig(), enable_wwv);
  if (cloud != 0) {
    LogE(kHandlerTag, "cloud wrappers not set up %d", cloud);
    return fail(cloud);
  }
  keys_.WriteInitKeys(GetKivConfig().GetKey(), GetContext(), Config(), switches_.save_path, debug_.Enabled());
  arbitration_.setListener(this);
  Recorder().PushNewListener(&recorder_listener_);
  RecorderDebugSave save;
  save.enabled = Config().IsDebugMic();
  // No audio save path: the recorder's dump joins the debug files (not "/audio").
  const char* audio_save_path = Config().GetAudioSavePath();
  save.audio_save_path = audio_save_path != nullptr && *audio_save_path != '\0' ? audio_save_path : switches_.save_path;
  const int32_t recorder = Recorder().Initialize(owner_, switches_.enable_recorder_by_user, false, switches_.enable_callback_recording,
                                                 save);
  if (recorder != 0) {
    LogW(kHandlerTag, "recorder initialize ret %d", recorder);
    return fail(recorder);
  }
  // The recognizer works only in work mode 1.
  keys_.WriteKey("cei_param_work_mode", "1", kKeyBytes);
  // The cloud request announces the configured format: the encoder follows it.
  const std::string format = GetKivConfig().GetSrFormat();
  if (format == "opus" || format == "opu" || format == "pcm") {
    keys_.WriteKey("sr_param_encoder_type_str", format, kKeyBytes);
  }
  NotifyOnAsrInit(true);
  return 0;
}

int32_t AsrEngine::HandleStart() {
  switches_.asr_start.store(true);
  switches_.hint_duration.store(0);
  record_.EndSession();
  AsrCeiIf& cei = AsrCeiIf::GetInstance();
  const DialogConfig dialog = settings_.GetDialogConfig();
  // With cloud VAD the start has just given the local engine its longer
  // front time-out (the cloud decides when speech ends): it is kept.
  if (!switches_.cloud_vad.load()) {
    keys_.WriteKey("vad_param_front_timeout_interval", IntToString(switches_.vad_front_timeout.load()), kKeyBytes);
  }
  if (dialog.IsEnableAwakeTail() && switches_.vad_mode.load() == kVadModeAuto) {
    const std::string tail = IntToString(switches_.vad_back_timeout.load() + 1500);
    keys_.WriteKey("vad_param_tail_timeout_interval", tail, kKeyBytes);
    keys_.WriteKey("vad_param_awake_tail_lookahead_time", tail, kKeyBytes);
  }
  LogD(kHandlerTag, "GetWuwSuspThres %d", dialog.GetWuwSuspThres());
  if (dialog.GetWuwSuspThres() > 0) cei.SetKeywordSuspThres(dialog.GetWuwSuspThres());
  keys_.WriteUploadKeys(dialog, Config());
  const int32_t started = cei.Start(switches_.grammar_tag, switches_.enable_local_sr.load());
  if (started != 0) {
    LogE(kHandlerTag, "cei start fail %d", started);
    switches_.asr_start.store(false);
    return started;
  }
  const int32_t recording = Recorder().Start();
  if (recording != 0) {
    LogE(kHandlerTag, "recorder start fail %d", recording);
    return recording;
  }
  return StartAudioProcess();
}

int32_t AsrEngine::HandleSetVad(int32_t mode) {
  LogI(kHandlerTag, "set vad mode %d, work mode 1", mode);
  // Work mode 1 is the only one that feeds the recognizer, whatever the
  // voice-activity mode.
  const int32_t rc = keys_.WriteKey("cei_param_work_mode", "1", kKeyBytes);
  if (rc != 0) LogW(kHandlerTag, "set work mode ret %d", rc);
  return rc;
}

int32_t AsrEngine::HandleSetVadTimeout(int32_t back, int32_t ms, bool read_back) {
  int32_t rc = 0;
  if (back != 0) {
    LogI(kHandlerTag, "set vad back timeout with %d", ms);
    rc = keys_.WriteKey("vad_param_tail_timeout_interval", IntToString(ms), kKeyBytes);
    keys_.WriteKey("vad_param_awake_tail_lookahead_time", IntToString(ms), kKeyBytes);
  } else {
    LogI(kHandlerTag, "set vad front timeout with %d", ms);
    rc = keys_.WriteKey("vad_param_front_timeout_interval", IntToString(ms), kKeyBytes);
  }
  if (rc != 0) LogW(kHandlerTag, "vad timeout write refused %d, the engine keeps its value", rc);
  if (read_back) {
    int32_t value = ms;
    // A read-back that gives no number keeps the value written.
    if (!keys_.ReadIntKey(back != 0 ? "vad_param_tail_timeout_interval" : "vad_param_front_timeout_interval", &value) ||
        value <= 0) {
      value = ms;
    }
    (back != 0 ? switches_.vad_back_timeout : switches_.vad_front_timeout).store(value);
  }
  return 0;
}

void AsrEngine::ReadVadTimeout(int32_t back) {
  int32_t value = 0;
  if (keys_.ReadIntKey(back != 0 ? "vad_param_tail_timeout_interval" : "vad_param_front_timeout_interval", &value) &&
      value > 0) {
    (back != 0 ? switches_.vad_back_timeout : switches_.vad_front_timeout).store(value);
  }
}

int32_t AsrEngine::HandleSetParameter(const std::string& name, const std::string& value) {
  struct Pair {
    const char* name;
    const char* kws_key;
    const char* sr_key;
  };
  static const Pair kPairs[] = {
      {"ParamOpusCmplx", "cei_param_kws_encoder_complexity", "cei_param_sr_encoder_complexity"},
      {"ParamOpusPeriod", "cei_param_kws_callback_period_ms", "cei_param_sr_callback_period_ms"},
      {"ParamOpusBitrate", "cei_param_kws_encoder_bitrate", "cei_param_sr_encoder_bitrate"},
  };
  for (const Pair& pair : kPairs) {
    if (name == pair.name) {
      keys_.WriteKey(pair.kws_key, value, kPathBytes);
      keys_.WriteKey(pair.sr_key, value, kPathBytes);
      return 0;
    }
  }
  if (name == "speech_customization_id") {
    settings_.SetSpeechCustomizationId(value);
  } else if (name == "appkey" || name == "token") {
    if (!value.empty()) {
      settings_.EditKivConfig([&name, &value](KivConfig& kiv) {
        if (name == "appkey") {
          kiv.SetKey(value.c_str());
        } else {
          kiv.SetToken(value.c_str());
        }
      });
    }
    UpdateCloudConfig();
  }
  return 0;
}

void AsrEngine::UpdateCloudConfig() { cloud_->UpdateConfig(GetKivConfig()); }

// --- operations --------------------------------------------------------------

void AsrEngine::SetVadMode(int32_t mode, bool cloud_vad) {
  LogI(kTag, "SetVadMode with mode[%d] enable_cloud_vad[%d]", mode, cloud_vad ? 1 : 0);
  const int32_t type = switches_.service_type.load();
  const int32_t service_mode = switches_.service_mode.load();
  if (type == 4 && (service_mode == 2 || service_mode == 5)) {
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
        default: switches_.enable_dialog.store(false); break;
      }
    });
  }
  if (mode == kVadModePushToTalk || type == 0) {
    if (cloud_vad) LogE(kTag, "asr mode or p2t mode not support cloud vad");
    cloud_vad = false;
  }
  EasyMessage command;
  command.what = MSG_ASR_CMD_SET_VAD;
  command.param1 = mode;
  if (PostCommand(command, waits_.command_ms, kVadWaitTimedOut) == kVadWaitTimedOut) {
    LogW(kTag, "wait MSG_ASR_CMD_SET_VAD timeout");
  }
  switches_.vad_mode.store(mode);
  switches_.cloud_vad.store(cloud_vad);
}

int32_t AsrEngine::SetParam(const std::string& json) {
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "SetParam with %s", LoggableJson(json).c_str());
  Json::Value root;
  if (!ParseJson(json, JsonParseMode::kStrict, &root)) {
    LogE(kTag, "parse param failed");
    return kOrvErrInvalidParam;
  }
  if (!root.isArray()) {
    LogE(kTag, "parse param not array");
    return kOrvErrInvalidParam;
  }
  settings_.EditWwvSettings([&root](std::vector<WwvSetting>& settings) {
    for (const Json::Value& element : root) {
      const Json::Value* type = JsonMember(element, "type");
      const Json::Value* enable = JsonMember(element, "wwv_enable");
      if (type == nullptr || enable == nullptr || !type->isString() || !enable->isString()) continue;
      const std::string name = type->asString();
      for (WwvSetting& setting : settings) {
        if (setting.name != name) continue;
        if (enable->asString() == "true") {
          LogI(kTag, "%s wwv enable", name.c_str());
          setting.enabled = true;
        } else {
          LogI(kTag, "%s wwv disalbe", name.c_str());
          setting.enabled = false;
        }
        const Json::Value* timeout = JsonMember(element, "wwv_timeout");
        if (timeout != nullptr && timeout->isString()) {
          int32_t ms = 0;
          if (LocalEngineKeys::ParseDecimal(timeout->asCString(), &ms)) {
            setting.timeout_ms = ms;
          } else {
            LogW(kTag, "wwv_timeout %s is not a number, %d kept", timeout->asCString(), setting.timeout_ms);
          }
        }
      }
    }
  });
  return 0;
}

int32_t AsrEngine::UpdateContext(const char* context_text, bool flag) {
  settings_.EditContext([&](Context& context) {
    if (context_text == nullptr) {
      LogW(kTag, "context is null on update context");
    } else if (!context.UpdateContext(context_text)) {
      LogW(kTag, "update context failed on update context");
    }
  });
  tracer_.AddEvent(Tracer::kUpdateContext, nullptr, nullptr);
  if (!flag || !Config().IsEnableUpdateContext()) return 0;
  std::string result;
  {
    orv::MutexLock state(record_.StateMutex());
    if (!CanFireOrLog(record_.Machine(), "UpdateContext", kTag)) return kOrvErrStopRefused;
    record_.Machine().Fire("UpdateContext");
    result = record_.ResultLocked();
  }
  commands_.Remove(MSG_EVENT_UPDATE_CONTEXT_TIMEOUT);
  if (!result.empty()) {
    tracer_.AddEvent(Tracer::kAsrResult, result.c_str(), nullptr);
    if (event_callback_ != nullptr) event_callback_->SendAsrEventRecognitionResult(result, false, false);
  }
  if (switches_.service_type.load() != 0) {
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
  if (!switches_.wuw_hint_issued.exchange(false)) {
    LogI(kTag, "wuw hint not issued");
    return kOrvErrStopRefused;
  }
  tracer_.AddEvent(Tracer::kKwsResume, nullptr, nullptr);
  switches_.asr_start.store(true);
  const int32_t hint = switches_.hint_duration.exchange(0);
  if (hint != 0) {
    LogI(kTag, "hint_duration %d vad_front_timeout %d", hint, switches_.vad_front_timeout.load());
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
  int32_t result = 0;
  enum Kind { kInt, kBool, kString, kFloat, kObject };
  struct Key {
    const char* name;
    Kind kind;
    const char* wrong;
  };
  static const Key kKeys[] = {
      {"max_start_silence", kInt, "max_start_silence should be an int"},
      {"max_end_silence", kInt, "max_end_silence should be an int"},
      {"max_sentence_silence", kInt, "max_sentence_silence should be an int"},
      {"enable_intermediate_result", kBool, "enable_intermediate_result should be an bool"},
      {"enable_sentence_detection", kBool, "enable_sentence_detection should be an bool"},
      {"enable_punctuation_prediction", kBool, "enable_punctuation_prediction should be an bool"},
      {"enable_inverse_text_normalization", kBool, "enable_inverse_text_normalization should be an bool"},
      {"enable_voice_detection", kBool, "enable_voice_detection should be an bool"},
      {"enable_decoder_vad", kBool, "enable_decoder_vad should be an bool"},
      {"enable_word_level_result", kBool, "enable_word_level_result should be an bool"},
      {"enable_words", kBool, "enable_words should be an bool"},
      {"enable_ignore_sentence_timeout", kBool, "enable_ignore_sentence_timeout should be an bool"},
      {"disfluency", kBool, "disfluency should be an bool"},
      {"vad_model", kBool, "vad_model should be an bool"},
      {"sample_rate", kInt, "sample_rate should be an int"},
      {"sr_format", kString, "sr_format should be a string"},
      {"speech_noise_threshold", kFloat, "speech_noise_threshold should be an float"},
      {"extend_config", kObject, "extend_config should be an object"},
  };
  settings_.EditKivConfig([&params, &result](KivConfig& kiv) {
    for (const Key& key : kKeys) {
      const Json::Value* value = JsonMember(params, key.name);
      if (value == nullptr) {
        LogW(kTag, "cannot find %s in params", key.name);
        continue;
      }
      const std::string name = key.name;
      bool ok = false;
      switch (key.kind) {
        case kInt:
          ok = value->isInt();
          if (!ok) break;
          LogI(kTag, "add KEY[%s] as VALUE[%d]", key.name, value->asInt());
          if (name == "max_start_silence") kiv.SetMaxStartSilence(value->asInt());
          if (name == "max_end_silence") kiv.SetMaxEndSilence(value->asInt());
          if (name == "max_sentence_silence") kiv.SetMaxSentenceSilence(value->asInt());
          if (name == "sample_rate") kiv.SetSampleRate(value->asInt());
          break;
        case kBool: {
          ok = value->isBool();
          if (!ok) break;
          const bool on = value->asBool();
          LogI(kTag, "add KEY[%s] as VALUE[%d]", key.name, on ? 1 : 0);
          if (name == "enable_intermediate_result") kiv.SetEnableIntermediateResult(on);
          if (name == "enable_sentence_detection") kiv.SetEnableSentenceDetection(on);
          if (name == "enable_punctuation_prediction") kiv.SetEnablePunctuationPrediction(on);
          if (name == "enable_inverse_text_normalization") kiv.SetEnableInverseTextNormalization(on);
          if (name == "enable_voice_detection") kiv.SetEnableVoiceDetection(on);
          if (name == "enable_decoder_vad") kiv.SetEnableDecoderVad(on);
          if (name == "enable_word_level_result") kiv.SetEnableWordLevelResult(on);
          if (name == "enable_words") kiv.SetEnableWords(on);
          if (name == "enable_ignore_sentence_timeout") kiv.SetEnableIgnoreSentenceTimeout(on);
          if (name == "disfluency") kiv.SetDisfluency(on);
          if (name == "vad_model") kiv.SetVadModel(on);
          break;
        }
        case kString:
          ok = value->isString();
          if (!ok) break;
          if (value->asString().empty()) {
            LogE(kTag, "sr_format is empty");
            break;
          }
          LogI(kTag, "add KEY[sr_format] as VALUE[%s]", value->asCString());
          kiv.SetSrFormat(value->asCString());
          break;
        case kFloat:
          ok = value->isNumeric();
          if (ok) kiv.SetSpeechNoiseThreshold(value->asFloat());
          break;
        case kObject:
          ok = value->isObject();
          if (ok) kiv.SetExtendConfig(WriteJsonLine(*value).c_str());
          break;
      }
      if (!ok) {
        LogE(kTag, "%s", key.wrong);
        result = kOrvErrInvalidParam;
        break;
      }
    }
  });
  // The wrappers follow the engine's copy whether or not every key was taken.
  UpdateCloudConfig();
  if (result != 0) return result;
  const std::string format = GetKivConfig().GetSrFormat();
  if (format == "opus" || format == "opu" || format == "pcm") {
    keys_.WriteKey("sr_param_encoder_type_str", format, kKeyBytes);
    return 0;
  }
  LogE(kTag, "sr_format %s not support", format.c_str());
  return kOrvErrInvalidParam;
}

void AsrEngine::UpdateKivConfigByKey(const DialogConfig& config) {
  if (ApplyKivConfigByKey(config)) {
    LogI(kTag, "update kiv config as key changed.");
    UpdateCloudConfig();
  }
}

bool AsrEngine::ApplyKivConfigByKey(const DialogConfig& config) {
  return settings_.ApplyDialogKeys(config, Config().GetKey(), Config().GetToken());
}

std::string AsrEngine::GetKwsVersion(const std::string& name) {
  char buffer[64] = {};
  if (name == "kws_engine") AsrCeiIf::GetInstance().GetParam("kws_param_engine_version", buffer, sizeof(buffer));
  if (name == "kws_model") AsrCeiIf::GetInstance().GetParam("kws_param_model_version", buffer, sizeof(buffer));
  return buffer;
}

void AsrEngine::ExitAecState() {
  LogI(kTag, "state exit aec");
  switches_.aec_state.store(false);
  keys_.WriteKey("zub_upload_param_is_aec_state", "false", kUploadKeyBytes);
}

bool AsrEngine::IsWwvEnabled(const KwsEventInfo& info) { return settings_.IsWwvEnabled(info.type); }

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
    kiv.SetEnableDirectHost(ip != nullptr);
    if (ip != nullptr && ip[0] != '\0') kiv.SetHost(ip);
  });
  wake_words_.EditInfo([ip](KwsInfo& info) {
    info.direct_host = ip != nullptr ? ip : "";
    info.direct_host_on = ip != nullptr;
  });
  return 0;
}

int32_t AsrEngine::SetAudioFormat(int32_t format) { return AsrCeiIf::GetInstance().SetAudioFormat(format); }

}  // namespace orv
