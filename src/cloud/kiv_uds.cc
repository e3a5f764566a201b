/*
 * Runs dialog requests against the cloud: audio or a text query goes in, and recognition, wake
 * word, voiceprint and dialog results come back through a listener. KivUds packs each call into a
 * message, with the larger arguments in a heap payload, and Core handles it on the looper thread,
 * where the request is built, stopped, cancelled or executed. Init comes before everything else,
 * and a query needs a request that an earlier Start has built. Events arrive in static callbacks
 * that find the Core through user data. State that crosses threads is atomic or guarded by a
 * mutex, while the request is handled through messages.
 */
#include "cloud/kiv_uds.h"

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <utility>

#include "cloud/kiv_looper_wrapper.h"
#include "cloud/kiv_request_param.h"
#include "cloud/kiv_wrapper_codes.h"
#include "cloud/kiv_wwv.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"

namespace {
constexpr const char* kTag = "KivUds";
// Has to differ from the codes in the default Messages{} given to the base, since HandleOther
// recognises a query by this number alone.
constexpr int32_t kMsgExecuteQuery = 4;

// What a start message carries.
struct StartRecord : KivLooperPayload {
  // Members are copies of the arguments of Start, so the caller's strings may go away before the
  // looper reads them. The cloud VAD switch and its two silences are not here; they travel as
  // param1 to param3 of the message.
  orv::Context context;
  std::string wake_word;
  std::string wake_word_model;
  bool wakeup_free = false;
  // Takes precedence over the model in the configuration; when both are empty, no speech_model is
  // sent.
  std::string speech_model;
  std::vector<std::string> vocabulary;
  // Sent twice, as dialog_context and as query_context; likewise dialog_id below also serves as
  // session_id.
  std::string dialog_data;
  std::string dialog_id;
  // Empty turns voice recognition off for the request, and vpr_service_id is then not sent.
  std::string vpr_group_id;
  std::string vpr_service_id;
  bool gender_detection = false;
  std::string task_id;
  const char* ReleaseLine() const override { return "release start"; }
};

// The context an end or a query carries.
struct ContextPayload : KivLooperPayload {
  orv::Context context;
  // Default for payloads made by End; ExecuteQuery replaces it. Only the pointer is kept, so it
  // must point to text that outlives the payload, such as a literal.
  const char* release_line = "release end";
  const char* ReleaseLine() const override { return release_line; }
};

// Request parameters are passed as text, so flags have to be spelled out.
const char* Bool(bool on) { return on ? "true" : "false"; }
}  // namespace

class KivUds::Core : public KivLooperWrapper {
 public:
  Core() : KivLooperWrapper(kTag, "kiv_uds_thread", Messages{}) {}

  KivUdsListener listener;  // written by Init while no request runs
  // Holds the value of the latest dialog result, not a running maximum: 300 followed by 200 leaves
  // 200. It goes back to 0 for each new request, and is atomic because an event callback writes it
  // while GetMaxLatency reads it from the caller's side.
  std::atomic<int> max_latency{0};
  // Needed because Start writes the group id on the caller's thread while the wake word callback
  // reads it.
  orv::Mutex group_mutex;
  std::string vpr_group_id GUARDED_BY(group_mutex);
  orv::Mutex trigger_mutex;
  orv::CondVar trigger_cv;
  bool start_triggered GUARDED_BY(trigger_mutex) = false;
  bool send_result = false;      // looper thread only
  // Lets HandleOther tell a failure the listener has been told of from one that execute reports
  // only through its result.
  std::atomic<bool> failure_reported{false};  // a failure event came during a query

