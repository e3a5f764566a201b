/*
 * Carries out the dialog calls of the API layer, turning a request's text parameters into
 * configuration and engine calls. Init stores the application's callbacks and the engine handle
 * that the listener reads from other threads, and Release clears them again. Starts and stops are
 * stamped on the caller's thread (NoteStart, NoteStop) and checked against those stamps when they
 * run, so that a cancel made in between still overtakes them. StartDialog and StopWaitEnded share
 * the start numbers under starts_mutex_, through which a stop that ran out of its wait ends the
 * starts called before it. The last start is recorded so that RestartLastDialog can repeat it.
 */
#include "api/orv_dialog_ops.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

#include <json/value.h>

#include "api/orv_abs_layer.h"
#include "core/err_mgr.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/secrets.h"
#include "core/thread_safety.h"
#include "engine/dialog_config.h"
#include "sdk/orv.h"
#include "tts/ttssdk_itf.h"

namespace orvsdk {

namespace {

constexpr const char* kTag = "OrvAbsLayer";

// Upper end of the range RunStart accepts for "service_type". A service type added above it is
// refused until this changes.
constexpr int32_t kMaxServiceType = kServiceTypeTranscription;

// Text that does not begin with a number gives 0, and so does the empty text of an absent
// parameter; "12ab" gives 12. Callers that must tell 0 from absent have to test the text first.
int32_t ToInt(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// A sign or a space fails the test, so "-1" is not digits, and neither is empty text.
bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The configuration file "env" selects: digits with a value of at least 1
// give "orv_<env>.json" (the text as given), anything else "orv.json".
std::string ConfigFilePath(const std::string& workspace, const std::string& env) {
  // For example "2" selects orv_2.json, "02" selects orv_02.json, "0" or an absent env selects
  // orv.json, and "-1" is warned about and also selects orv.json.
  if (!env.empty() && !IsDigits(env)) {
    LogW(kTag, "env %s is not a number, use orv.json", env.c_str());
    return workspace + "/orv.json";
  }
  if (!env.empty() && ToInt(env) >= 1) return workspace + "/orv_" + env + ".json";
  return workspace + "/orv.json";
}

// "true"/"false" switches; anything else leaves `*out` alone and answers false.
bool ReadSwitch(const std::string& text, bool* out) {
  // The match is exact: "True", "1" and empty text are no switch, and the caller then keeps the
  // setting it has.
  if (text == "true") {
    *out = true;
    return true;
  }
  if (text == "false") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

// Synthesis is reached through this pointer, so SetSynthesisContext has no direct call to
// ttssdk_set_param.
OrvDialogOps::OrvDialogOps() : synthesis_param_(&ttssdk_set_param) {}

OrvDialogOps& OrvDialogOps::Instance() {
  // Engine threads may still call in while the process ends, so the object is not destroyed with
  // the other statics.
  static OrvDialogOps* ops = new OrvDialogOps;  // lives until process exit
  return *ops;
}

std::shared_ptr<DialogEngine> OrvDialogOps::Handle() {
  // The copy is made under the lock and returned, so the engine is used outside the lock while the
  // caller's reference keeps it alive.
  orv::MutexLock lock(handle_mutex_);
  return handle_;
}

void OrvDialogOps::CancelInProgress() {
  // Counted before the engine's count: a start or a stop that reads the
  // engine's count first and then finds this one unchanged is the engine's
  // to overtake.
  call_offs_.fetch_add(1);
  std::shared_ptr<DialogEngine> engine = Handle();
  if (engine != nullptr) engine->CancelInProgress();
}

void OrvDialogOps::CallOff() {
  call_offs_.fetch_add(1);  // before the engine's count, as above
  std::shared_ptr<DialogEngine> engine = Handle();
  if (engine != nullptr) engine->CountCancel();
}

// The first start gets number 1, because fetch_add answers the old value 0. Number 0 is thus left
// to mean a start that was not numbered, which the checks in StartDialog let pass.
void OrvDialogOps::NoteStart(OrvApiRequest& request) {
  request.call_offs_seen = call_offs_.load();
  request.start_number = starts_called_.fetch_add(1) + 1;
}

void OrvDialogOps::NoteStop(OrvApiRequest& request, std::chrono::steady_clock::time_point deadline) {
  request.call_offs_seen = call_offs_.load();
  // After three starts this is 3, so the stop's deadline reaches starts 1 to 3 and leaves a
  // fourth, called later, alone.
  request.starts_before = starts_called_.load();
  std::shared_ptr<DialogEngine> engine = Handle();
  // Without an engine stop_begun stays empty: StopWaitEnded then does nothing for this stop, and
  // StopOrCancel makes the note itself if an engine exists by then.
  if (engine == nullptr) return;
  request.stop_begun = engine->NoteStop();
  // The wait counts from the stop's call, not from this note.
  if (deadline < request.stop_begun->deadline) request.stop_begun->deadline = deadline;
}

void OrvDialogOps::StopWaitEnded(OrvApiRequest& request) {
  std::shared_ptr<DialogEngine> engine = Handle();
  // Held across the cancel: the stop may begin as soon as the start it waits
  // behind has been cancelled, and it must find itself marked then. (The
  // handler takes this lock before any engine lock, as here.)
  orv::MutexLock lock(request.mutex);
  // Once the handler has set stop_running it has taken its copy of stop_begun, and a mark made
  // here would no longer reach it.
  if (request.stop_running || !request.stop_begun || engine == nullptr) return;
  // The stop's deadline holds for every start called before it: those still
  // queued answer 240013 when their turn comes, and one that runs now is
  // cancelled (it waits, for the cloud say, or has yet to reach the engine,
  // which then sees the cancel). Behind anything else the stop runs when its
  // turn comes, its wait over.
  bool running = false;
  {
    // Taken inside request.mutex. Keep that order, and do not take a request's mutex while holding
    // starts_mutex_, or the two could block each other.
    orv::MutexLock starts(starts_mutex_);
    // The mark is only ever raised. If a stop with starts_before 5 has run out and then one with 3
    // does, it stays 5 and starts 4 and 5 remain called off.
    if (request.starts_before > starts_called_off_) starts_called_off_ = request.starts_before;
    // Zero means that no numbered start is running. With starts_before 2, a running start 2 is
    // cancelled, while a running start 3 was called after the stop and goes on.
    running = start_running_ != 0 && start_running_ <= request.starts_before;
  }
  if (running) {
    // Called after starts_mutex_ is released, so a start that is finishing can take that lock in
    // StartDialog while the engine cancels.
    engine->CancelStartInProgress();
    LogW(kTag, "stop wait ended behind the dialog start");
    // Set while request.mutex is still held. The handler copies stop_begun under the same mutex,
    // so it sees this mark even if the cancelled start lets it continue at once.
    request.stop_begun->start_timed_out = true;
  }
}

int OrvDialogOps::StopWaitMs() {
  std::shared_ptr<DialogEngine> engine = Handle();
  return engine != nullptr ? engine->StopWaitMs() : 0;
}

// True for a synchronous call made while the engine is stopping on its event thread: that stop
// cannot finish until the current callback returns, so waiting for it from inside the callback
// would not end.
bool OrvDialogOps::StopsAlreadyOnEventThread(const OrvApiRequest& request) {
  if (request.async) return false;  // its caller does not wait
  std::shared_ptr<DialogEngine> engine = Handle();
  if (engine == nullptr || !engine->IsStoppingOnEventThread()) return false;
  LogI(kTag, "stop on the event thread: the dialog is already stopping, its end follows this callback");
  return true;
}

// Counts a synchronous call whose caller blocks the dialog event thread. Asynchronous calls,
// cancels and releases are left out. The answer is true only when the call was counted, and
// EventThreadCallBegun then has to take it back.
bool OrvDialogOps::NoteEventThreadCall(int32_t what, OrvApiRequest& request) {
  if (request.async || what == OrvAbsLayer::MSG_API_CANCEL_DIALOG || what == OrvAbsLayer::MSG_API_RELEASE) {
    return false;
  }
  std::shared_ptr<DialogEngine> engine = Handle();
  if (engine == nullptr || !engine->IsOnEventThread()) return false;
  request.event_thread_waits.store(true);
  event_thread_calls_.fetch_add(1);
  // Woken after the count is raised, so that a waiter that looks at event_thread_calls_ again
  // finds the new value.
  engine->WakeStopWaiters();
  return true;
}

void OrvDialogOps::EventThreadCallBegun(OrvApiRequest& request) {
  // Both the handler that begins the request and the caller that stops waiting may come here. The
  // exchange lets one of them lower the count, so it goes down once for each time it went up.
  if (request.event_thread_waits.exchange(false)) event_thread_calls_.fetch_sub(1);
}

// Clears what Init stored. Events that arrive later find a null callback and are dropped by the
// listener.
void OrvDialogOps::ForgetCallbacks() {
  on_event_.store(nullptr);
  on_need_audio_.store(nullptr);
  on_audio_state_.store(nullptr);
  on_rms_.store(nullptr);
  user_data_.store(nullptr);
  std::shared_ptr<DialogEngine> dropped;
  {
    orv::MutexLock lock(handle_mutex_);
    // Swapping leaves handle_ empty and moves the reference to the local pointer, which is let go
    // after the lock has been released.
    dropped.swap(handle_);
  }
  // The last reference may end the engine, which takes the engine's own
  // locks: never under handle_mutex_.
  dropped.reset();
}

// Reads the configuration file, lays the request's parameters over it, initialises the engine and
// then publishes callbacks, handle and flag, in that order. Every failure returns before anything
// is published, so the application can simply initialise again.
int32_t OrvDialogOps::Init(OrvApiRequest& request) {
  if (initialized_.load()) {
    LogW(kTag, "already init");
    return orv::kOrvErrAlreadyInit;
  }
  // Placed after the check above, so a second initialise that is refused does not disturb the
  // error state of the running one.
  ErrMgr::Reset();
  const std::string workspace = request.GetParam("workspace");
  if (workspace.empty()) {
    LogE(kTag, "any of workspace dip dic div tid keep_alive is null");
    return orv::kOrvErrMissingParam;
  }
  LogI(kTag, "api init with workspace=%s", workspace.c_str());
  int32_t log_level = ToInt(request.GetParam("log_level"));
  // A level outside the known range falls back to verbose, the one that logs most. An absent level
  // has been read as 0 by then.
  if (log_level < kLogLevelVerbose || log_level > kLogLevelNone) log_level = kLogLevelVerbose;
  LogI(kTag, "log level is %d", log_level);
  const bool debug = ToInt(request.GetParam("debug")) == 1;
  LogI(kTag, "debug set to %d", debug ? 1 : 0);
  const bool save_waves = request.GetParam("save_wav") == "true";

  const std::string json_path = ConfigFilePath(workspace, request.GetParam("env"));
  if (access(json_path.c_str(), R_OK) != 0) {
    LogE(kTag, "%s cannot read or not exits!", json_path.c_str());
    return orv::kOrvErrDirAccess;
  }
  LogI(kTag, "USE JSON PATH %s", json_path.c_str());
  OrvConfig config(json_path.c_str(), workspace.c_str());
  // Readable, but it could not be opened: the same answer as a file that
  // cannot be read, not the later "config is missing".
  if (config.IsJsonOpenFailed()) {
    LogE(kTag, "%s cannot read or not exits!", json_path.c_str());
    return orv::kOrvErrDirAccess;
  }
  // From here on the request overrides the file. These four are set even when their parameters are
  // absent; most of the settings below are touched only when the request gives a value, so the
  // file's value stays.
  config.SetWorkspace(workspace.c_str());
  config.SetLogLevel(log_level);
  config.SetSaveLogs(debug);
  config.SetSaveWaves(save_waves);

  const std::string by_user = request.GetParam("enable_recorder_by_user");
  LogI(kTag, "enable recorder by user %s", by_user.c_str());
  // Any text other than "true" switches this off, unlike the ReadSwitch parameters, where an
  // unknown text is ignored.
  if (!by_user.empty()) config.SetEnableRecorderByUser(by_user == "true");
  const std::string upgrade = request.GetParam("upgrade_file");
  if (!upgrade.empty()) config.SetUpgradeFile(upgrade.c_str());
  bool flag = false;
  // `flag` is shared by all the switches below and holds a meaningful value only when ReadSwitch
  // answered true.
  if (ReadSwitch(request.GetParam("enable_dialog"), &flag)) config.SetEnableDialog(flag);
  const std::string service_mode = request.GetParam("service_mode");
  if (!service_mode.empty()) {
    LogI(kTag, "service mode is %s", service_mode.c_str());
    config.SetServiceMode(ToInt(service_mode));
  } else {
    LogI(kTag, "no service mode assigned, use val from config file");
  }
  const std::string url = request.GetParam("url");
  if (!url.empty()) config.SetUrl(url.c_str());
  const std::string app_key = request.GetParam("app_key");
  if (!app_key.empty()) config.SetKey(app_key.c_str());
  const std::string token = request.GetParam("token");
  if (!token.empty()) config.SetToken(token.c_str());
  const std::string device_id = request.GetParam("device_id");
  // The device id must come with the request; a value in the configuration file does not replace
  // it. The return comes before the engine is touched.
  if (device_id.empty()) {
    LogI(kTag, "no device_id? Sorry you are not permitted to use orv sdk ...");
    return orv::kOrvErrMissingParam;
  }
  config.SetDeviceId(device_id.c_str());
  if (ReadSwitch(request.GetParam("debug_wwv"), &flag)) {
    LogI(kTag, flag ? "enable debug wwv" : "disable debug wwv");
    config.SetDebugWwv(flag);
  }
  if (ReadSwitch(request.GetParam("want_orig_result"), &flag)) {
    LogI(kTag, flag ? "want original result" : "want text result");
    // The stored sense is the reverse of the parameter: "true" for the original result turns text
    // mode off. Without the parameter the earlier value stays.
    want_text_.store(!flag);
  }
  const std::string enable_wwv = request.GetParam("enable_wwv");
  if (ReadSwitch(enable_wwv, &flag)) {
    LogI(kTag, flag ? "enable wwv" : "disable wwv");
    config.SetEnableWwv(flag);
  } else if (!enable_wwv.empty()) {
    LogE(kTag, "wwv config invalid");
  }
  const std::string manual_audio = request.GetParam("audio_update_manually");
  if (ReadSwitch(manual_audio, &flag)) {
    LogI(kTag, flag ? "update audio manually" : "update audio with callback");
    // Also reversed: audio updated manually means that the callback recording is off.
    config.SetEnableCallbackRecording(!flag);
  } else if (!manual_audio.empty()) {
    LogE(kTag, "audio_update_manually config invalid");
  }

  const std::string debug_path = request.GetParam("debug_path");
  OrvConfig copy(config);
  Orv* orv = Orv::GetInstance();
  const int32_t rc = orv->Initialize(&copy, debug_path.empty() ? nullptr : debug_path.c_str());
  if (rc != 0) {
    LogI(kTag, "orv init failed");
    return rc;
  }
  // Stored before the listener is registered below, so the first event the engine reports already
  // finds its callback.
  on_event_.store(request.on_event);
  on_need_audio_.store(request.on_need_audio);
  on_audio_state_.store(request.on_audio_state);
  on_rms_.store(request.on_rms);
  user_data_.store(request.callbacks_user_data);
  std::shared_ptr<DialogEngine> handle = orv->GetDialogEngine();
  {
    orv::MutexLock lock(handle_mutex_);
    // Set ahead of the registration for the same reason: dialogListenerOnEvent takes its engine
    // from Handle() to fetch results.
    handle_ = handle;
  }
  if (handle != nullptr) {
    handle->RegisterDialogListener(MakeDialogListener(request.callbacks_user_data));
    // The engine keeps a pointer to this member. It stays valid because the OrvDialogOps object is
    // not destroyed before the process ends.
    handle->SetEventThreadCalls(&event_thread_calls_);
  }
  // Set last: until then StartDialog, StopDialog and CancelDialog answer that the SDK is not
  // initialised.
  initialized_.store(true);
  return 0;
}

int32_t OrvDialogOps::Release(OrvApiRequest&) {
  if (!initialized_.load()) {
    LogE(kTag, "release but orv is not init");
    return orv::kOrvErrNotInitialized;
  }
  // The engine is released while the callbacks are still stored, so events it reports on its way
  // down can reach the application. They are forgotten afterwards, and the flag falls even when
  // the release answers an error, which makes a new Init possible.
  const int32_t rc = Orv::GetInstance()->Release();
  ForgetCallbacks();
  initialized_.store(false);
  return rc;
}

int32_t OrvDialogOps::StartDialog(OrvAbsLayer& layer, OrvApiRequest& request) {
  // Marked running before the engine's count is read (RunStart): a stop's
  // deadline from then on cancels this start, which sees that cancel.
  {
    orv::MutexLock starts(starts_mutex_);
    // If a stop noted with starts_before 2 has run out of its wait, starts 1 and 2 end here
    // without reaching the engine, and start 3 goes on.
    if (request.start_number != 0 && request.start_number <= starts_called_off_) {
      LogW(kTag, "start called off: the stop called after it ran out of its wait");
      return orv::kOrvErrIllegalState;
    }
    start_running_ = request.start_number;
  }
  // Run without starts_mutex_: a start can take long, and StopWaitEnded needs that lock to find
  // out that this start is running and has to be cancelled.
  int32_t rc = RunStart(layer, request);
  orv::MutexLock starts(starts_mutex_);
  start_running_ = 0;
  // Only a success is replaced. A start that failed by itself keeps its own code, which tells the
  // caller more.
  if (rc == 0 && request.start_number != 0 && request.start_number <= starts_called_off_) {
    // The stop's deadline came as the start answered: the stop cancels the
    // dialog, and the start answers so.
    LogW(kTag, "start ended by the stop called after it, which ran out of its wait");
    rc = orv::kOrvErrIllegalState;
  }
  return rc;
}

// Builds the dialog's configuration from the request and starts it on the engine. Bad JSON in
// dialog_params is logged and the dialog starts with the defaults; an illegal service_type is the
// one value in it that refuses the start.
int32_t OrvDialogOps::RunStart(OrvAbsLayer& layer, OrvApiRequest& request) {
  if (!initialized_.load()) {
    LogE(kTag, "start dialog with orv not init");
    return orv::kOrvErrNotInitialized;
  }
  {
    // Recorded before the engine is tried, so a start that fails later is still the one
    // RestartLastDialog repeats. The lock is needed because that function runs on the dialog event
    // thread.
    orv::MutexLock lock(last_start_mutex_);
    last_start_.params = request.params;
    last_start_.on_completion = request.on_completion;
    last_start_.completion_user_data = request.completion_user_data;
    last_start_.on_event = request.on_event;
    last_start_.on_need_audio = request.on_need_audio;
    last_start_.on_audio_state = request.on_audio_state;
    last_start_.on_rms = request.on_rms;
    last_start_.callbacks_user_data = request.callbacks_user_data;
    last_start_.async = request.async;
    last_start_.valid = true;
  }
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "orv not init");
    return orv::kOrvErrNotInitialized;
  }
  // Read before the check below: a cancel made after the check is the
  // engine's to see.
  const uint64_t engine_cancels = engine->CancelCount();
  if (CalledOff(request)) {
    LogW(kTag, "start overtaken by a cancel");
    return orv::kOrvErrIllegalState;
  }
  const std::string dialog_params = request.GetParam("dialog_params");
  if (!dialog_params.empty()) {
    if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "load dialog params %s", orv::LoggableJson(dialog_params).c_str());
  } else {
    LogI(kTag, "dialog params remain empty");
  }
  const int32_t vad_mode = ToInt(request.GetParam("vad_mode"));
  LogI(kTag, "orv start vad mode %d", vad_mode);

