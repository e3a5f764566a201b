// AsrCloudEvents: the speech engine's handling of the cloud's reports: the
// virtual assistant's events (KivVAListener), the callback records of the
// other wrappers, the arbitrated results, the text dialogs' outcome and the
// transcriber's notifications (TranscriberListener).
//
// They run on the cloud requests' receive threads, the wrappers' looper
// threads (a failed start), the arbitration's waiter threads and, for a
// start failure of the assistant, the thread that started it. None of them
// waits under the state lock: what would (stopping the recorder and the
// local engine when the cloud ended the speech, the restore of the back
// time-out, the assistant's stop) is posted to "asr_thread".
//
// Lock order: the state lock these take comes before the vad-mode-0 start
// buffer's lock, which comes before the assistant's mutex (VoiceStartBuffer).
// No cloud wrapper calls in here under a lock of its own: the assistant hands
// the failure of its own start on once that start has let its mutex go
// (KivVA::DeliverHeld), so the state lock is never taken under it.
#ifndef ORV_ENGINE_ASR_CLOUD_EVENTS_H_
#define ORV_ENGINE_ASR_CLOUD_EVENTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/kiv_va_listener.h"
#include "engine/asr_engine_parts.h"
#include "engine/kiv_cloud.h"
#include "engine/transcriber_listener.h"

namespace orv {

class AsrCloudEvents : private AsrEnginePiece, public KivVAListener, public TranscriberListener {
 public:
  explicit AsrCloudEvents(const AsrEngineParts& parts);
  AsrCloudEvents(const AsrCloudEvents&) = delete;
  AsrCloudEvents& operator=(const AsrCloudEvents&) = delete;

  // The callback records of the engine's cloud wrappers (user data: this).
  KivCloudRecords CloudRecords();

  // KivVAListener.
  void VAOnTaskStart(const std::string& text) override;
  void VAOnTaskStop(const std::string& text) override;
  void VAOnTaskFailed(const std::string& text) override;
  void VAOnChannelClosed(const std::string& text) override;
  void VAOnRecognitionResultChange(const std::string& text) override;
  void VAOnRecognitionComplete(const std::string& text) override;
  void VAOnDialogResult(const std::string& text) override;
  void VAOnWakeWordVerificationCompleted(const std::string& text) override;
  void VAOnAttrComplete(const std::string& text) override;
  void VAOnVprCompleted(const std::string& text) override;
  void VAOnTtsDataRecevied(const std::vector<uint8_t>& bytes) override;
  void VAOnSynthesisCompleted(const std::string& text) override;

  // The cloud's reports.
  void NotifyOnRemoteSessionStart(const std::string& text, int32_t source);
  void NotifyOnRemoteErr(int32_t code, const std::string& text, int32_t source);
  void NotifyOnRemoteRecognitionResult(const std::string& text, bool is_partial);
  void NotifyOnRemoteDialogResult(const std::string& text);
  void NotifyOnWwvResult(bool accepted);
  void NotifyOnTtsDataRecived(const std::vector<uint8_t>& bytes);
  void NotifyOnTtsCompleted(const std::string& task_id);
  // The arbitrated results.
  void NotifyOnAsrResult(const std::string& text, bool is_partial, bool is_local);
  void NotifyOnDialogResult(const std::string& text, bool is_local);
  // The text dialog's outcome (on the query's thread).
  void NotifyOnDADialogResult(const std::string& text) { text_dialogs_.OnDialogResult(*cloud_, text); }
  void NotifyOnDAError(int32_t code, const std::string& text) { text_dialogs_.OnError(*cloud_, code, text); }
  void NotifyOnDAWarning(int32_t code, const std::string& text) { text_dialogs_.OnWarning(code, text); }

  // TranscriberListener.
  int32_t GetServiceType() const override { return switches_.service_type.load(); }
  int32_t GetServiceMode() const override { return switches_.service_mode.load(); }
  void NotifyOnSentenceStarted(const std::string& text) override;
  void NotifyOnSentenceEnded(const std::string& text) override;
  void NotifyOnSentenceSemantics(const std::string& text);
  void NotifyOnTranscriberCompleted(const std::string& text) override;

 private:
  const OrvConfig& Config() const { return control_.Config(); }
  bool ArmTimeout(int32_t what, int32_t delay_ms) { return commands_.ArmTimeout(what, delay_ms, record_.Session()); }
  void SendTraceException() { orv::SendTraceException(tracer_, event_callback_); }
  // The session has ended by itself (the record's EndedByItselfLocked);
  // the dialog hears of a session that no wake word started as of a VAD
  // time-out.
  void EndedByItselfLocked() REQUIRES(record_.StateMutex());

  // Keeps the arbitrated results in order (taken before the state lock).
  orv::Mutex result_order_mutex_ ACQUIRED_BEFORE(record_.StateMutex());
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_CLOUD_EVENTS_H_