 protected:
  // Turns the start record and the current configuration into a request. A missing record or a
  // failed creation returns null. Callbacks are registered before the request is created, so that
  // it is made with its handlers in place.
  std::unique_ptr<KivRequest> MakeRequest(orv::EasyMessage& start, const KivConfig& config) override {
    auto* record = static_cast<StartRecord*>(start.obj);
    if (record == nullptr) return nullptr;
    max_latency.store(0);
    LogConnect(config);
    const bool direct = config.GetEnableDirectHost() == "true";
    if (direct) LogI(kTag, "use direct host %s", config.GetHost().c_str());
    callbacks().setOnRecognitionStarted(&UdsOnStarted, this);
    callbacks().setOnRecognitionResultChanged(&UdsOnResultChanged, this);
    callbacks().setOnRecognitionCompleted(&UdsOnCompleted, this);
    callbacks().setOnDialogResultGenerated(&UdsOnDialogResultGenerated, this);
    callbacks().setOnWakeWordVerificationCompleted(&UdsOnWwvCompleted, this);
    callbacks().setOnVprCompleted(&UdsOnVoiceRecognitionCompleted, this);
    callbacks().setOnOperationWarning(&UdsOnOperationWarnning, this);
    callbacks().setOnTaskFailed(&UdsOnOperationFailed, this);
    callbacks().setOnChannelClosed(&UdsOnChannelClosed, this);
    std::unique_ptr<KivRequest> request(client().createDialogAssistant(table()));
    if (request == nullptr) return nullptr;
    KivRequest* r = request.get();
    SetParam(r, "Url", config.GetUrl());
    if (direct) SetParam(r, "DirectHost", "true");
    SetParam(r, "appkey", config.GetKey());
    SetParam(r, "sdkver", TextUtils::GetVersion());
    if (!record->task_id.empty()) SetParam(r, "TaskId", record->task_id);
    SetParam(r, "format", config.GetSrFormat());
    SetParam(r, "sample_rate", config.GetSampleRate());
    SetParam(r, "dialog_id", record->dialog_id);
    SetParam(r, "session_id", record->dialog_id);
    SetParam(r, "dialog_context", record->dialog_data);
    SetParam(r, "query_context", record->dialog_data);
    const int dns_timeout = ParamTextToInt(config.GetDnsTimeout().c_str());
    LogI(kTag, "set dns timeout %d", dns_timeout);
    r->setDnsTimeout(dns_timeout);
    // Taken from the record, so the request gets the context that was passed to its own Start,
    // even if a later Start has been called meanwhile.
    const std::string context = record->context.ToJson();
    r->setContext(context.c_str());
    SetHostParam(r, config);
    r->setSendTimeoutOnHttpDns(ParamTextToInt(config.GetSendTimeoutOnHttpdns().c_str()));
    r->setSendTimeoutOnLocalDns(ParamTextToInt(config.GetSendTimeoutOnLocaldns().c_str()));
    Json::Value vocabulary(Json::objectValue);
    const int32_t weight = ParamTextToInt(config.GetVocabDefaultWeight().c_str());
    // Each word becomes a key with the same weight, so duplicates collapse: "a", "a", "b" with
    // weight 2 gives {"a":2,"b":2}. An empty list still sends an empty object; only the log line
    // is skipped.
    for (const std::string& word : record->vocabulary) vocabulary[word] = weight;
    const std::string vocabulary_text = orv::WriteJson(vocabulary);
    if (!record->vocabulary.empty()) LogI(kTag, "vocabulary set %s", vocabulary_text.c_str());
    SetParam(r, "vocabulary", vocabulary_text);
    // With param1 at 0 the silences are ignored and none of these parameters is set. With it on,
    // front 5000 and back 800 are sent as "5000" and "800", without any range check here.
    if (start.param1 != 0) {
      LogI(kTag, "use cloud vad with front[%d] back[%d]", start.param2, start.param3);
      SetParam(r, "enable_voice_detection", config.GetEnableVoiceDetection());
      SetParam(r, "max_start_silence", std::to_string(start.param2));
      SetParam(r, "max_end_silence", std::to_string(start.param3));
      SetParam(r, "handle_dialog_after_stop", "true");
      SetParam(r, "enable_decoder_vad", config.GetEnableDecoderVad());
    }
    if (!record->wake_word.empty()) {
      SetParam(r, "enable_wake_word_verification", "true");
      SetParam(r, "wake_word", record->wake_word);
      SetParam(r, "wake_word_model", record->wake_word_model);
      SetParam(r, "wwv_format", config.GetKwsFormat());
    } else {
      // Sent explicitly as "false" rather than left out; the voiceprint switch below works the
      // same way.
      SetParam(r, "enable_wake_word_verification", "false");
    }
    Json::Value query_params(Json::objectValue);
    query_params["name"] = "auto_wakeup";
    query_params["value"] = record->wakeup_free;
    Json::StreamWriterBuilder styled;
    // The default builder writes indented JSON without a final newline, which is why one is
    // appended. The value itself is a JSON boolean, not the text "true" or "false".
    SetParam(r, "query_params", Json::writeString(styled, query_params) + "\n");
    SetParam(r, "enable_gender_detection", Bool(record->gender_detection));
    if (!record->speech_model.empty()) {
      LogI(kTag, "set sr model %s [use dialog config]", record->speech_model.c_str());
      SetParam(r, "speech_model", record->speech_model);
    } else if (!config.GetSrModel().empty()) {
      LogI(kTag, "set sr model %s [use kiv config]", config.GetSrModel().c_str());
      SetParam(r, "speech_model", config.GetSrModel());
    }
    if (!record->vpr_group_id.empty()) {
      SetParam(r, "enable_voice_recognition", "true");
      SetParam(r, "voiceprint_group_id", record->vpr_group_id);
      SetParam(r, "voiceprint_service_id", record->vpr_service_id);
    } else {
      SetParam(r, "enable_voice_recognition", "false");
    }
    const std::string& token = config.GetToken();
    // An empty token is passed as a null pointer, not as an empty string.
    r->setToken(token.empty() ? nullptr : token.c_str());
    return request;
  }