  orv::DialogConfig config;
  config.SetVadMode(vad_mode);
  config.SetUserData("{}");
  // The name was stored by an earlier SetParam with "ParamSrModel", so a change takes effect with
  // the next start and not in a running dialog.
  config.SetModel(model_name_.c_str());
  config.CheckUuid();
  bool new_dialog = true;
  bool hint = false;
  bool gender = false;
  std::string app_key;
  std::string token;
  Json::Value root;
  if (!dialog_params.empty()) {
    if (!orv::ParseJson(dialog_params, orv::JsonParseMode::kStrict, &root)) {
      LogE(kTag, "parse params failed:%s", orv::LoggableJson(dialog_params).c_str());
    } else {
      const Json::Value* v = nullptr;
      // Each member counts only with the expected JSON type: is_new_dialog given as the string
      // "false" is ignored and the dialog is a new one.
      if ((v = orv::JsonMember(root, "is_new_dialog")) != nullptr && v->isBool()) new_dialog = v->asBool();
      if ((v = orv::JsonMember(root, "enable_gender_detection")) != nullptr && v->isBool()) gender = v->asBool();
      if ((v = orv::JsonMember(root, "app_key")) != nullptr && v->isString()) app_key = v->asString();
      if ((v = orv::JsonMember(root, "token")) != nullptr && v->isString()) token = v->asString();
      if ((v = orv::JsonMember(root, "enable_hint")) != nullptr && v->isBool()) hint = v->asBool();
      // Any integer is checked, also one outside 32 bits (a whole real too).
      if ((v = orv::JsonMember(root, "service_type")) != nullptr && v->isIntegral()) {
        // With the limits 0 and kMaxServiceType, -1 is refused, and so is a number too big for 64
        // bits, before the cast below could cut it to a wrong but valid type. 2.0 passes as 2.
        if (!v->isInt64() || v->asInt64() < 0 || v->asInt64() > kMaxServiceType) {
          LogE(kTag, "illegal service type %s", orv::WriteJsonLine(*v).c_str());
          return orv::kOrvErrInvalidParam;
        }
        // Written to the engine's own configuration and not to this dialog's, so it is not undone
        // when this start fails further down.
        if (OrvConfig* product = engine->GetConfig()) product->SetServiceType(static_cast<int32_t>(v->asInt64()));
      }
      int32_t timeout = 0;
      // A timeout of 0 or below is ignored, and the configuration keeps the value it already has.
      if ((v = orv::JsonMember(root, "vad_front_timeout")) != nullptr && v->isInt() &&
          (timeout = v->asInt()) >= 1) {
        LogI(kTag, "set vad front timeout %d", timeout);
        config.SetVadFrontTimeout(timeout);
      }
      if ((v = orv::JsonMember(root, "vad_back_timeout")) != nullptr && v->isInt() && (timeout = v->asInt()) >= 1) {
        LogI(kTag, "set vad back timeout %d", timeout);
        config.SetVadBackTimeout(timeout);
      }
      const Json::Value* data = orv::JsonMember(root, "data");
      if (data != nullptr && data->isObject()) {
        const Json::Value* hotwords = orv::JsonMember(*data, "hotwords");
        if (hotwords != nullptr && hotwords->isArray()) {
          orv::List<orv::Hotword> list;
          // Entries without a text "name" are skipped one by one: [{"name":"a"}, null, {"x":1}]
          // gives a list with just "a".
          for (const Json::Value& element : *hotwords) {
            LogI(kTag, "get hotword");
            const Json::Value* name = nullptr;
            if (element.isNull()) {
              LogI(kTag, "word null");
            } else if ((name = orv::JsonMember(element, "name")) != nullptr && name->isString()) {
              LogI(kTag, "get hotword %s", name->asCString());
              orv::Hotword word;
              word.SetName(name->asCString());
              list.PushBack(word);
            } else {
              LogE(kTag, "no name found skip");
            }
          }
          // An empty list is not sent, so "hotwords": [] does not clear words given earlier.
          // Otherwise the list goes both to the engine and into this dialog's configuration.
          if (!list.empty()) {
            LogI(kTag, "go update hotword");
            engine->UpdateHotwords(list);
            config.SetHotwords(list);
          }
        } else {
          LogI(kTag, "no hotwords");
        }
        if ((v = orv::JsonMember(*data, "kws_zubupload")) != nullptr && v->isString()) {
          // The value must be a JSON string: "true" gives 1, any other string 0, and a JSON
          // boolean is ignored.
          config.SetKwsZubUpload(v->asString() == "true" ? 1 : 0);
        }
        if ((v = orv::JsonMember(*data, "vad_in_zubupload")) != nullptr && v->isString()) {
          config.SetVadInZubUpload(v->asString() == "true" ? 1 : 0);
        }
      }
    }
  }
  const std::string last_uuid = layer.GetLastDialogUuid();
  // The last dialog is continued only if the parameters ask for it with is_new_dialog false and
  // there is one; otherwise a new id is made.
  if (new_dialog || last_uuid.empty()) {
    config.GenerateUuid();
  } else {
    config.SetUuid(last_uuid.c_str());
  }
  LogI(kTag, "gender detection %d", gender ? 1 : 0);
  config.SetEnableGenderDetection(gender ? 1 : 0);
  config.SetEnableHint(hint ? 1 : 0);
  if (!app_key.empty()) {
    LogV(kTag, "set appkey for dialog");
    config.SetAppKey(app_key.c_str());
  }
  if (!token.empty()) {
    config.SetToken(token.c_str());
    LogV(kTag, "set token for dialog");
  }
  config.CheckUuid();
  orv::DialogConfig copy(config);
  uint32_t dialog_id = 0;
  // The cancel count read before the CalledOff check goes along, so the engine can tell a cancel
  // made since then from an older one.
  const int32_t rc = engine->StartDialog(copy, &dialog_id, nullptr, engine_cancels);
  if (rc != 0) {
    LogE(kTag, "start dialog with error=%d", rc);
    return rc;
  }
  LogI(kTag, "update dialog id %s", copy.GetUuid());
  // Stored after success only. A failed start leaves the previous id in place, and a later dialog
  // can still continue that one.
  layer.SetLastDialogUuid(copy.GetUuid());
  return 0;
}

// Common path of stop and cancel: a null `stop` means cancel, which needs none of the stamps.
// no_engine_code is passed in because the two calls answer a missing engine with different codes.
int32_t OrvDialogOps::StopOrCancel(OrvApiRequest* stop, int32_t no_engine_code) {
  if (!initialized_.load()) {
    LogE(kTag, "cancel dialog with orv not init");
    return orv::kOrvErrNotInitialized;
  }
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "api not init yet");
    return no_engine_code;
  }
  int32_t rc;
  if (stop == nullptr) {
    rc = engine->StopDialog(true);
  } else {
    // Noted on the caller's thread when the stop was made (NoteStop), before
    // the check below: a cancel made after the check is the engine's to see.
    std::optional<orv::StopBegun> noted;
    {
      orv::MutexLock lock(stop->mutex);
      // Set in the same locked step as the copy: from here StopWaitEnded leaves this stop alone,
      // and a mark it made earlier is in the copy.
      stop->stop_running = true;
      noted = stop->stop_begun;
    }
    // The note is missing when there was no engine at the time of the call. The stop's wait then
    // counts from here.
    const orv::StopBegun begun = noted ? *noted : engine->NoteStop();
    // A cancel made since the stop was called has already ended what this stop was meant for, so
    // the engine is not asked again.
    if (CalledOff(*stop)) {
      LogW(kTag, "stop overtaken by a cancel");
      return orv::kOrvErrIllegalState;
    }
    rc = engine->StopDialog(begun);
  }
  if (rc != 0) LogE(kTag, "cancel dialog with error=%d", rc);
  return rc;
}

