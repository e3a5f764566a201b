#include "dialog/dialog_engine_impl.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cloud/kiv_config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "core/orv_config.h"
#include "core/text_utils.h"
#include "dialog/context_names.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogEngineImpl";


constexpr int32_t kInitialServiceMode = 4;
constexpr const char* kGrammarTag = "default_tag";
constexpr int32_t kDefaultLanguage = 0;

// Service types SetParam accepts.
constexpr int32_t kServiceTypeMin = 0;
constexpr int32_t kServiceTypeMax = 4;
// DNS send time-outs below this are replaced by the default.
constexpr int32_t kMinDnsTimeoutMs = 500;
constexpr int32_t kDefaultDnsTimeoutMs = 5000;
// The recorder cache is emptied once it holds more than this many packages.
constexpr size_t kRecorderCachePackages = 20;

// Delivery labels (the `what` logged with each delivery).
constexpr int32_t kWhatRecognition = 1;
constexpr int32_t kWhatKwsSpotted = 4;
constexpr int32_t kWhatKwsEnd = 6;
constexpr int32_t kWhatKwsTrusted = 7;
constexpr int32_t kWhatDialog = 12;
constexpr int32_t kWhatWwv = 14;
constexpr int32_t kWhatVpr = 15;
constexpr int32_t kWhatAttr = 16;
constexpr int32_t kWhatTtsData = 17;
constexpr int32_t kWhatTtsComplete = 18;
constexpr int32_t kWhatWuwHint = 19;
constexpr int32_t kWhatBeforeConnection = 20;
constexpr int32_t kWhatStatus = 23;
constexpr int32_t kWhatRecorder = 29;

constexpr int32_t kWuwTypeMain = 0;
constexpr int32_t kWuwTypeAction = 1;
constexpr int32_t kKeywordTypeAction = 1;

bool UsesLocalRecognition(int32_t mode) { return mode == 0 || mode == 2 || mode == 3 || mode == 5; }

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The string "header"."task_id" of a result text; empty (with a log line)
// when there is none.
std::string TaskIdOf(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    LogE(kTag, "cannot parse result=%s", text.c_str());
    return "";
  }
  if (!root.isObject() || !root.isMember("header")) {
    LogE(kTag, "session message not have header");
    return "";
  }
  const Json::Value& header = root["header"];
  if (!header.isObject() || !header.isMember("task_id") || !header["task_id"].isString()) {
    LogE(kTag, "header not have task_id");
    return "";
  }
  std::string task_id = header["task_id"].asString();
  LogD(kTag, "task_id=%s", task_id.c_str());
  return task_id;
}

// The recognised user of a voiceprint result, "unknown" when none.
std::string VprUserOf(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    LogE(kTag, "cannot parse result=%s", text.c_str());
    return "unknown";
  }
  if (!root.isObject() || !root.isMember("payload") || !root["payload"].isObject()) {
    LogE(kTag, "session message not have payload");
    return "unknown";
  }
  const Json::Value& payload = root["payload"];
  if (payload["known"].isBool() && payload["known"].asBool() && payload["userId"].isString()) {
    return payload["userId"].asString();
  }
  return "unknown";
}

const char* GenderName(int32_t gender) {
  switch (gender) {
    case 0:
      return "female";
    case 1:
      return "male";
    default:
      return "unknown";
  }
}

// A decimal text, 0 when it is none.
int32_t DecimalOf(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

DialogEngineImpl::DialogEngineImpl(OrvConfig* product_config, const AsrEngineFactory& factory)
    : service_mode_(kInitialServiceMode),
      product_config_(product_config),
      scheduler_(this),
      event_callback_(this),
      asr_engine_(factory(this, &event_callback_)),
      callback_handler_(std::make_shared<DialogCallbackHandler>(this)) {
  LogI(kTag, "DialogEngineImpl::DialogEngineImpl");
}

DialogEngineImpl::~DialogEngineImpl() {
  bool initialized;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    initialized = initialized_;
  }
  if (initialized) Release();
  // The event thread's handlers use the speech engine and the scheduler: end
  // it before they go.
  event_callback_.Stop();
}