  void OnRequestStarted() override {
    LogI(kTag, "start done");
    set_running(true);
    // Running is set before this call, so a listener that asks IsRunning from inside it gets true.
    if (listener.on_request_started != nullptr && listener_live()) listener.on_request_started(listener.user_data);
    send_result = true;
  }

  void OnStartFailed() override { send_result = false; }

  // Picks one way to end, in this order: an end from the cloud drops the request, then cancel,
  // then the wake word end, then a normal stop. With both cancel and wwv_end set, the request is
  // therefore cancelled.
  void HandleEnd(orv::EasyMessage& message) override {
    const bool wwv_end = message.param1 != 0;
    const bool cancel = message.param2 != 0;
    const bool from_cloud = message.param3 != 0;
    auto* carried = static_cast<ContextPayload*>(message.obj);
    LogI(kTag, "MSG_END: wwv_end=%d cancel = %d", wwv_end ? 1 : 0, cancel ? 1 : 0);
    if (from_cloud) {
      DropRequest();
    } else if (request() != nullptr) {
      if (cancel) {
        set_running(false);
        // Marked before CancelRequest, so that events raised while the cancel runs already count
        // as belonging to a cancelled request.
        set_cancelled(true);
        LogI(kTag, "cancel routine");
        CancelRequest();
        LogI(kTag, "cancel done");
      } else if (wwv_end) {
        LogI(kTag, "StopWakeVerification");
        // Ends only the wake word check: the request is kept and running stays set, so the
        // conversation can go on.
        request()->stopWakeWordVerification();
        LogI(kTag, "StopWakeVerification done");
      } else {
        LogI(kTag, "StopRecognize");
        set_running(false);
        // The final context has to be on the request before it is stopped. Without one the stop
        // still goes ahead, with the context set at the start.
        if (carried != nullptr) {
          const std::string context = carried->context.ToJson();
          request()->setContext(context.c_str());
        } else {
          LogE(kTag, "context is nullptr");
        }
        LogI(kTag, "Stop start");
        // The stopped request is forgotten: a later start or release would
        // otherwise end it a second time.
        StopRequest();
        LogI(kTag, "Stop done");
      }
    } else {
      LogE(kTag, "end voice with null sdk request");
    }
    set_state(kStateEnded);
    // End does not wait for a wake word end, so nobody needs that answer. Every other kind is
    // answered, even when there was no request, to free a waiting caller.
    if (!wwv_end) Answer(message);
  }

  void ReleaseRequest() override {
    set_running(false);
    // As after any cancel, the events of the request being cancelled (its
    // closed connection) are dropped, not reported as failures.
    set_cancelled(true);
    CancelRequest();
  }