int32_t OrvDialogOps::CancelDialog(OrvApiRequest&) { return StopOrCancel(nullptr, orv::kOrvErrNoEngine); }

int32_t OrvDialogOps::StopDialog(OrvApiRequest& request) {
  return StopOrCancel(&request, orv::kOrvErrNotInitialized);
}

int32_t OrvDialogOps::ResumeDialog(OrvApiRequest&) {
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "api not init yet");
    return orv::kOrvErrNotInitialized;
  }
  const int32_t rc = engine->ResumeDialog();
  if (rc != 0) LogI(kTag, "resume failed");
  return rc;
}

// Two keys are treated specially and all others go straight to the engine. "ParamUserData" reaches
// both synthesis and the dialog engine, and the answer is the engine's.
int32_t OrvDialogOps::SetParam(OrvApiRequest& request) {
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "orv not init");
    return orv::kOrvErrNotInitialized;
  }
  const std::string key = request.GetParam("param_set_key");
  const std::string value = request.GetParam("param_set_value");
  LogI(kTag, "set param %s with value %s", key.c_str(), orv::LoggableParam(key, value.c_str()).c_str());
  if (key == "ParamUserData") {
    SetSynthesisContext(value);
    return engine->UpdateContext(value.c_str(), false);
  }
  if (key == "ParamSrModel") {
    // Kept here for the next start and not passed to the engine, so the answer is 0 whatever the
    // name is.
    model_name_ = value;
    return 0;
  }
  return engine->SetParameter(key.c_str(), value.c_str());
}