int32_t DialogEngineImpl::Initialize(const std::vector<AudioConfig>& audio_configs, OrvConfig* product_config,
                                     const KivConfig& kiv_config, const std::string& save_path) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  LogI(kTag, "DialogEngineImpl::Initialize");
  if (product_config != nullptr) product_config_ = product_config;
  OrvConfig* config = product_config_;
  bool recorder_by_user = config != nullptr && config->IsEnableRecorderByUser();
  bool callback_recording = config == nullptr || config->IsEnableCallbackRecording();
  std::string workspace = config != nullptr ? TextOrEmpty(config->GetWorkspace()) : "";
  save_path_ = save_path;
  if (config != nullptr) service_mode_ = config->GetServiceMode();
  LogI(kTag, "dialog engine use mode=%d", service_mode_);
  bool local_sr = UsesLocalRecognition(service_mode_);
  if (local_sr) LogI(kTag, "enable local sr");
  LogI(kTag, "asr engine set save path to %s", save_path_.c_str());

  if (kiv_config.GetUrl().empty()) {
    LogE(kTag, "no url found");
    return kOrvErrNullArgument;
  }
  if (kiv_config.GetKey().empty()) {
    LogE(kTag, "no appkey found");
    return kOrvErrNullArgument;
  }
  if (kiv_config.GetToken().empty()) {
    LogE(kTag, "no token found");
    return kOrvErrNullArgument;
  }

  Context context;
  if (config != nullptr) {
    auto copy = [](std::string& field, const char* text) {
      if (text != nullptr && text[0] != '\0') field = text;
    };
    copy(context.app_name, config->GetUser());
    copy(context.app_version, config->GetUserVersion());
    copy(context.device_uuid, config->GetDeviceId());
    copy(context.device_model, config->GetDeviceModel());
    copy(context.device_brand, config->GetDeviceBrand());
    copy(context.device_type, config->GetDeviceType());
    copy(context.device_imei, config->GetDeviceImei());
    copy(context.system_name, config->GetSysName());
    copy(context.system_version, config->GetSysVersion());
  }

  if (event_callback_.Start() != 0) {
    LogE(kTag, "start event thread failed");
    return kOrvErrEventThread;
  }
  int32_t rc = asr_engine_->Initialize(audio_configs, recorder_by_user, callback_recording, local_sr, kGrammarTag,
                                       workspace, save_path_, kDefaultLanguage, service_mode_, kiv_config, context);
  if (rc != 0) {
    initialized_ = false;
    LogW(kTag, "asr agent init failed");
    // The speech engine has torn itself down; ending the event thread leaves
    // nothing of this initialisation running.
    event_callback_.Stop();
    return rc;
  }
  initialized_ = true;
  context_ = context;
  cancel_flag_.store(false);
  return 0;
}

bool DialogEngineImpl::Release() {
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    if (!initialized_) {
      LogE(kTag, "init status invalid %d", 0);
      return false;
    }
    initialized_ = false;
    cancel_flag_.store(true);
    scheduler_.CancelDialog();
  }
  asr_engine_->Uninitialize();
  // The speech engine's uninitialisation ends the event thread; make sure of
  // it even when that report went missing.
  event_callback_.Stop();
  return true;
}

void DialogEngineImpl::RegisterDialogListener(const DialogListener& listener) { listener_ = listener; }

void DialogEngineImpl::CallListener(int32_t event, bool finish) {
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    uuid = dialog_uuid_;
  }
  listener_.on_event_callback(listener_.user_data, uuid.c_str(), event, finish);
}

void DialogEngineImpl::FillDialogContext(const DialogConfig& config) {
  const int32_t network = config.GetNetworkType();
  const int32_t field_mode = config.GetFieldMode();
  const int32_t dialect = config.GetDialect();
  std::string levels[3];
  for (int i = 0; i < 3; ++i) levels[i] = TextOrEmpty(config.GetLocationLevel(i));
  asr_engine_->EditContext([&](Context& context) {
    context.network_type = NetworkTypeText(network);
    context.address_l1 = levels[0];
    context.address_l2 = levels[1];
    context.address_l3 = levels[2];
    const char* field = FieldModeText(field_mode);
    if (field != nullptr) {
      context.SetParam("orv_fieldmode", field);
    } else {
      LogW(kTag, "no such field mode keep empty");
      context.RemoveParam("orv_fieldmode");
    }
    context.dialect = DialectText(dialect);
  });
}

