// The local engine's reports, the keyword actors' decisions and the
// recorder's errors (see asr_local_events.h).
#include "engine/asr_local_events.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "core/private_file.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "core/time_utils.h"
#include "core/write_failure.h"
#include "engine/asr_engine_states.h"
#include "engine/asr_engine_texts.h"
#include "engine/dialog_event_callback_if.h"
#include "tts/ttssdk_itf.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";

constexpr const char* kStateTag = "AsrEngineState";
constexpr int32_t kDataTypeSr = 4;
constexpr int32_t kDataTypeKws = 3;

// The "confidence" number of a keyword JSON text as a context text; false
// (logged) when there is none.
bool ReadConfidence(const std::string& text, const char* not_json, std::string* out) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root) || !root.isObject()) {
    LogE(kTag, "%s", not_json);
    return false;
  }
  const Json::Value* confidence = JsonMember(root, "confidence");
  // A whole number counts too: 1 becomes the text "1" and 0.85 becomes "0.85". A quoted number is
  // refused, and then the caller's string stays as it was.
  if (confidence == nullptr || !confidence->isNumeric()) {
    LogE(kTag, "no confidence or confidence is not double");
    return false;
  }
  *out = asr_texts::ToString(confidence->asDouble());
  return true;
}

std::string FontName() {
  // Building a std::string from a null pointer is undefined, so a missing parameter is replaced by
  // a fixed text.
  const char* font = ttssdk_get_param("font_name");
  return font != nullptr ? font : "unkown";
}

// Atomic because one thread may set the hook while OnVoiceEnd reads it on another. Null means that
// no hook is called.
std::atomic<VoiceEndHook> g_voice_end_hook{nullptr};

}  // namespace

AsrLocalEvents::AsrLocalEvents(const AsrEngineParts& parts) : AsrEnginePiece(parts) {}

// --- voice ---------------------------------------------------------------------

void AsrLocalEvents::OnVoiceStart() {
  LogI(kTag, "on voice start session=%d vad_mode=%d", record_.Session(), switches_.vad_mode.load());
  LogI(kTag, "get sr callback data type %d", AsrCeiIf::GetInstance().GetCallbackDataType(kDataTypeSr));
  // Forgets the end of the previous speech, from which NotifyOnLocalRecognitionResult measures its
  // latency.
  switches_.voice_end_time.store(0.0);
  // Read once, so the event fired and the way the request is started follow the same mode even if
  // the switch changes meanwhile.
  const int32_t vad_mode = switches_.vad_mode.load();
  {
    orv::MutexLock state(record_.StateMutex());
    // "VoiceStart" is accepted in Start only, whereas "VoiceStartContinual" is also accepted in
    // AsrContinual, so continual mode can report one start after another. A refused start returns
    // before anything is traced, started or sent. The lock ends with this block, and the callbacks
    // and cloud calls below run without it.
    if (!record_.CheckAndFireLocked(vad_mode == kVadModeContinual ? "VoiceStartContinual" : "VoiceStart")) return;
    record_.TakeCloudSessionLocked();
  }
  tracer_.AddEvent(Tracer::kVadStart, nullptr, nullptr);
  bool starting = false;
  if (vad_mode == kVadModeAuto) {
    // Start has started the request (or is starting it): a second start
    // would drop the request that holds the stream's first data.
    starting = start_buffer_.IsStarting();
  } else {
    cloud_->Start();
  }
  // A request that is still starting counts as running. Otherwise the automatic mode could drop
  // the start event below just because the connection is not up yet.
  const bool running = starting || cloud_->IsRunning();
  const int32_t mode = switches_.service_mode.load();
  // The two local modes report the start whatever the cloud does; other modes report it only with
  // a request running or starting.
  if ((mode == kModeFullLocal || mode == kModeAsrLocal || running) && event_callback_ != nullptr) event_callback_->SendAsrEventVadStart();
  transcriber_.OnSentenceStart();
  arbitration_.SetSessionReady(running);
  if (switches_.debug_sr && !switches_.save_path.empty()) debug_.OpenSrDebugFile(switches_.save_path);
  LogI(kTag, "OnVoiceStart finish");
}