// Applies a JSON set of parameters. A sample rate in kiv_config is handled first, since it changes
// recorder and audio format; the whole text, that part included, then goes to the engine.
int32_t OrvDialogOps::SetParams(OrvApiRequest& request) {
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "api not init yet");
    return orv::kOrvErrNoEngine;
  }
  const std::string text = request.GetParam("param_set_params");
  Json::Value root;
  if (!orv::ParseJson(text, orv::JsonParseMode::kStrict, &root)) {
    LogE(kTag, "parse param failed");
    return orv::kOrvErrInvalidParam;
  }
  const Json::Value* kiv = orv::JsonMember(root, "kiv_config");
  const Json::Value* rate = kiv != nullptr && kiv->isObject() ? orv::JsonMember(*kiv, "sample_rate") : nullptr;
  if (kiv != nullptr && kiv->isObject() && kiv->isMember("sample_rate")) {
    // A sample_rate that is present but no integer, such as "16000" in quotes, is refused rather
    // than skipped, before anything has been changed.
    if (rate == nullptr || !rate->isInt()) {
      LogE(kTag, "config sample_rate only support int");
      return orv::kOrvErrInvalidParam;
    }
    const int32_t sample_rate = rate->asInt();
    LogI(kTag, "set parameter sample rate %d", sample_rate);
    int32_t recorder = 0;
    int32_t format = 0;
    // The rate selects a pair: 8000 gives recorder 1 with format 0, and 16000 gives recorder 0
    // with format 1. Any other rate is refused with nothing switched.
    if (sample_rate == 8000) {
      recorder = 1;
      format = 0;
    } else if (sample_rate == 16000) {
      recorder = 0;
      format = 1;
    } else {
      LogE(kTag, "config sample_rate only support 16000 and 8000");
      return orv::kOrvErrInvalidParam;
    }
    Orv* orv = Orv::GetInstance();
    // Remembered before the switch, because after SelectRecorder there would be no way to tell
    // which recorder to go back to.
    const int32_t previous = orv->GetCurrentRecorder();
    int32_t rc = orv->SelectRecorder(recorder);
    if (rc != 0) return rc;
    rc = engine->ApplyAudioFormat(static_cast<uint32_t>(format));
    if (rc != 0) {
      // Recorder and format must agree: go back to the recorder that was
      // in use.
      LogE(kTag, "apply audio format %d failed %d, back to recorder %d", format, rc, previous);
      orv->SelectRecorder(previous);
      return rc;
    }
  }
  LogI(kTag, "go set params");
  const int32_t rc = engine->SetParam(text.c_str());
  if (rc != 0) LogE(kTag, "set param with error=%d", rc);
  return rc;
}