int32_t DialogEngineImpl::StartDialog(const DialogConfig& config, uint32_t* dialog_id, const char* text) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (!initialized_) {
    LogI(kTag, "start but dialog not init");
    return kOrvErrIllegalState;
  }
  if (listener_.on_event_callback == nullptr || listener_.on_need_audio_data == nullptr ||
      listener_.on_audio_state_changed == nullptr) {
    LogE(kTag, "event listener is nullptr");
    return kOrvErrListener;
  }
  dialog_config_ = config;
  dialog_do_si_out_.store(config.IsDoSiOut());
  if (dialog_config_.IsPerformanceMode()) {
    // The performance file mode needs the test list reader, which this build
    // does not carry: every such start ends as an unreadable list.
    const char* path = dialog_config_.GetPerformanceFile();
    LogI(kTag, "Performance File Path %s", TextOrEmpty(path));
    LogE(kTag, "DialogEngineImpl::StartDialog : Read file %s failed.", TextOrEmpty(path));
    CallListener(kEventPerformanceFinish, true);
    return kOrvErrPerformance;
  }
  DialogImpl* dialog = scheduler_.NewDialog(dialog_config_);
  if (dialog == nullptr) return kOrvErrNoDialog;
  if (dialog_id != nullptr) *dialog_id = dialog->GetId();
  LogI(kTag, "alloc new dialog[%d]", static_cast<int>(dialog->GetId()));
  {
    std::lock_guard<std::mutex> results(result_mutex_);
    dialog_id_ = dialog->GetId();
    vpr_result_.clear();
    wuw_result_.clear();
    asr_result_.clear();
    dialog_result_.clear();
    tts_cache_.clear();
    recorder_cache_.clear();
    dialog_uuid_ = TextOrEmpty(dialog_config_.GetUuid());
  }
  cancel_flag_.store(false);
  status_.store(0);
  FillDialogContext(dialog_config_);
  int32_t rc = scheduler_.StartDialog(dialog, text);
  if (rc != 0) {
    LogE(kTag, "start dialog failed, do cancel in case of asr state chaos");
    StopProcedure(true);
    return rc;
  }
  CallListener(kEventAsrInitialized, false);
  LogI(kTag, "start dialog end");
  return 0;
}

void DialogEngineImpl::CancelWithFallback() {
  if (scheduler_.CancelDialog() != 0) {
    LogI(kTag, "sched stop dialog failed try force cancel engine and recorder");
    asr_engine_->Cancel();
  }
}

int32_t DialogEngineImpl::StopProcedure(bool cancel) {
  if (cancel) {
    CancelWithFallback();
    return 0;
  }
  uint64_t marks_before;
  {
    std::lock_guard<std::mutex> stop(stop_mutex_);
    marks_before = finish_marks_;
  }
  int32_t rc = scheduler_.StopDialog();
  if (rc != 0) {
    LogE(kTag, "stop dialog failed, do cancel in case of asr state chaos");
    CancelWithFallback();
    return rc;
  }
  LogI(kTag, "StopDialog start waiting");
  std::unique_lock<std::mutex> stop(stop_mutex_);
  // A finishing event delivered since the stop began ends the wait, also one
  // delivered before the wait started.
  bool finished = stop_cond_.wait_for(stop, std::chrono::milliseconds(stop_wait_ms_.load()),
                                      [&] { return finish_marks_ != marks_before; });
  if (!finished) {
    LogE(kTag, "stop timeout!");
    return kOrvErrStopTimeout;
  }
  LogI(kTag, "StopDialog done");
  return 0;
}

int32_t DialogEngineImpl::StopDialog(bool cancel) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (cancel) cancel_flag_.store(true);
  return StopProcedure(cancel);
}

int32_t DialogEngineImpl::StartTextDialog(const DialogConfig& config, const char* text, const char* context_text) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (!initialized_) {
    LogI(kTag, "start but dialog not init");
    return kOrvErrNotInitialized;
  }
  StopProcedure(true);
  int32_t rc = asr_engine_->StartTextDialog(config, text, context_text);
  if (rc != 0) {
    LogE(kTag, "start failed");
    return rc;
  }
  std::lock_guard<std::mutex> results(result_mutex_);
  text_dialog_result_.clear();
  return 0;
}

int32_t DialogEngineImpl::CancelTextDialog() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return asr_engine_->StopTextDialog();
}

int32_t DialogEngineImpl::ResumeDialog() {
  if (cancel_flag_.load()) {
    LogE(kTag, "cancel flag setted reject update");
    return kOrvErrIllegalState;
  }
  DialogEventRecord record;
  record.event = kEventWuwResume;
  std::string uuid;
  bool finished = false;
  if (Offer(record, &uuid, &finished)) {
    LogI(kTag, "resume dialog[%s]", uuid.c_str());
    return 0;
  }
  LogE(kTag, "cannot find dialog for resume");
  return kOrvErrIllegalState;
}

int32_t DialogEngineImpl::UpdateContext(const char* context_text, bool flag) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (cancel_flag_.load()) {
    LogE(kTag, "cancel flag setted reject update");
    return kOrvErrIllegalState;
  }
  return asr_engine_->UpdateContext(context_text, flag);
}

int32_t DialogEngineImpl::UpdateHotwords(const List<Hotword>& hotwords) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return asr_engine_->UpdateHotwords(hotwords);
}