void AsrLocalEvents::NotifyOnVoiceData(const uint8_t* data, int32_t length) {
  LogI(kTag, "NotifyOnVoiceData %d", length);
  if (data == nullptr || length <= 0) return;
  {
    orv::MutexLock state(record_.StateMutex());
    // Checking without firing is enough: the two states that accept "VoiceData", Asr and
    // AsrContinual, both stay where they are.
    if (!CanFireOrLog(record_.Machine(), "VoiceData", kTag)) return;
  }
  // Audio goes through the start buffer and not straight to cloud_, because the request may still
  // be starting when the first data arrives.
  start_buffer_.OnVoiceData(*cloud_, data, length);
  if (switches_.debug_sr) debug_.WriteSrVoice(data, length);
}

// The hook runs in OnVoiceEnd after the recorder is paused and before the request is ended, on the
// path that ends the request there. Passing null removes it.
void SetVoiceEndHook(VoiceEndHook hook) { g_voice_end_hook.store(hook); }

void AsrLocalEvents::OnVoiceEnd() {
  // Taken first, so the latency of the final local result does not lose the time spent on stopping
  // the recorder below.
  switches_.voice_end_time.store(GetCurrentTimeMs());
  tracer_.AddEvent(Tracer::kLocalVadEnd, nullptr, nullptr);
  int32_t session = 0;
  {
    orv::MutexLock state(record_.StateMutex());
    if (!record_.CheckAndFireLocked("LocalVoiceEnd")) return;
    // Read under the same lock as the transition, so it names the session whose voice has just
    // ended. It is compared again further down, after callbacks that may have started another
    // session.
    session = record_.VoiceSession();
    // A transcription has no recognition time-out, but in the recognition
    // modes 3 and 4 no transcription request runs: the time-out ends it.
    const int32_t mode = switches_.service_mode.load();
    const bool transcribing = switches_.service_type.load() == kServiceTypeTranscription && mode != kModeAsrMix && mode != kModeAsrCloud;
    const int32_t asr_timeout = switches_.asr_timeout.load();
    // Armed while the state lock is held, so whoever takes the lock next finds the new state and
    // its time-out together. A configured value below kMinTimeoutDelayMs arms nothing.
    if (!transcribing && asr_timeout >= kMinTimeoutDelayMs) ArmTimeout(ASR_TIMEOUT, asr_timeout);
  }
  LogI(kTag, "on voice end session=%d", record_.Session());
  switches_.asr_start.store(false);
  Recorder().Stop();
  PauseAudioProcess();
  LogI(kTag, "pause recorder manager done");
  // With context updates enabled the request is not ended here. The application is told that
  // speech has ended, and the time-out limits the wait for its context; a configured value that is
  // too small is raised to the minimum.
  if (Config().IsEnableUpdateContext()) {
    int32_t timeout = Config().GetUpdateContextTimeout();
    if (timeout < kMinUpdateContextTimeoutMs) timeout = kMinUpdateContextTimeoutMs;
    LogI(kTag, "set update context timeout to %d", timeout);
    // Armed before the event is sent, so an application that answers from inside the callback
    // finds the time-out already running.
    ArmTimeout(MSG_EVENT_UPDATE_CONTEXT_TIMEOUT, timeout);
    if (event_callback_ != nullptr) event_callback_->SendAsrEventVadEnd();
  } else if (!switches_.cloud_vad.load() || record_.WasStopped()) {
    // With cloud voice detection the service reports the end of speech,
    // unless the application's stop ended the voice: then the request ends
    // here, with the speech the service has.
    if (event_callback_ != nullptr) event_callback_->SendAsrEventVadEnd();
    // While the request is still starting it ends once its voice is sent.
    // The recorder's pause above brings the application's audio-state
    // callback, which may cancel the dialog and start the next one while
    // this goes on: then this session has ended, and a request that runs
    // now is the next session's.
    if (VoiceEndHook hook = g_voice_end_hook.load()) hook();
    const Context context = GetContext();
    // The first lambda tells whether this speech is still the current one: if it ended as session
    // 7 and a callback has begun session 8, the comparison fails and the new request must be left
    // alone. Both lambdas capture locals by reference, so they are valid only until this function
    // returns.
    start_buffer_.EndVoice([&] { return record_.VoiceSession() == session; },
                           [&] {
                             // The request may have finished or failed by now, so End is called
                             // only on a running one.
                             if (cloud_->IsRunning()) {
                               cloud_->End(context);
                             } else {
                               LogW(kTag, "voice end with session not ready");
                             }
                           });
  }
  if (switches_.debug_sr) debug_.CloseSrDebugFile();
  LogI(kTag, "onVoiceEnd end");
}

