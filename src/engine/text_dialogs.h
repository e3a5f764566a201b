// TextDialogs: the speech engine's text dialogs (a query sent as text to the
// cloud's dialog service). It starts and cancels the request and reports its
// outcome, with the caller's number of the text dialog, to the dialog's
// event thread, and keeps the text dialogs' own trace.
//
// Thread-safety: the caller's number of the text dialog whose request was
// started last is reported with its outcome. Its lock is held across the
// request's start: a request reports only after its start has stored its
// number, and no other request starts before it reported. The outcome
// comes on the query's thread; the trace has its own lock.
#ifndef ORV_ENGINE_TEXT_DIALOGS_H_
#define ORV_ENGINE_TEXT_DIALOGS_H_

#include <cstdint>
#include <string>

#include "core/thread_safety.h"
#include "engine/asr_cloud_if.h"
#include "engine/asr_settings.h"
#include "engine/tracer.h"

namespace orv {

class DialogEventCallbackIf;

class TextDialogs {
 public:
  // `event_callback` (not owned) may be null: nothing is reported then.
  explicit TextDialogs(DialogEventCallbackIf* event_callback) : event_callback_(event_callback) {}
  TextDialogs(const TextDialogs&) = delete;
  TextDialogs& operator=(const TextDialogs&) = delete;

  // Starts the request of text dialog `text_dialog` for `query`: the context
  // takes `context_text` and the text dialog's wake-up mode, the request the
  // cloud configuration as it was (settings' StartTextDialog); its trace
  // starts with it. 0 or kOrvErrTextDialogStart (logged).
  int32_t Start(AsrCloudIf& cloud, AsrSettings& settings, const DialogConfig& config, const char* query,
                const char* context_text, uint32_t text_dialog) EXCLUDES(mutex_);
  // 0 or kOrvErrTextDialogCancel.
  int32_t Stop(AsrCloudIf& cloud);
  // The request's outcome (on the query's thread).
  void OnDialogResult(AsrCloudIf& cloud, const std::string& text) EXCLUDES(mutex_);
  void OnError(AsrCloudIf& cloud, int32_t code, const std::string& text) EXCLUDES(mutex_);
  void OnWarning(int32_t code, const std::string& text);

 private:
  int32_t StartRequest(AsrCloudIf& cloud, const TextDialogRequest& request, uint32_t text_dialog) EXCLUDES(mutex_);
  // The number of the text dialog whose request reports now.
  uint32_t Reporting() EXCLUDES(mutex_);

  DialogEventCallbackIf* const event_callback_;
  orv::Mutex mutex_;
  uint32_t text_dialog_ GUARDED_BY(mutex_) = 0;
  Tracer t2a_tracer_;
};

}  // namespace orv

#endif  // ORV_ENGINE_TEXT_DIALOGS_H_