int32_t DialogEngineImpl::SetParam(const char* json) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  const std::string text = TextOrEmpty(json);
  LogI(kTag, "SetParam with %s", LoggableJson(text).c_str());
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kStrict, &root)) {
    LogE(kTag, "parse param failed");
    return kOrvErrInvalidParam;
  }
  // An array root has none of the keys.
  const Json::Value params = root.isObject() ? root : Json::Value(Json::objectValue);
  bool wwv_handled = false;
  int32_t wwv_code = 0;
  bool kiv_handled = false;
  int32_t kiv_code = 0;

  const Json::Value& voice_detection = params["enable_voice_detection"];
  if (voice_detection.isString()) {
    const std::string value = voice_detection.asString();
    if (value == "true" || value == "false") asr_engine_->SetEnableVoiceDetection(value == "true");
  }
  const Json::Value& wwv = params["wwv"];
  if (wwv.isArray()) {
    const std::string wwv_text = WriteJsonLine(wwv);
    LogI(kTag, "wwv para %s", wwv_text.c_str());
    wwv_code = asr_engine_->SetParam(wwv_text);
    wwv_handled = true;
  }
  const Json::Value& direct_ip = params["direct_ip"];
  if (direct_ip.isString() && !direct_ip.asString().empty()) {
    const std::string ip = direct_ip.asString();
    LogI(kTag, "set direct ip to %s", ip.c_str());
    asr_engine_->SetDirectIp(ip.c_str());
  }
  const Json::Value& httpdns = params["send_timeout_on_httpdns"];
  if (httpdns.isString()) {
    int32_t ms = DecimalOf(httpdns.asString());
    if (ms < kMinDnsTimeoutMs) {
      LogI(kTag, "reset httpdns to default val since too little");
      ms = kDefaultDnsTimeoutMs;
    }
    asr_engine_->SetHttpDnsTimeout(ms);
  }
  const Json::Value& localdns = params["send_timeout_on_localdns"];
  if (localdns.isString()) {
    int32_t ms = DecimalOf(localdns.asString());
    if (ms < kMinDnsTimeoutMs) {
      LogI(kTag, "reset localdns to default val since too little");
      ms = kDefaultDnsTimeoutMs;
    }
    asr_engine_->SetLocalDnsTimeout(ms);
  }
  const Json::Value& hotwords = params["hotwords"];
  if (hotwords.isArray()) {
    List<Hotword> list;
    for (const Json::Value& element : hotwords) {
      LogI(kTag, "get hotword");
      if (element.isNull()) {
        LogI(kTag, "word null");
        continue;
      }
      if (!element.isObject() || !element["name"].isString()) {
        LogE(kTag, "no name found skip");
        continue;
      }
      const std::string name = element["name"].asString();
      LogI(kTag, "get hotword %s", name.c_str());
      Hotword hotword;
      hotword.SetName(name.c_str());
      list.PushBack(hotword);
    }
    if (!list.empty()) {
      LogI(kTag, "go update hotword");
      asr_engine_->UpdateHotwords(list);
    }
  } else {
    LogI(kTag, "no hotwords");
  }
  const Json::Value& service_type = params["service_type"];
  if (service_type.isInt()) {
    int32_t type = service_type.asInt();
    if (type < kServiceTypeMin || type > kServiceTypeMax) {
      LogE(kTag, "illegal service type %d", type);
      return kOrvErrInvalidParam;
    }
    if (product_config_ != nullptr) product_config_->SetServiceType(type);
    asr_engine_->ResetKwsActors();
  }
  const Json::Value& kiv = params["kiv_config"];
  if (kiv.isObject()) {
    kiv_code = asr_engine_->UpdateKivAsrParams(kiv);
    kiv_handled = true;
  }
  bool bad_wuw = false;
  const Json::Value& wuws = params["wuw"];
  if (wuws.isArray()) {
    for (const Json::Value& element : wuws) {
      LogI(kTag, "get wuw");
      if (element.isNull()) {
        LogI(kTag, "wuw null");
        asr_engine_->UnloadDynamicWuw();
        continue;
      }
      if (!element.isObject() || !element["name"].isString()) {
        LogE(kTag, "no name found skip");
        continue;
      }
      const std::string name = element["name"].asString();
      LogI(kTag, "get wuw name %s", name.c_str());
      const std::string type = element["type"].isString() ? element["type"].asString() : "";
      LogI(kTag, "get wuw type %s", type.c_str());
      int32_t wuw_type;
      if (type == "main") {
        wuw_type = kWuwTypeMain;
      } else if (type == "action") {
        wuw_type = kWuwTypeAction;
      } else {
        LogE(kTag, "illegal wuw type %s", type.c_str());
        bad_wuw = true;
        break;
      }
      // Each new wake word is handed on once: the speech engine appends what
      // it is given, so handing the growing list would repeat the earlier ones.
      Wuw wuw;
      wuw.SetName(name.c_str());
      wuw.SetType(wuw_type);
      wuw.SetEnabled(true);
      List<Wuw> added;
      added.PushBack(wuw);
      asr_engine_->AddDynamicWuw(added);
    }
  }
  if (bad_wuw) return kOrvErrInvalidParam;
  if (kiv_handled) return kiv_code;
  if (wwv_handled) return wwv_code;
  return 0;
}