void AsrLocalEvents::OnVoiceTimeout() {
  {
    orv::MutexLock state(record_.StateMutex());
    // Accepted in Start only, and leads to Idle. A time-out that arrives after speech has begun is
    // refused, so it cannot cancel the request of that speech.
    if (!record_.CheckAndFireLocked("VoiceTimeout")) return;
    // Marked under the same lock as the step to Idle, so no other holder of the lock sees the one
    // without the other.
    record_.MarkSelfEndedLocked();
  }
  LogI(kTag, "on voice timeout session=%d", record_.Session());
  Recorder().Stop();
  // Called with the state lock released, as is the cloud end in OnKwsTrusted.
  cloud_->Cancel();
  PauseAudioProcess();
  if (event_callback_ != nullptr) event_callback_->SendAsrEventVadTimeout();
  tracer_.AddEvent(Tracer::kVadStartTimeout, nullptr, nullptr);
  SendTraceException();
}

void AsrLocalEvents::NotifyOnLocalRecognitionResult(const std::string& text, bool is_partial) {
  if (IsLogWritten(kLogLevelInfo)) {
    LogI(kTag, "occur local recognition result=%s, is partial=%d", LoggablePeerText(text).c_str(), is_partial ? 1 : 0);
  }
  // Counts from the time stored by OnVoiceEnd: an end at 1000 ms and a final result at 1250 ms
  // give 250 ms.
  if (!is_partial) LogI(kTag, "local asr latency: %fms", GetCurrentTimeMs() - switches_.voice_end_time.load());
  // With local recognition switched off the result is still logged, but it is neither traced nor
  // passed on.
  if (!switches_.enable_local_sr.load()) return;
  if (!is_partial && debug_.Enabled()) debug_.WriteAsrResult(text);
  if (is_partial) {
    tracer_.AddEvent(Tracer::kAsrPartialResult, text.c_str(), nullptr);
  } else {
    tracer_.AddEvent(Tracer::kAsrResult, nullptr, nullptr);
  }
  LogI(kTag, "[NotifyOnLocalRecognitionResult] : Send Result to Dialog.");
  // The result goes to the arbitration and not directly to event_callback_, and no state event is
  // fired for it.
  arbitration_.CacheAsrResult(text, is_partial, true);
}

// --- keywords ------------------------------------------------------------------

void AsrLocalEvents::OnKwsStart(const std::string& text) {
  {
    orv::MutexLock state(record_.StateMutex());
    wake_words_.SyncInfo();
    // Accepted in Wuw and Parallel only, so OnKwsSpotted must have moved the machine there first.
    // The keyword information is synchronised even when the event is refused.
    if (!record_.CheckAndFireLocked("KwsStart")) return;
  }
  std::string confidence;
  // A text without a usable confidence leaves the context's old value in place, and the keyword
  // start is still reported.
  if (ReadConfidence(text, "cannot parse json in KwsStart", &confidence)) {
    settings_.EditContext([&confidence](Context& context) { context.wakeup_confid_start = confidence; });
  }
  LogI(kTag, "on kws start with=%s", text.c_str());
  if (event_callback_ != nullptr) event_callback_->SendAsrKwsStart();
}

void AsrLocalEvents::OnKwsData(const uint8_t* data, int32_t length) {
  {
    orv::MutexLock state(record_.StateMutex());
    wake_words_.SyncInfo();
    if (!record_.CheckAndFireLocked("KwsData")) return;
  }
  LogI(kTag, "on kws data len=%d", length);
  // A null or empty block passes the state check but is not forwarded. Keyword audio goes to the
  // choreographer, not directly to the cloud request.
  if (choreographer_ != nullptr && data != nullptr && length > 0) choreographer_->OnKwsData(data, length);
}