int32_t OrvDialogOps::TextDialog(OrvAbsLayer& layer, OrvApiRequest& request) {
  const std::string context = request.GetParam("context");
  const std::string text = request.GetParam("text");
  const int32_t new_dialog_id = ToInt(request.GetParam("new_dialog_id"));
  const std::string dialog_params = request.GetParam("dialog_params");
  if (!dialog_params.empty()) {
    if (IsLogWritten(kLogLevelInfo)) {
      LogI(kTag, "text2action dialog params %s", orv::LoggableJson(dialog_params).c_str());
    }
  } else {
    LogI(kTag, "text2action params remain empty");
  }
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "api not init yet");
    return orv::kOrvErrNoEngine;
  }
  orv::DialogConfig config;
  const std::string last_uuid = layer.GetLastDialogUuid();
  // Only 1 asks for a new dialog. An absent parameter reads as 0 and continues the last one, the
  // opposite of a voice start, where a new dialog is the default.
  if (new_dialog_id != 1 && !last_uuid.empty()) {
    config.SetUuid(last_uuid.c_str());
  } else {
    config.GenerateUuid();
  }
  if (!dialog_params.empty()) {
    Json::Value root;
    if (!orv::ParseJson(dialog_params, orv::JsonParseMode::kStrict, &root)) {
      // As with a voice start, unreadable parameters are logged and the dialog goes on without
      // them.
      LogE(kTag, "parse text2action params failed");
    } else {
      const Json::Value* action = orv::JsonMember(root, "action_type");
      if (action != nullptr && action->isString()) {
        LogD(kTag, "action_type %s", action->asCString());
        // Other action types are logged and dropped, and the configuration keeps its default.
        if (action->asString() == "proactive") config.SetActionType(action->asCString());
      }
      const Json::Value* extend = orv::JsonMember(root, "extend_info");
      if (extend != nullptr && extend->isObject()) config.SetText2ActionExInfo(orv::WriteJson(*extend).c_str());
    }
  }
  config.CheckUuid();
  orv::DialogConfig copy(config);
  LogI(kTag, "use dialog id %s", copy.GetUuid());
  const int32_t rc = engine->StartTextDialog(copy, text.c_str(), context.c_str());
  if (rc != 0) {
    LogE(kTag, "start text dialog with error=%d", rc);
    return rc;
  }
  LogI(kTag, "update dialog id %s", copy.GetUuid());
  // Voice and text dialogs share this id, so a voice start with is_new_dialog false can continue a
  // text dialog, and the other way round.
  layer.SetLastDialogUuid(copy.GetUuid());
  return 0;
}