int32_t DialogEngineImpl::SetParameter(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    LogE(kTag, "parameter or value illegal!");
    return kOrvErrNullArgument;
  }
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return asr_engine_->SetParameter(name, value);
}

std::string DialogEngineImpl::GetParam(const std::string& key) { return asr_engine_->GetKwsVersion(key); }

int32_t DialogEngineImpl::SelectRecorder(int32_t id) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return asr_engine_->SelectRecorder(id);
}

int32_t DialogEngineImpl::ApplyAudioFormat(int32_t format) {
  LogD(kTag, "ApplyAudioFormat %d", format);
  return asr_engine_->SetAudioFormat(format);
}

std::string* DialogEngineImpl::TextBufferLocked(int32_t kind) {
  switch (kind) {
    case kInfoVpr:
      return &vpr_result_;
    case kInfoGender:
      return &gender_result_;
    case kInfoWuw:
      return &wuw_result_;
    case kInfoAsr:
      return &asr_result_;
    case kInfoDialog:
      return &dialog_result_;
    case kInfoTextDialog:
      return &text_dialog_result_;
    case kInfoTranscriber:
      return &transcriber_result_;
    case kInfoError:
      return &error_result_;
    default:
      return nullptr;
  }
}

void DialogEngineImpl::StoreText(int32_t kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  std::string* buffer = TextBufferLocked(kind);
  if (buffer != nullptr) *buffer = text;
}

int32_t DialogEngineImpl::GetInfoLength(int32_t kind) {
  if (kind < 0 || kind > kInfoKindMax) return -1;
  std::lock_guard<std::mutex> lock(result_mutex_);
  int32_t length = scheduler_.GetInfoLength(kind);
  if (length >= 1) return length;
  if (kind == kInfoTtsCache) return tts_cache_.empty() ? -1 : static_cast<int32_t>(tts_cache_.size());
  // The recorder cache is handed out as 16-bit little-endian samples: its
  // length is their byte count.
  if (kind == kInfoRecorderCache) {
    return recorder_cache_.empty() ? -1 : static_cast<int32_t>(recorder_cache_.size() * sizeof(int16_t));
  }
  std::string* text = TextBufferLocked(kind);
  if (text == nullptr || text->empty()) return -1;
  return static_cast<int32_t>(text->size()) + 1;
}