  // Runs a text query on the request that Start built, blocking the looper until execute returns.
  // No branch answers the message, because ExecuteQuery posts it without waiting.
  bool HandleOther(orv::EasyMessage& message) override {
    if (message.what != kMsgExecuteQuery) return false;
    if (request() == nullptr) {
      LogE(kTag, "execute query with null sdk request");
      return true;
    }
    if (auto* carried = static_cast<ContextPayload*>(message.obj)) {
      const std::string context = carried->context.ToJson();
      request()->setContext(context.c_str());
    }
    request()->setParam("query", message.text.c_str());
    LogI(kTag, "start execute command");
    // Cleared just before execute: a failure left from earlier would hide a new one, and clearing
    // it afterwards would lose an event that came during the call.
    failure_reported.store(false);
    // Run through RunCancellable rather than directly, since a cancel posted to this thread could
    // not be handled while execute blocks it.
    const int result = RunCancellable([](KivRequest& request) { return request.execute(); });
    LogI(kTag, "end execute command");
    // Dropped on success and failure alike, so another query needs a new Start first.
    DropRequest();
    // A request runs one command only: on a started one the query is refused
    // without an event, and the conversation would end without a word.
    if (result < 0 && !failure_reported.load()) {
      LogE(kTag, "execute command failed");
      // Example: a result of -1 with no failure event gives the listener one kDaExecuteFailed with
      // an empty text; had UdsOnOperationFailed run, this is skipped and the failure is not
      // reported twice. A cancelled request stays silent.
      if (!cancelled() && listener_live() && listener.on_failed != nullptr) {
        listener.on_failed(orv::kDaExecuteFailed, std::string(), listener.user_data);
      }
    }
    return true;
  }

 private:
  using Events = KivEvents<Core>;
  static constexpr const char* kMissing = "sdk or kiv event is nullptr";

  // Shared entry check of the handlers below: a null result means that the event must be dropped
  // without touching the listener.
  static Core* Live(void* user_data, const char* dropped) {
    return Events::Live(user_data, kTag, dropped, kMissing);
  }

  static void UdsOnStarted(KivEvent* event, void* user_data) {
    Core* self = Events::Of(user_data, kTag, kMissing);
    if (self != nullptr && self->listener.on_started != nullptr) {
      self->listener.on_started(KivEventText(event), self->listener.user_data);
    }
  }

  static void UdsOnResultChanged(KivEvent* event, void* user_data) {
    Events::Result(event, user_data, kTag, 1, "already cancel ignore it in UdsOnResultChanged", kMissing);
  }

  static void UdsOnCompleted(KivEvent* event, void* user_data) {
    // 0 marks the completed recognition, against 1 for the changing results above.
    Events::Result(event, user_data, kTag, 0, "already cancel ignore it in UdsOnCompleted", kMissing);
  }

  static void UdsOnDialogResultGenerated(KivEvent* event, void* user_data) {
    Core* self = Live(user_data, "already cancel ignore it in UdsOnDialogResultGenerated");
    if (self == nullptr) return;
    if (event == nullptr) {
      LogE(kTag, "sdk or kiv event is nullptr");
      return;
    }
    self->max_latency.store(event->getMaxLatency());
    LogI(kTag, "callback OnDialogResult max latency %d", event->getMaxLatency());
    if (self->listener.on_dialog_result != nullptr) {
      self->listener.on_dialog_result(event->getResponse(), self->listener.user_data);
    }
  }