int32_t OrvDialogOps::TextDialogCancel(OrvApiRequest&) {
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  if (engine == nullptr) {
    LogE(kTag, "api not init yet");
    return orv::kOrvErrNoEngine;
  }
  const int32_t rc = engine->CancelTextDialog();
  if (rc != 0) {
    LogI(kTag, "cancel text2action failed");
    return rc;
  }
  LogI(kTag, "cancel text2action done");
  return 0;
}

void OrvDialogOps::SetSynthesisContext(const std::string& context) {
  // Loaded once into a local, so the pointer that is tested is the one that is called.
  SynthesisParamFn fn = synthesis_param_.load();
  if (fn != nullptr) fn("context", context.c_str());  // its code is not used
}

// Drops the flag alone; the callbacks and the handle stay as they are. Starts and stops are
// refused from then on, and a new Init is accepted.
void OrvDialogOps::LayerExit() { initialized_.store(false); }

bool OrvDialogOps::GetParam(const std::string& name, std::string* value) {
  // The handle keeps the engine alive for this call, also across a release.
  std::shared_ptr<DialogEngine> engine = Orv::GetInstance()->GetDialogEngine();
  // On false `*value` is left as it was. An empty text with true is an answer from the engine.
  if (engine == nullptr) {
    LogE(kTag, "api start not init yet");
    return false;
  }
  *value = engine->GetParam(name);
  return true;
}