bool DialogEngineImpl::GetInfo(int32_t kind, InfoBuffer* buffer) {
  if (buffer == nullptr || kind < 0 || kind > kInfoKindMax) return false;
  std::lock_guard<std::mutex> lock(result_mutex_);
  if (scheduler_.GetInfo(kind, buffer)) return true;
  const int32_t length = buffer->GetLength();
  uint8_t* data = buffer->GetData();
  switch (kind) {
    case kInfoTtsCache: {
      if (tts_cache_.empty()) return false;
      if (static_cast<size_t>(length) != tts_cache_.size()) {
        LogE(kTag, "tts cache expect len[%d], but[%d]", static_cast<int32_t>(tts_cache_.size()), length);
        return false;
      }
      std::memcpy(data, tts_cache_.data(), tts_cache_.size());
      tts_cache_.clear();
      return true;
    }
    case kInfoRecorderCache: {
      if (recorder_cache_.empty()) return false;
      const size_t bytes = recorder_cache_.size() * sizeof(int16_t);
      if (static_cast<size_t>(length) != bytes) {
        LogE(kTag, "recorder cache expect len[%d], but[%d]", static_cast<int32_t>(bytes), length);
        return false;
      }
      for (size_t i = 0; i < recorder_cache_.size(); ++i) {
        const uint16_t sample = static_cast<uint16_t>(recorder_cache_[i]);
        data[2 * i] = static_cast<uint8_t>(sample & 0xFF);
        data[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
      }
      recorder_cache_.clear();
      return true;
    }
    case kInfoGender: {
      if (gender_result_.empty()) return false;
      const int32_t text_length = static_cast<int32_t>(gender_result_.size());
      if (length <= text_length) {
        LogE(kTag, "gender buffer expect len[%d], but[%d]", text_length, length);
        return false;
      }
      std::memcpy(data, gender_result_.data(), gender_result_.size());
      data[text_length] = 0;
      return true;
    }
    default:
      break;
  }
  std::string* text = TextBufferLocked(kind);
  if (text == nullptr || text->empty()) return false;
  const int32_t text_length = static_cast<int32_t>(text->size());
  if (length != text_length + 1) {
    const char* format = nullptr;
    switch (kind) {
      case kInfoVpr:
        format = "vpr buffer expect len[%d], but[%d]";
        break;
      case kInfoWuw:
        format = "wuw buffer expect len[%d], but[%d]";
        break;
      case kInfoAsr:
        format = "asr buffer expect len[%d], but[%d]";
        break;
      case kInfoDialog:
        format = "dialog buffer expect len[%d], but[%d]";
        break;
      case kInfoTextDialog:
        format = "text dialog buffer expect len[%d], but[%d]";
        break;
      case kInfoTranscriber:
        format = "transcriber buffer expect len[%d], but[%d]";
        break;
      default:
        format = "err_result buffer expect len[%d], but[%d]";
        break;
    }
    LogE(kTag, format, text_length, length);
    return false;
  }
  std::memcpy(data, text->data(), text->size());
  data[text_length] = 0;
  return true;
}

int32_t DialogEngineImpl::RequestAudioData(void* buffer, int32_t length) {
  if (listener_.on_need_audio_data == nullptr) return 0;
  // The performance file mode is not part of this build: the application's
  // audio is passed on as it came.
  return listener_.on_need_audio_data(this, buffer, length);
}

void DialogEngineImpl::RequestAudioState(int32_t state) {
  if (listener_.on_audio_state_changed != nullptr) listener_.on_audio_state_changed(this, state);
}

void DialogEngineImpl::OnRmsChanged(float* level, int32_t value) {
  if (listener_.on_rms_changed != nullptr) listener_.on_rms_changed(this, level, value);
}

bool DialogEngineImpl::RequestUpdateDialog(std::string& out) {
  LogI(kTag, "RequestUpdateDialog");
  if (listener_.on_request_update_dialog == nullptr) {
    LogE(kTag, "RequestUpdateDialog with listener null");
    return false;
  }
  RefString text;
  bool answer = listener_.on_request_update_dialog(this, &text);
  if (answer && !text.empty()) {
    out = text.c_str();
    LogI(kTag, "param=>%s", out.c_str());
    return true;
  }
  LogI(kTag, "update_dialog with %d or string is empty", answer ? 1 : 0);
  return answer;
}

// ---- Event thread ----

bool DialogEngineImpl::Offer(DialogEventRecord& record, std::string* uuid, bool* finished) {
  *finished = false;
  return scheduler_.ProcessEvent(record, uuid, finished);
}

void DialogEngineImpl::Deliver(int32_t what, int32_t code, int32_t event, bool finish) {
  EasyMessage message;
  message.what = what;
  message.param1 = code;
  message.param2 = event;
  message.param3 = finish ? 1 : 0;
  callback_handler_->HandleMessage(message);
}

void DialogEngineImpl::OfferAndNotify(int32_t event, const std::string& text, int32_t what, const char* drop_line,
                                      const char* occur_format) {
  DialogEventRecord record;
  record.event = event;
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "%s", drop_line);
    return;
  }
  LogI(kTag, occur_format, uuid.c_str());
  Deliver(what, 0, event, false);
}

void DialogEngineImpl::WakeStopWaiter() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  ++finish_marks_;
  stop_cond_.notify_all();
}

void DialogEngineImpl::DialogCallbackHandler::HandleMessage(EasyMessage& message) {
  const int32_t event = message.param2;
  LogD(kTag, "HandleMessage what %d", message.what);
  if (engine_->listener_.on_event_callback == nullptr) {
    LogE(kTag, "recv event %d but listener on_event_callback is nullptr", event);
    return;
  }
  if (engine_->cancel_flag_.load() && event != kEventText2ActionError && event != kEventText2ActionDialogResult) {
    LogW(kTag, "cancel flag setted event %d ignore", event);
    return;
  }
  LogD(kTag, "event callback %d", event);
  engine_->CallListener(event, message.param3 == 1);
  LogW(kTag, "HandleMessage what %d finish", message.what);
}

