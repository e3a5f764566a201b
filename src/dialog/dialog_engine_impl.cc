// The dialog engine's API operations: initialise and release, the dialog
// commands, the parameters, and the audio requests passed on to the
// application. The event handlers are in dialog_engine_events.cc, the result
// buffers in dialog_engine_results.cc, the stops and cancels in
// dialog_engine_stop.cc.
#include "dialog/dialog_engine_impl.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cloud/kiv_config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "dialog/context_names.h"
#include "dialog/dialog_events.h"

namespace orv {

namespace {

constexpr const char* kTag = "DialogEngineImpl";

constexpr int32_t kInitialServiceMode = kModeAsrCloud;
constexpr const char* kGrammarTag = "default_tag";
constexpr int32_t kDefaultLanguage = 0;

// Service types SetParam accepts.
constexpr int32_t kServiceTypeMin = kServiceTypeAsr;
constexpr int32_t kServiceTypeMax = kServiceTypeTranscription;
// DNS send time-outs below this are replaced by the default.
constexpr int32_t kMinDnsTimeoutMs = 500;
constexpr int32_t kDefaultDnsTimeoutMs = 5000;

constexpr int32_t kWuwTypeMain = 0;
constexpr int32_t kWuwTypeAction = 1;

bool UsesLocalRecognition(int32_t mode) { return mode == kModeFullMix || mode == kModeFullLocal || mode == kModeAsrMix || mode == kModeAsrLocal; }

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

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

DialogEngineImpl::DialogEngineImpl(OrvConfig* product_config, const AsrEngineFactory& factory,
                                   std::shared_ptr<const void> config_source)
    : service_mode_(kInitialServiceMode),
      config_source_(std::move(config_source)),
      product_config_(product_config),
      event_callback_(this),
      asr_engine_(factory(this, &event_callback_)),
      scheduler_(*asr_engine_, dialogs_made_) {
  scheduler_.SetProductConfig(product_config);
  LogI(kTag, "DialogEngineImpl::DialogEngineImpl");
}

DialogEngineImpl::~DialogEngineImpl() {
  bool initialized;
  {
    orv::MutexLock lock(engine_mutex_);
    initialized = initialized_;
  }
  if (initialized) Release();
  // The event thread's handlers use the speech engine and the scheduler: end
  // it before they go.
  event_callback_.Stop();
}

int32_t DialogEngineImpl::Initialize(const std::vector<AudioConfig>& audio_configs, OrvConfig* product_config,
                                     const KivConfig& kiv_config, const std::string& save_path) {
  orv::MutexLock lock(engine_mutex_);
  LogI(kTag, "DialogEngineImpl::Initialize");
  if (product_config != nullptr) {
    product_config_.store(product_config);
    scheduler_.SetProductConfig(product_config);
  }
  OrvConfig* config = product_config_.load();
  bool recorder_by_user = config != nullptr && config->IsEnableRecorderByUser();
  bool callback_recording = config == nullptr || config->IsEnableCallbackRecording();
  std::string workspace = config != nullptr ? TextOrEmpty(config->GetWorkspace()) : "";
  save_path_ = save_path;
  if (config != nullptr) service_mode_.store(config->GetServiceMode());
  const int32_t service_mode = service_mode_.load();
  LogI(kTag, "dialog engine use mode=%d", service_mode);
  bool local_sr = UsesLocalRecognition(service_mode);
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

  // The event thread is not running: a trace left by a release goes.
  event_thread_.Assert();
  text_traces_due_.clear();
  if (event_callback_.Start() != 0) {
    LogE(kTag, "start event thread failed");
    return kOrvErrThreadCreate;
  }
  int32_t rc = asr_engine_->Initialize(audio_configs, recorder_by_user, callback_recording, local_sr, kGrammarTag,
                                       workspace, save_path_, kDefaultLanguage, service_mode, kiv_config, context);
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
  EndInProgress();
  {
    orv::MutexLock lock(engine_mutex_);
    if (!initialized_) {
      LogE(kTag, "init status invalid %d", 0);
      return false;
    }
    initialized_ = false;
    cancel_flag_.store(true);
    EndTextDialog();
    scheduler_.CancelDialog();
    performance_.EndTest();
  }
  asr_engine_->Uninitialize();
  // The speech engine's uninitialisation ends the event thread; make sure of
  // it even when that report went missing.
  event_callback_.Stop();
  return true;
}

void DialogEngineImpl::RegisterDialogListener(const DialogListener& listener) { listener_ = listener; }

namespace {

// The record handed over on this thread while its listener runs, else null.
thread_local const void* t_handed_over = nullptr;

}  // namespace

const DialogEngineImpl::HandedOver* DialogEngineImpl::HandedOverHere() const {
  const auto* record = static_cast<const HandedOver*>(t_handed_over);
  return record != nullptr && record->engine == this ? record : nullptr;
}

void DialogEngineImpl::CallListener(int32_t event, bool finish, const std::string* uuid, const HandedOver* record) {
  std::string current;
  if (uuid == nullptr && record != nullptr) uuid = &record->uuid;
  if (uuid == nullptr) {
    orv::MutexLock lock(result_mutex_);
    current = dialog_uuid_;
    uuid = &current;
  }
  // A listener call made inside another's (a start from the callback of a
  // finishing event) reads the engine as it is now.
  const void* outer = t_handed_over;
  t_handed_over = record;
  listener_.on_event_callback(listener_.user_data, uuid->c_str(), event, finish);
  t_handed_over = outer;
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

int32_t DialogEngineImpl::StartDialog(const DialogConfig& config, uint32_t* dialog_id, const char* text,
                                      uint64_t cancels_seen) {
  // Counted before the engine lock: a cancel made after that, while this
  // start cannot be reached yet, overtakes it (see below).
  const uint64_t cancels = cancels_seen;
  orv::MutexLock lock(engine_mutex_);
  if (!initialized_) {
    LogI(kTag, "start but dialog not init");
    return kOrvErrIllegalState;
  }
  if (listener_.on_event_callback == nullptr || listener_.on_need_audio_data == nullptr ||
      listener_.on_audio_state_changed == nullptr) {
    LogE(kTag, "event listener is nullptr");
    return kOrvErrListener;
  }
  // The end of a dialog stopped on the event thread is still to come: the
  // new dialog would take its place (and its configuration the one that
  // dialog's handlers read), and that end would be lost. A start from
  // another thread waits for that end, at most until the stop's wait would
  // have ended; one the event thread waits for (made in its callback) cannot
  // wait for an end that thread delivers only after it.
  if (!event_callback_.IsOnThread() && !EventThreadWaitsForCall()) WaitForStoppedDialogsEnd(cancels);
  if (scheduler_.ForegroundStoppedWithin(stop_wait_ms_.load())) {
    // Its end is on its way (from inside the callback that stopped it, it
    // comes once that callback has returned): a dialog started now would be
    // offered that end and drop it, and the configuration its handlers read
    // stays its own. After the stop wait it is given up.
    LogE(kTag, "the stopped dialog has not delivered its end yet: start the next dialog on its finishing event");
    return kOrvErrNoDialog;
  }
  // A text dialog in progress runs on beside the voice dialog and ends with
  // its own outcome (a text dialog's start cancels the voice dialog).
  dialog_config_ = config;
  dialog_do_si_out_.store(config.IsDoSiOut());
  performance_flag_.store(dialog_config_.IsPerformanceMode());
  if (dialog_config_.IsPerformanceMode()) {
    // The test list replaces the microphone: the next test's audio is fed in
    // and its latencies measured.
    const char* path = dialog_config_.GetPerformanceFile();
    LogI(kTag, "Performance File Path %s", TextOrEmpty(path));
    int32_t vad_mode = dialog_config_.GetVadMode();
    const int32_t rc = performance_.StartDialog(path, save_path_, &vad_mode);
    if (rc == PerformanceMode::kErrFinished) {
      CallListener(kEventPerformanceFinish, true);
      return kOrvErrPerformance;
    }
    if (rc != 0) return rc;
    dialog_config_.SetVadMode(vad_mode);
  }
  // Held until this start returns: the scheduler drops its own reference
  // as soon as the dialog ends (its failed cloud start, a cancel), which
  // may come before the start has returned.
  const std::shared_ptr<DialogImpl> dialog = scheduler_.NewDialog(dialog_config_);
  if (dialog == nullptr) return kOrvErrNoDialog;
  const uint32_t id = dialog->GetId();
  if (dialog_id != nullptr) *dialog_id = id;
  LogI(kTag, "alloc new dialog[%d]", static_cast<int>(id));
  {
    orv::MutexLock results(result_mutex_);
    dialog_id_ = id;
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
  SetStarting(true);
  // A cancel that came before the flag was up found no start to end and now
  // waits for the engine lock: the start gives way to it instead of making it
  // wait out the cloud's start.
  int32_t rc = kOrvErrIllegalState;
  if (cancels_.load() != cancels) {
    LogW(kTag, "start of dialog[%d] overtaken by a cancel", static_cast<int>(id));
  } else {
    rc = scheduler_.StartDialog(dialog, text);
  }
  SetStarting(false);
  if (rc == 0 && cancels_.load() != cancels) {
    // Too late for the speech engine's start to see (vad modes 1 and 2 wait
    // for nothing once the audio-open callback that cancels let them go on).
    LogW(kTag, "start of dialog[%d] ended by a cancel", static_cast<int>(id));
    rc = kOrvErrIllegalState;
  }
  if (rc != 0) {
    LogE(kTag, "start dialog failed, do cancel in case of asr state chaos");
    StopProcedure(true);
    return rc;
  }
  CallListener(kEventAsrInitialized, false);
  LogI(kTag, "start dialog end");
  return 0;
}

void DialogEngineImpl::EndTextDialog() {
  {
    orv::MutexLock text(text_dialog_mutex_);
    if (live_text_dialog_ == 0) return;
    live_text_dialog_ = 0;
  }
  LogI(kTag, "end the text dialog in progress");
  asr_engine_->StopTextDialog();
}

void DialogEngineImpl::CancelWithFallback() {
  if (scheduler_.CancelDialog() != 0) {
    LogI(kTag, "sched stop dialog failed try force cancel engine and recorder");
    asr_engine_->Cancel();
  }
}

int32_t DialogEngineImpl::StartTextDialog(const DialogConfig& config, const char* text, const char* context_text) {
  orv::MutexLock lock(engine_mutex_);
  if (!initialized_) {
    LogI(kTag, "start but dialog not init");
    return kOrvErrNotInitialized;
  }
  StopProcedure(true);
  // Cleared before the start: the answer can come before the start returns.
  {
    orv::MutexLock results(result_mutex_);
    text_dialog_result_.clear();
  }
  if (++text_dialogs_ == 0) ++text_dialogs_;  // 0 stands for none
  int32_t rc;
  {
    orv::MutexLock text_dialog(text_dialog_mutex_);
    rc = asr_engine_->StartTextDialog(config, text, context_text, text_dialogs_);
    // A start refused while one runs leaves that one in progress; a started
    // one follows any other.
    if (rc == 0) live_text_dialog_ = text_dialogs_;
  }
  if (rc != 0) {
    LogE(kTag, "start failed");
    return rc;
  }
  return 0;
}

int32_t DialogEngineImpl::CancelTextDialog() {
  orv::MutexLock lock(engine_mutex_);
  {
    orv::MutexLock text_dialog(text_dialog_mutex_);
    live_text_dialog_ = 0;
  }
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
  // The application's call, about the dialog that is current now.
  if (scheduler_.ProcessEvent(record, &uuid, &finished)) {
    LogI(kTag, "resume dialog[%s]", uuid.c_str());
    return 0;
  }
  LogE(kTag, "cannot find dialog for resume");
  return kOrvErrIllegalState;
}

int32_t DialogEngineImpl::UpdateContext(const char* context_text, bool flag) {
  orv::MutexLock lock(engine_mutex_);
  if (cancel_flag_.load()) {
    LogE(kTag, "cancel flag setted reject update");
    return kOrvErrIllegalState;
  }
  return asr_engine_->UpdateContext(context_text, flag);
}

int32_t DialogEngineImpl::UpdateHotwords(const List<Hotword>& hotwords) {
  orv::MutexLock lock(engine_mutex_);
  return asr_engine_->UpdateHotwords(hotwords);
}

int32_t DialogEngineImpl::SetParam(const char* json) {
  orv::MutexLock lock(engine_mutex_);
  const std::string text = TextOrEmpty(json);
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "SetParam with %s", LoggableJson(text).c_str());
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
    if (OrvConfig* product = product_config_.load()) product->SetServiceType(type);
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
  orv::MutexLock lock(engine_mutex_);
  return asr_engine_->SetParameter(name, value);
}

std::string DialogEngineImpl::GetParam(const std::string& key) { return asr_engine_->GetKwsVersion(key); }

int32_t DialogEngineImpl::SelectRecorder(int32_t id) {
  orv::MutexLock lock(engine_mutex_);
  return asr_engine_->SelectRecorder(id);
}

int32_t DialogEngineImpl::ApplyAudioFormat(int32_t format) {
  LogD(kTag, "ApplyAudioFormat %d", format);
  return asr_engine_->SetAudioFormat(format);
}
int32_t DialogEngineImpl::RequestAudioData(void* buffer, int32_t length) {
  if (listener_.on_need_audio_data == nullptr) return 0;
  // Read before the application's callback: a release made inside it ends
  // this engine before the callback returns.
  const bool performance = performance_.IsActive();
  const int32_t delivered = listener_.on_need_audio_data(this, buffer, length);
  if (delivered <= 0 || !performance) return delivered;
  // In performance file mode the test's audio replaces what the application
  // delivered, as many bytes as it delivered.
  return performance_.ReadAudio(buffer, delivered);
}

void DialogEngineImpl::RequestAudioState(int32_t state) {
  if (listener_.on_audio_state_changed != nullptr) listener_.on_audio_state_changed(this, state);
}

AudioStateTarget DialogEngineImpl::StateTarget() const {
  if (listener_.audio_state_target == nullptr) return nullptr;
  return listener_.audio_state_target(const_cast<DialogEngineImpl*>(this));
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

}  // namespace orv