  // One event can lead to two listener calls: on_vpr_completed with the raw text, if a voiceprint
  // group is set and the message has a payload, and then on_wwv_completed with the verdict. With
  // an empty group id only the second is made.
  static void UdsOnWwvCompleted(KivEvent* event, void* user_data) {
    Core* self = Live(user_data, "already cancel in UdsOnWwvCompleted");
    if (self == nullptr) return;
    if (event == nullptr) {
      LogE(kTag, "sdk or kiv event is nullptr");
      return;
    }
    const std::string& text = event->getResponse();
    if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "OnWwvCompleted resp=%s", orv::LoggablePeerText(text).c_str());
    const bool accepted = KivWwv::ParseVerdict(text, kTag);
    Json::Value message;
    const bool has_payload =
        orv::ParseJson(text, orv::JsonParseMode::kLenient, &message) && orv::JsonMember(message, "payload") != nullptr;
    bool with_group;
    {
      // The lock covers only this read. Holding it during the listener calls would deadlock a
      // listener that calls Start, which takes the same mutex.
      orv::MutexLock lock(self->group_mutex);
      with_group = !self->vpr_group_id.empty();
    }
    if (with_group && has_payload && self->listener.on_vpr_completed != nullptr) {
      self->listener.on_vpr_completed(text, self->listener.user_data);
    }
    // Called for a rejected wake word as well, with accepted false.
    if (self->listener.on_wwv_completed != nullptr) self->listener.on_wwv_completed(accepted, self->listener.user_data);
  }

  static void UdsOnVoiceRecognitionCompleted(KivEvent* event, void* user_data) {
    Core* self = Live(user_data, "already cancel ignore it in UdsOnVoiceRecognitionCompleted");
    if (self == nullptr) return;
    if (event == nullptr) {
      LogE(kTag, "sdk or kiv event is nullptr");
      return;
    }
    if (self->listener.on_vpr_completed != nullptr) {
      self->listener.on_vpr_completed(event->getResponse(), self->listener.user_data);
    }
  }

  // Leaves failure_reported alone, so a query that fails after a mere warning is still reported by
  // HandleOther. A null event is logged with status 0 and passed on with an empty text.
  static void UdsOnOperationWarnning(KivEvent* event, void* user_data) {
    Core* self = Live(user_data, "already cancel ignore it in UdsOnOperationWarnning");
    if (self == nullptr) return;
    const std::string text = event != nullptr ? event->getErrorMessage() : std::string();
    LogW(kTag, "UdsOnOperationWarnning err msg %d result %s", event != nullptr ? event->getStatusCode() : 0,
         orv::ShippedFailureText(text).c_str());
    if (self->listener.on_warning != nullptr) {
      self->listener.on_warning(kiv_wrapper::TranslateFailure(event), text, self->listener.user_data);
    }
  }

  static void UdsOnOperationFailed(KivEvent* event, void* user_data) {
    Core* self = Live(user_data, "already cancel ignore it in UdsOnOperationFailed");
    if (self == nullptr) return;
    // Set even when no on_failed is registered, and before the listener runs, as HandleOther reads
    // it once execute has returned.
    self->failure_reported.store(true);
    LogE(kTag, "UdsOnOperationFailed err msg %d result %s", event != nullptr ? event->getStatusCode() : 0,
         orv::ShippedFailureText(KivEventText(event)).c_str());
    if (self->listener.on_failed != nullptr) {
      self->listener.on_failed(kiv_wrapper::TranslateFailure(event), KivEventText(event), self->listener.user_data);
    }
  }

  static void UdsOnChannelClosed(KivEvent* event, void* user_data) {
    Events::Text(event, user_data, kTag, "already cancel ignore it in UdsOnChannelClosed", &KivUdsListener::on_closed,
                 kMissing);
  }
};

KivUds::KivUds() : KivService(std::make_shared<Core>()) {}

KivUds::Core& KivUds::core() const { return static_cast<Core&>(wrapper()); }

void KivUds::Init(const KivUdsListener& listener, const KivConfig& config) {
  // Has to precede StartThread, so that the thread never works with an unset listener.
  core().listener = listener;
  core().StartThread(config);
}

bool KivUds::IsInService() const { return core().thread_running(); }

