/*
 * Routes voice operations to one of several cloud wrappers, chosen afresh on each call from the
 * host's current mode and service type. Start gathers the dialog's parameters and opens a request,
 * audio and end calls follow on the same choice, and the assistant's request is built separately
 * because it combines optional tasks. Configuration updates and release do not go through that
 * choice. Start, audio, end and cancel answer true even when the chosen wrapper fails, so failures
 * show up in the log and not in the result.
 */
#include "cloud/asr_kiv_wrapper.h"

#include <string>

#include "cloud/kiv_asr.h"
#include "cloud/kiv_da.h"
#include "cloud/kiv_request_param.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_va.h"
#include "cloud/kiv_wwv.h"
#include "cloud/va_param.h"
#include "core/log.h"
#include "core/orv_config.h"

namespace orv {

namespace {

constexpr const char* kTag = "AsrKivWrapper";
// No recognition service: the wrappers do nothing, as in the local modes.
constexpr int kModeNone = 7;

}  // namespace

// The mode is tested before the type, so a local mode wins over whatever service the dialog asks
// for. A type that is neither recognition nor transcription falls to the assistant. Nothing is
// remembered between calls: if the host's mode or type changes during a request, later calls go to
// a different wrapper.
AsrKivWrapper::Selected AsrKivWrapper::Select() {
  const int mode = host_->ServiceMode();
  if (mode == kModeFullLocal || mode == kModeAsrLocal || mode == kModeNone) return Selected::kNone;
  const int type = host_->ServiceType();
  if (type == kServiceTypeAsr) return Selected::kAsr;
  return type == kServiceTypeTranscription ? Selected::kSt : Selected::kVa;
}

bool AsrKivWrapper::IsRunning() {
  switch (Select()) {
    case Selected::kAsr: return host_->GetKivAsr().IsRunning();
    case Selected::kSt: return host_->GetKivSt().IsRunning();
    case Selected::kVa: return host_->GetKivVA().IsRunning();
    case Selected::kNone: break;
  }
  return false;
}

// The selection is tested first, so the assistant is not touched while another service is chosen,
// and the answer is then false.
bool AsrKivWrapper::ExpireStart() { return Select() == Selected::kVa && host_->GetKivVA().ExpireStart(); }

bool AsrKivWrapper::Start() {
  const Selected selected = Select();
  if (selected == Selected::kNone) return true;
  if (selected == Selected::kAsr) {
    const Context context = host_->GetContext();
    // A failed start is logged and still answered with true. This branch returns before the mode
    // and running checks below, which apply to the other two services.
    if (!host_->GetKivAsr().Start("", &context)) LogE(kTag, "kiv asr start failed");
    LogI(kTag, "Start finish");
    return true;
  }
  const int mode = host_->ServiceMode();
  // The transcriber and the assistant start in the two cloud modes alone, and a request already
  // running is left as it is. Both cases count as success for the caller.
  if ((mode != kModeFullMix && mode != kModeFullCloud) || IsRunning()) {
    LogI(kTag, "Start finish");
    return true;
  }
  std::string user_data;
  // The updated user data has to be stored before CopyDialogParams below, since the copy carries
  // it into the assistant request as its dialog context. Without an update the data already held
  // is used.
  if (host_->RequestUpdateDialog(&user_data)) {
    host_->SetDialogUserData(user_data);
    LogI(kTag, "dialog user data update => %s", user_data.c_str());
  } else {
    LogI(kTag, "dialog user data not update");
  }
  LogI(kTag, "vad start with sorvik or vad mode vad/p2t");
  const KivDialogParams params = host_->CopyDialogParams();
  LogI(kTag, "start with uuid[%s] task_id[%s]", params.dialog_id.c_str(), params.task_id.c_str());
  LogI(kTag, "user_data=%s", params.user_data.c_str());
  LogI(kTag, "service_type is %d", host_->ServiceType());
  if (selected == Selected::kSt) {
    const Context context = host_->GetContext();
    if (!host_->GetKivSt().Start("", &context)) {
      LogE(kTag, "start failed");
      // The caller gets true in spite of the failure, so the connection timeout is called off
      // here.
      host_->RemoveConnectionTimeout();
    }
  } else {
    StartAssistant(params);
  }
  host_->AddTraceEvent(kTraceBeforeConnection);
  LogI(kTag, "Start finish");
  return true;
}

void AsrKivWrapper::StartAssistant(const KivDialogParams& params) {
  VAParam param;
  const bool do_si_out = host_->DoSiOut();
  const bool enable_dialog = host_->EnableDialog();
  LogI(kTag, "start va do_si_out %d, enable_dialog %d", do_si_out ? 1 : 0, enable_dialog ? 1 : 0);
  // One base task is chosen, speech output taking precedence over plain dialog, and optional tasks
  // are added as bits. With dialog on, speech output off and both extra tasks wanted, the mask is
  // 64 | 8 | 16 = 88.
  param.start_tasks = do_si_out ? kTaskAsrDialogTts : (enable_dialog ? kTaskAsrDialog : kTaskAsr);
  // Both ids are needed; with one of them empty neither is passed on and the task bit stays off.
  if (!params.vpr_service_id.empty() && !params.vpr_group_id.empty()) {
    param.vpr_service_id = params.vpr_service_id;
    param.vpr_group_id = params.vpr_group_id;
    param.start_tasks |= kTaskVpr;
  }
  if (host_->AttrDetection()) {
    LogI(kTag, "add attr detect task in voice start");
    param.start_tasks |= kTaskAttr;
  }
  if (!params.speech_custom_id.empty()) param.speech_custom_id = params.speech_custom_id;
  // The two silence limits are copied from the host together with the switch; otherwise param
  // keeps its own defaults.
  if (host_->CloudVad()) {
    param.enable_cloud_vad = true;
    param.cloud_vad_front_sil = host_->VadFrontTimeout();
    param.cloud_vad_end_sil = host_->VadBackTimeout();
  }
  param.dialog_params.push_back({{"name", "auto_wakeup"}, {"value", "false"}});
  if (!params.hot_words.empty()) {
    const KivConfig config = host_->GetKivConfig();
    // The configured weight is text; it is parsed once and given to each hot word.
    const int32_t weight = ParamTextToInt(config.GetVocabDefaultWeight().c_str());
    for (const std::string& word : params.hot_words) param.vocabulary.emplace(word, weight);
  }
  if (params.direct_host) {
    param.enable_direct_host = true;
    param.host = params.direct_host_address;
  }
  param.speech_model = params.speech_model;
  param.dialog_id = params.dialog_id;
  param.dialog_context = params.user_data;
  param.context = host_->GetContext();
  VAParam copy(param);
  if (host_->GetKivVA().Start(copy)) {
    LogI(kTag, "kiv va start done");
  } else {
    LogE(kTag, "kiv va start failed");
  }
}

bool AsrKivWrapper::SendAudio(const uint8_t* bytes, int length) {
  switch (Select()) {
    case Selected::kAsr: host_->GetKivAsr().SendAudio(bytes, length); break;
    case Selected::kSt: host_->GetKivSt().SendAudio(bytes, length); break;
    case Selected::kVa:
      // The check comes before the cast to unsigned, where a length of -1 would turn into
      // 4294967295. A refused buffer is logged and still answered with true; a length of 0 passes.
      if (bytes == nullptr || length < 0) {
        LogE(kTag, "refuse audio %p len %d", static_cast<const void*>(bytes), length);
        break;
      }
      host_->GetKivVA().UpdateAudio(bytes, static_cast<uint32_t>(length));
      break;
    case Selected::kNone: break;
  }
  return true;
}

bool AsrKivWrapper::End(const Context& context) {
  switch (Select()) {
    case Selected::kAsr: host_->GetKivAsr().End(false, nullptr); break;
    case Selected::kSt: host_->GetKivSt().End(false, &context); break;
    // The assistant's request is not closed here: a control command names the tasks to stop. The
    // mask is 2, or 18 when attribute detection is on, so a dialog task in the same request is not
    // named.
    case Selected::kVa: {
      VAParam param;
      param.stop_tasks = kTaskAsr;
      if (host_->AttrDetection()) {
        LogI(kTag, "voice end stop attr");
        param.stop_tasks |= kTaskAttr;
      }
      param.context = context;
      host_->GetKivVA().Control(param);
      break;
    }
    case Selected::kNone: break;
  }
  return true;
}

bool AsrKivWrapper::EndWithContext(const Context& context) {
  switch (Select()) {
    case Selected::kAsr: host_->GetKivAsr().End(false, &context); break;
    case Selected::kSt:
      LogI(kTag, "kiv uds end with context");
      host_->GetKivSt().End(false, nullptr);
      break;
    // The assistant's request is cancelled here, where End sends it a control command that stops
    // single tasks. The context is not used in this case.
    case Selected::kVa:
      LogI(kTag, "kiv uds end with context");
      host_->GetKivVA().Cancel();
      break;
    case Selected::kNone: break;
  }
  return true;
}

bool AsrKivWrapper::Cancel() {
  switch (Select()) {
    // The true flag is what separates a cancel from the ends above, which pass false.
    case Selected::kAsr: host_->GetKivAsr().End(true, nullptr); break;
    case Selected::kSt: host_->GetKivSt().End(true, nullptr); break;
    case Selected::kVa: host_->GetKivVA().Cancel(); break;
    case Selected::kNone: break;
  }
  return true;
}

// Goes by the type alone, so the configuration is also handed over in modes where Select answers
// kNone. The transcriber is updated for each type, and one of the other two beside it.
bool AsrKivWrapper::UpdateConfig() {
  const int type = host_->ServiceType();
  LogI(kTag, "update kiv config service_type %d", type);
  const KivConfig config = host_->GetKivConfig();
  host_->GetKivSt().UpdateConfig(config);
  if (type != kServiceTypeAsr) {
    host_->GetKivVA().UpdateConfig(config);
  } else {
    LogI(kTag, "update kiv asr config");
    host_->GetKivAsr().UpdateConfig(config);
  }
  return true;
}

bool AsrKivWrapper::Release() {
  // Every wrapper the engine initialised is released, whatever the mode and
  // the type: a looper thread left running would outlive its engine.
  if (host_->GetKivWwv().IsInitialised()) LogI(kTag, "release wwv");
  // Called whether or not it was initialised; the test above decides the log line alone.
  host_->GetKivWwv().Release();
  host_->GetKivDAManager().MarkListenerInvalid();
  host_->GetKivSt().Release();
  // The assistant is detached from its listener here, not released like the others.
  host_->GetKivVA().ResetListener();
  LogI(kTag, "release asr");
  host_->GetKivAsr().Release();
  return true;
}

}  // namespace orv