void AsrLocalEvents::OnKwsEnd(const std::string& text) {
  KwsInfo info;
  {
    orv::MutexLock state(record_.StateMutex());
    // Copied before the transition, so the decisions below use the keyword that has just ended
    // even if another one changes the shared record.
    info = wake_words_.GetInfo();
    LogI(kTag, "OnKwsEnd with engine_state[%d] local_kws_cred=%d do_wwv=%d", record_.Machine().GetState(),
         info.credibility, switches_.do_wwv.load() ? 1 : 0);
    // A keyword end the state refuses (a speech under way) must not pause
    // the recognizer's audio nor reach the dialog.
    if (!record_.CheckAndFireLocked("KwsEnd")) return;
  }
  // Pauses only while no decision on this main keyword has been reported. After an accepting
  // decision PauseForWuwHint has dealt with the pause, and after a rejection the audio keeps
  // running.
  if (info.keyword_type == kKwsTypeMain && !switches_.kws_decision_reported.load() && info.wuw_hint) {
    LogI(kTag, "kws end, pause send audio to cei.");
    switches_.asr_start.store(false);
    ResetRingBuffers();
  }
  LogI(kTag, "on kws end");
  std::string confidence;
  if (ReadConfidence(text, "cannot parse json in KwsEnd", &confidence)) {
    settings_.EditContext([&confidence](Context& context) { context.wakeup_confid_end = confidence; });
  }
  tracer_.AddEvent(Tracer::kKwsEnd, nullptr, nullptr);
  if (event_callback_ != nullptr) event_callback_->SendAsrKwsEnd(text);
  if (choreographer_ != nullptr) choreographer_->OnKwsEnd();
  LogI(kTag, "on kws end");
}