// Repeats the recorded start through the layer, like a call of the application, so it takes its
// turn behind requests already queued. The listener calls it after a rejected keyword.
void OrvDialogOps::RestartLastDialog(OrvAbsLayer& layer) {
  LogI(kTag, "restart dialog with last dialog config");
  auto request = std::make_shared<OrvApiRequest>();
  {
    orv::MutexLock lock(last_start_mutex_);
    if (!last_start_.valid) {
      LogI(kTag, "no dialog started yet, nothing to restart");
      return;
    }
    // Copied under the lock, which is released before posting, so RunStart can write the record
    // again without meeting this lock.
    request->params = last_start_.params;
    request->on_event = last_start_.on_event;
    request->on_need_audio = last_start_.on_need_audio;
    request->on_audio_state = last_start_.on_audio_state;
    request->on_rms = last_start_.on_rms;
    request->callbacks_user_data = last_start_.callbacks_user_data;
  }
  // Posted without the application's completion and never waited for: this
  // runs on the dialog event thread, which a stop on "abs_handler_thread" may
  // be waiting for.
  request->async = true;
  const int32_t rc = layer.StartDialog(std::move(request));
  // There is no caller to tell about a failure, so it is logged and the dialog stays ended.
  if (rc != 0) LogE(kTag, "restart dialog post failed %d", rc);
}

}  // namespace orvsdk