void DialogEngineImpl::HandleVadTimeout() {
  LogI(kTag, "dialog engine rcv vad timeout");
  DialogEventRecord record;
  record.event = kEventVadTimeout;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for vad timeout drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs vad timeout", uuid.c_str());
  Deliver(kWhatStatus, 0, kEventVadTimeout, true);
  WakeStopWaiter();
}

void DialogEngineImpl::HandleRecognitionResult(const std::string& text, bool partial, bool local) {
  LogI(kTag, "dialog engine receive %s recognition result %s", local ? "local" : "remote", text.c_str());
  DialogEventRecord record;
  record.event = partial ? kEventAsrPartialResult : kEventAsrResult;
  if (!local) record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such asr result, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs asr result", uuid.c_str());
  StoreText(kInfoAsr, text);
  Deliver(kWhatRecognition, 0, record.event, finished);
  if (finished) WakeStopWaiter();
}

void DialogEngineImpl::HandleVadStart() {
  OfferAndNotify(kEventVadStart, std::string(), kWhatStatus,
                 "cannot find dialog for vad start drop it", "dialog[%s] occur vad start");
}

void DialogEngineImpl::HandleVadEnd() {
  OfferAndNotify(kEventVadEnd, std::string(), kWhatStatus,
                 "cannot find dialog for vad end drop it", "dialog[%s] occur vad end");
}

void DialogEngineImpl::HandleKwsSpotted(int32_t type, int32_t credibility, const std::string& word) {
  // The keyword record reaching this handler carries no gender.
  constexpr int32_t kNoGender = -1;
  Json::Value keyword(Json::objectValue);
  keyword["type"] = type;
  keyword["credibility"] = credibility;
  keyword["word"] = word;
  keyword["gender_type"] = GenderName(kNoGender);
  const std::string json = WriteJson(keyword);
  LogI(kTag, "dialog engine recv kws=%s", json.c_str());
  DialogEventRecord record;
  record.event = kEventWuw;
  record.text = json;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for kws spotted, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs kws spotted", uuid.c_str());
  StoreText(kInfoWuw, json);
  Deliver(kWhatKwsSpotted, 0, kEventWuw, false);
  LogI(kTag, "dialog[%s] occurs kws spotted finished", uuid.c_str());
}

void DialogEngineImpl::HandleKwsStart() {
  OfferAndNotify(kEventWuwStart, std::string(), kWhatStatus,
                 "cannot find dialog for kws start drop it", "dialog[%s] occurs kws start");
}

void DialogEngineImpl::HandleKwsEnd(const std::string& text) {
  OfferAndNotify(kEventWuwEnd, text, kWhatKwsEnd,
                 "cannot find dialog for kws end, drop it", "dialog[%s] occurs kws end");
}

void DialogEngineImpl::HandleKwsTrusted() {
  OfferAndNotify(kEventWuwLocalTrusted, std::string(), kWhatKwsTrusted,
                 "cannot find dialog for kws start drop it", "dialog[%s] occurs kws start");
}

void DialogEngineImpl::HandleAsrInitDone(bool success) { LogI(kTag, "asr init done with %d", success ? 1 : 0); }

void DialogEngineImpl::HandleAsrError(int32_t code, const std::string& text) {
  LogI(kTag, "asr server error=%s", text.c_str());
  DialogEventRecord record;
  record.event = kEventAsrError;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for asr error, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs asr error[%d]", uuid.c_str(), record.event);
  status_.store(code);
  StoreText(kInfoError, text);
  Deliver(kWhatStatus, code, record.event, true);
  WakeStopWaiter();
}

void DialogEngineImpl::HandleSessionUpdate(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventSessionStart;
  record.task_id = TaskIdOf(text);
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for session update, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] update session", uuid.c_str());
}

void DialogEngineImpl::HandleDialogResult(const std::string& text, bool /*flag*/) {
  LogI(kTag, "dialog engine rcv dialog result");
  DialogEventRecord record;
  record.event = kEventDialogResult;
  record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleDialogResult cannot find dialog for such dialog result, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs dialog result", uuid.c_str());
  StoreText(kInfoDialog, text);
  const bool finish = !dialog_do_si_out_.load();
  Deliver(kWhatDialog, 0, kEventDialogResult, finish);
  if (finish) WakeStopWaiter();
}

void DialogEngineImpl::HandleText2ActionResult(int32_t code, const std::string& text) {
  StoreText(code == 0 ? kInfoTextDialog : kInfoError, text);
  status_.store(code);
  Deliver(kWhatDialog, code, code == 0 ? kEventText2ActionDialogResult : kEventText2ActionError, true);
}