// Queues a start and returns true at once, which says nothing about the request: success arrives
// later through on_request_started.
bool KivUds::Start(const std::string& speech_model, const std::vector<std::string>& vocabulary,
                   const std::string& wake_word, const std::string& wake_word_model, bool wakeup_free,
                   const std::string& dialog_data, const std::string& dialog_id, const std::string& vpr_group_id,
                   const std::string& vpr_service_id, const std::string& task_id, bool gender_detection,
                   const orv::Context* context, bool cloud_vad, int front_silence, int back_silence) {
  LogI(kTag,
       "start sorvik.v3 with ww=%s, wake_word_model=%s, wakeup_free=%d, dialog_uuid=%s, group_id=%s, service_id=%s "
       "enable_gender_detection=%d asr_model=%s",
       wake_word.c_str(), wake_word_model.c_str(), wakeup_free ? 1 : 0, dialog_id.c_str(), vpr_group_id.c_str(),
       vpr_service_id.c_str(), gender_detection ? 1 : 0, speech_model.c_str());
  if (IsLogWritten(kLogLevelInfo)) LogI(kTag, "dialog data=%s", orv::LoggablePeerText(dialog_data).c_str());
  {
    orv::MutexLock lock(core().trigger_mutex);
    core().start_triggered = false;
  }
  auto* record = new StartRecord();
  // A null context leaves the record with a default one, so the looper needs no null check.
  if (context != nullptr) record->context = *context;
  record->wake_word = wake_word;
  record->wake_word_model = wake_word_model;
  record->wakeup_free = wakeup_free;
  record->speech_model = speech_model;
  record->vocabulary = vocabulary;
  record->dialog_data = dialog_data;
  record->dialog_id = dialog_id;
  record->vpr_group_id = vpr_group_id;
  record->vpr_service_id = vpr_service_id;
  record->gender_detection = gender_detection;
  record->task_id = task_id;
  core().SetContext(context);
  {
    orv::MutexLock lock(core().group_mutex);
    // Updated before the start is posted, so that wake word events of the new request are judged
    // by its own group id.
    core().vpr_group_id = vpr_group_id;
  }
  orv::EasyMessage message;
  message.obj = record;
  message.param1 = cloud_vad ? 1 : 0;
  message.param2 = front_silence;
  message.param3 = back_silence;
  core().PostStart(std::move(message), false);
  core().set_running(true);
  return true;
}

void KivUds::TriggerStart() {
  LogI(kTag, "trigger start");
  orv::MutexLock lock(core().trigger_mutex);
  core().start_triggered = true;
  core().trigger_cv.notify_all();
}

bool KivUds::SendAudio(const uint8_t* bytes, int length) {
  LogD(kTag, "send audio len=%d", length);
  return core().PostVoice(bytes, length);
}

bool KivUds::End(bool cancel, bool wwv_end, const orv::Context* context, bool from_cloud) {
  LogI(kTag, "kiv uds end before auto lock");
  LogI(kTag, "end with wwv=%d cancel=%d from_cloud=%d", wwv_end ? 1 : 0, cancel ? 1 : 0, from_cloud ? 1 : 0);
  // Cleared here on the caller's side, so IsRunning turns false without waiting for the looper. A
  // wake word end leaves it set, because the conversation goes on.
  if (!wwv_end) core().set_running(false);
  if (cancel) {
    // When SetCancelOnce refuses, no second cancel is posted and the call still counts as a
    // success.
    if (!core().SetCancelOnce()) return true;
    TriggerStart();
  }
  orv::EasyMessage message;
  message.what = core().messages().end;
  message.param1 = wwv_end ? 1 : 0;
  message.param2 = cancel ? 1 : 0;
  message.param3 = from_cloud ? 1 : 0;
  if (context != nullptr) {
    auto* carried = new ContextPayload();
    carried->context = *context;
    message.obj = carried;
  }
  // Waits only when there is neither a context nor a wake word end. A cancel without context
  // therefore blocks until the looper answers or the wait runs out.
  if (context != nullptr || wwv_end) {
    LogI(kTag, "don't wait on UDSEND");
    core().PostEnd(std::move(message), false);
    return true;
  }
  LogI(kTag, "wait on UDSEND");
  // A timeout is only logged; the result is true either way, so callers cannot learn from it
  // whether the request has ended.
  if (core().PostEnd(std::move(message), true)) {
    LogI(kTag, "end done");
  } else {
    LogE(kTag, "wait end with cancel[%d] timeout", cancel ? 1 : 0);
  }
  return true;
}

// Returns without waiting, so results and failures come only through the listener. With a null
// context the request keeps the one it already has.
void KivUds::ExecuteQuery(const std::string& query, const orv::Context* context) {
  LogI(kTag, "execute query %s", query.c_str());
  orv::EasyMessage message;
  message.what = kMsgExecuteQuery;
  message.text = query;
  if (context != nullptr) {
    auto* carried = new ContextPayload();
    carried->context = *context;
    carried->release_line = "release query";
    message.obj = carried;
  }
  core().PostMessage(std::move(message), false, "query");
}

// Reads 0 until the current request has delivered a dialog result.
int KivUds::GetMaxLatency() const { return core().max_latency.load(); }

bool KivUds::IsRunning() const { return core().running(); }