void AsrLocalEvents::OnKwsSpotted(const KwsEventInfo& event) {
  const bool do_wwv = settings_.IsWwvEnabled(event.type);
  switches_.do_wwv.store(do_wwv);
  // Clears the mark left by the previous keyword. NotifyOnKwsReuslt sets it again, and OnKwsEnd
  // reads it to see whether this keyword has been decided.
  switches_.kws_decision_reported.store(false);
  const int32_t vad_mode = switches_.vad_mode.load();
  LogI(kTag, "on kws spotted with kws=%s[type=%d] is_dynamic_thres=%d do_wwv=%d vad_mode=%d cloud_vad=%d",
       event.keyword.c_str(), event.type, event.dynamic_threshold ? 1 : 0, do_wwv ? 1 : 0, vad_mode,
       switches_.cloud_vad.load() ? 1 : 0);
  LogI(kTag, "get kws callback data type %d", AsrCeiIf::GetInstance().GetCallbackDataType(kDataTypeKws));
  const bool parallel_main = IsParallelVadMode(vad_mode) && event.type == kKwsTypeMain;
  {
    orv::MutexLock state(record_.StateMutex());
    // From Start both events lead to Wuw, but from Asr only "KwsSpottedParallel" has a row,
    // leading to Parallel. A main keyword with credibility 0 can therefore interrupt speech in a
    // parallel mode, while the same keyword with credibility 1 is refused there.
    const char* fired = parallel_main && event.credibility == 0 ? "KwsSpottedParallel" : "KwsSpotted";
    if (!record_.CheckAndFireLocked(fired)) return;
    // The keyword's actors may start a cloud request for the session.
    record_.MarkKeywordLocked();
    record_.TakeCloudSessionLocked();
    // Parallel is reached here only from Asr, so the flag means that the keyword came during
    // speech. OnKwsTrusted chooses its event by it.
    if (record_.Machine().GetState() == kAsrStateParallel) {
      wake_words_.EditInfo([](KwsInfo& info) { info.parallel = true; });
    }
  }
  const std::string font = FontName();
  settings_.EditContext([&](Context& context) {
    context.tts_package_name = font;
    context.tts_interrupted = switches_.aec_state.load() ? "wakeup" : "not_interrupt";
    context.wakeup_word = event.keyword;
    context.is_dynamic_thresh = event.dynamic_threshold ? "true" : "false";
    LogI(kTag, "voice_len = %f", static_cast<double>(event.voice_length));
    context.voice_len = asr_texts::FloatToString(event.voice_length);
  });
  tracer_.AddEvent(Tracer::kKwsSpotted, event.keyword.c_str(), nullptr);
  if (debug_.Enabled()) debug_.NoteKeyword(event.keyword);
  if (event_callback_ != nullptr) {
    event_callback_->SendAsrKwsSpotted(event.type, event.credibility, event.third, event.keyword);
  }
  std::string user_data;
  bool updated = false;
  // A prefix keyword asks for fresh user data in any mode, a main keyword only outside the
  // parallel modes, and other types never do.
  if (!parallel_main && (event.type == kKwsTypeMain || event.type == kKwsTypePrefix)) {
    updated = RequestUpdateDialog(&user_data);
  }
  // The first setting of this keyword type wins; the time-out stays 0 when there is none.
  int32_t wwv_timeout = 0;
  for (const WwvSetting& setting : settings_.GetWwvSettings()) {
    if (setting.type == event.type) {
      wwv_timeout = setting.timeout_ms;
      break;
    }
  }
  // Fills the shared record and keeps the result, so the choreographer below gets the same values
  // that were stored.
  const KwsInfo info = wake_words_.FillForKeyword(event.keyword, [&](KwsInfo& record) {
    if (updated) {
      LogI(kTag, "dialog user data update => %s", user_data.c_str());
      record.user_data = user_data;
    } else {
      LogI(kTag, "dialog user data not update");
    }
    record.cloud_vad = switches_.cloud_vad.load();
    record.do_wwv_va = do_wwv;
    if (record.cloud_vad) {
      record.cloud_vad_front_silence = switches_.vad_front_timeout.load();
      record.cloud_vad_back_silence = switches_.vad_back_timeout.load();
    }
    record.keyword = event.keyword;
    record.keyword_type = event.type;
    record.credibility = event.credibility;
    record.wwv_timeout = wwv_timeout;
    record.do_wwv = do_wwv;
  });
  // Comes before OnKwsStart, so the new keyword does not begin on what the last one left behind.
  if (choreographer_ != nullptr) choreographer_->Reset();
  LogI(kTag, "send OnKwsStart to kws choreographer");
  if (do_wwv && event.credibility == 1) {
    tracer_.AddEvent(Tracer::kBeforeConnection, nullptr, nullptr);
    switches_.wwv_double_check.store(true);
  }
  if (choreographer_ != nullptr) {
    // Local copies are passed, so nothing the choreographer changes in them reaches the event or
    // the record.
    KwsEventInfo copy = event;
    KwsInfo record = info;
    choreographer_->OnKwsStart(copy, record);
  }
}

void AsrLocalEvents::OnKwsTrusted(const KwsEventInfo& event) {
  LogI(kTag, "on kws trusted with kws=%s[type=%d] cred=%d is_dynamic_thresh=%d", event.keyword.c_str(), event.type,
       event.credibility, event.dynamic_threshold ? 1 : 0);
  const bool parallel = wake_words_.GetInfo().parallel;
  bool end_cloud = false;
  {
    orv::MutexLock state(record_.StateMutex());
    // In Asr only "KwsTrustedParallel" is accepted, and it moves to Parallel; in Wuw both events
    // keep the state.
    if (!record_.CheckAndFireLocked(parallel ? "KwsTrustedParallel" : "KwsTrusted")) return;
    // True when the keyword was trusted over speech: Asr moves to Parallel, or Parallel stays, and
    // the speech's request is then ended. In Wuw it is false and the cloud is left alone.
    end_cloud = record_.Machine().GetState() == kAsrStateParallel;
  }
  // The end may wait for the cloud's receive thread, which takes the state
  // lock: it runs after that lock is released.
  if (end_cloud) cloud_->EndWithContext(GetContext());
  // The new credibility is stored in the shared record as well, where OnKwsEnd later reads it.
  KwsInfo info = wake_words_.EditInfo([&event](KwsInfo& record) { record.credibility = event.credibility; });
  if (choreographer_ != nullptr) {
    KwsEventInfo copy = event;
    choreographer_->OnKwsTrusted(copy, info);
  }
}