void DialogEngineImpl::HandleWwvResult(int32_t keyword_type, bool accepted) {
  DialogEventRecord record;
  record.event = accepted ? kEventWuwConfirm : kEventWuwReject;
  std::string uuid;
  bool finished = false;
  bool taken = Offer(record, &uuid, &finished);
  const bool answered = taken && !finished;
  // Finish 0 while the dialog goes on; 1 when no dialog took it or it ended,
  // except for an action keyword ending its dialog.
  const bool finish = answered ? false : !(finished && keyword_type == kKeywordTypeAction);
  Deliver(kWhatWwv, 0, record.event, finish);
}

void DialogEngineImpl::HandleVprResult(const std::string& text) {
  LogI(kTag, "dialog engine rcv vpr result %s", text.c_str());
  DialogEventRecord record;
  record.event = kEventVprResult;
  record.text = VprUserOf(text);
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such vpr result, drop it");
    return;
  }
  StoreText(kInfoVpr, text);
  Deliver(kWhatVpr, 0, kEventVprResult, false);
}

void DialogEngineImpl::HandleAttrResult(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventAttrResult;
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog for such attr result, drop it");
    return;
  }
  StoreText(kInfoGender, text);
  Deliver(kWhatAttr, 0, kEventAttrResult, finished);
}

void DialogEngineImpl::HandleTtsData(const uint8_t* bytes, size_t count) {
  DialogEventRecord record;
  record.event = kEventTtsBinaryData;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleTtsData cannot find dialog for such dialog result, drop it");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    tts_cache_.insert(tts_cache_.end(), bytes, bytes + count);
  }
  Deliver(kWhatTtsData, 0, kEventTtsBinaryData, false);
}

void DialogEngineImpl::HandleTtsComplete(const std::string& text) {
  DialogEventRecord record;
  record.event = kEventTtsComplete;
  record.task_id = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleTtsComplete cannot find dialog for such dialog result, drop it");
    return;
  }
  Deliver(kWhatTtsComplete, 0, kEventTtsComplete, true);
  WakeStopWaiter();
}

void DialogEngineImpl::HandleWuwHint() {
  OfferAndNotify(kEventWuwHint, std::string(), kWhatWuwHint,
                 "cannot find dialog for resume", "dialog[%s] occur wuw hint");
}

void DialogEngineImpl::HandleBeforeConnection() {
  OfferAndNotify(kEventBeforeConnection, std::string(), kWhatBeforeConnection,
                 "cannot find dialog for resume", "dialog[%s] occur wuw hint");
}

void DialogEngineImpl::HandleWarning(int32_t code, const std::string& text) {
  LogW(kTag, "warnning with %d[%s]", code, text.c_str());
  status_.store(code);
  Deliver(kWhatStatus, code, kEventWarnning, false);
}

void DialogEngineImpl::HandleException(const std::string& text) {
  LogI(kTag, "ex with %s", text.c_str());
  Deliver(kWhatStatus, 0, kEventDialogEx, false);
}

void DialogEngineImpl::HandleSentenceEvent(int32_t event, const std::string& text) {
  DialogEventRecord record;
  record.event = event;
  record.task_id = TaskIdOf(text);
  record.text = text;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "cannot find dialog, drop it");
    return;
  }
  LogI(kTag, "dialog[%s] occurs sentence event %d", uuid.c_str(), event);
  StoreText(kInfoTranscriber, text);
  // The message ids of the sentence events run parallel to their events.
  const int32_t what = MSG_ASR_EVENT_SENTENCE_START + (event - kEventSentenceStart);
  Deliver(what, 0, event, finished);
  if (finished) WakeStopWaiter();
}

void DialogEngineImpl::HandleRecorderData(const int16_t* samples, size_t count, int32_t package_size) {
  DialogEventRecord record;
  record.event = kEventRecorderData;
  std::string uuid;
  bool finished;
  if (!Offer(record, &uuid, &finished)) {
    LogE(kTag, "HandleRecorderData cannot find dialog for such dialog result, drop it");
    return;
  }
  const size_t package = package_size > 0 ? static_cast<size_t>(package_size) : 0;
  bool deliver;
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    if (recorder_cache_.size() > kRecorderCachePackages * package) {
      LogE(kTag, "recorder cache(%d) overflow, clear it.", static_cast<int32_t>(recorder_cache_.size()));
      recorder_cache_.clear();
    } else {
      recorder_cache_.insert(recorder_cache_.end(), samples, samples + count);
    }
    deliver = recorder_cache_.size() >= package && !recorder_cache_.empty();
  }
  if (deliver) Deliver(kWhatRecorder, 0, kEventRecorderData, false);
}

}  // namespace orv