void AsrLocalEvents::OnCeiCancelled() {
  // Waits until any other holder of this mutex has finished. No state event is fired.
  orv::MutexLock cancel(cancel_mutex_);
  LogI(kTag, "on cei cancelled");
}

void AsrLocalEvents::OnDebugWavPath(int32_t type, const std::string& path) {
  if (debug_.Enabled()) debug_.OnDebugWavPath(type, path);
}

// --- upload notices --------------------------------------------------------------

void AsrLocalEvents::NotifyOnZubUpload(const char* tag, char* buffer, int32_t length, int32_t state) {
  keys_.OnUpload(tag, buffer, length, state, GetContext());
}

// --- keyword decisions, the hint pause, the microphone -------------------------

void AsrLocalEvents::NotifyOnKwsReuslt(const KwsEventInfo& event, int32_t decision, const KwsReport& report) {
  LogI(kTag, "NotifyOnKwsReuslt %d kws_type %d", decision, event.type);
  struct Row {
    int32_t decision;
    const char* name;
    bool accepted;
    bool pause;
  };
  // Decision 2 counts as accepted, so a keyword whose remote check times out is let through like a
  // confirmed one. For 0 the accepted column is not read, since that decision is reported by its
  // own event. A value outside the table changes no context and sends no event, but it is still
  // marked as reported and traced.
  static const Row kRows[] = {
      {-2, "remote_reject", false, false}, {-1, "local_reject", false, false}, {0, "local_trust", true, true},
      {1, "remote_confirm", true, true},   {2, "remote_timeout", true, true},
  };
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (r.decision == decision) row = &r;
  }
  if (row != nullptr) {
    settings_.EditContext([&](Context& context) {
      context.wakeup_decision = row->name;
    });
    if (event_callback_ != nullptr) {
      if (decision == 0) {
        event_callback_->SendAsrKwsTrusted(event.type, event.credibility, event.third, event.keyword);
      } else {
        event_callback_->SendWwvResult(event.type, row->accepted);
      }
    }
    // Only an accepted main keyword pauses the audio, so -1 and -2 leave it running.
    if (row->pause && event.type == kKwsTypeMain) PauseForWuwHint();
  }
  switches_.kws_decision_reported.store(true);
  tracer_.AddEvent(Tracer::kCloudKwsVerification, event.keyword.c_str(), &report);
  // Both rejections also send the trace, after the verification event above has been added.
  if (decision == -2 || decision == -1) SendTraceException();
}

void AsrLocalEvents::PauseForWuwHint() {
  if (!wake_words_.GetInfo().wuw_hint) return;
  LogI(kTag, "pause recorder since wuw hint");
  tracer_.AddEvent(Tracer::kKwsHint, nullptr, nullptr);
  // The mark, the stopped audio and the emptied buffers all come before the hint is sent, so an
  // application that reacts inside the callback finds the pause complete.
  switches_.wuw_hint_issued.store(true);
  switches_.asr_start.store(false);
  ResetRingBuffers();
  if (event_callback_ != nullptr) event_callback_->SendWuwHint();
}

void AsrLocalEvents::NotifyOnMicError(int32_t code) {
  LogI(kTag, "occur mic err[%d]", code);
  {
    orv::MutexLock state(record_.StateMutex());
    const int32_t current = record_.Machine().GetState();
    // An error in one of these three states is only logged. In Asr, for example, it goes on to the
    // warning below, and the state stays as it is in either case.
    if (current == kAsrStateIdle || current == kAsrStateUpdateContext || current == kAsrStateDialog) {
      LogE(kStateTag, "STATE REJECT, CURRENT STATE[%d] REJECT ", current);
      return;
    }
  }
  // Sent after the state lock is released, so the callback may itself lead to code that takes that
  // lock.
  if (event_callback_ != nullptr) event_callback_->SendWarning(kOrvErrMicrophone, "{}");
}

}  // namespace orv
