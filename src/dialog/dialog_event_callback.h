// The dialog engine's event thread "dialog_event_callback".
//
// Every report of the speech engine, the recorder and the keyword actors
// arrives here as one message (engine/dialog_event_callback_if.h lists them);
// DialogEventHandler hands each one to the matching DialogEngineImpl handler
// on this thread, one message at a time in posting order. Each message is
// stamped (`param3`) with the scheduler's count of dialogs made when it was
// posted: a dialog made after that is not offered it (BeginReport).
//
// Thread: run by a ThreadOwner; started by Start (called by
// DialogEngineImpl::Initialize); ended by MSG_ASR_EVENT_DESTROY
// (SendAsrDestroy, posted by the speech engine's uninitialisation) or
// MSG_ASR_EVENT_EXIT (Stop); whoever ends it joins it (bounded), and the
// owner frees the payloads of messages still queued behind the exit message.
// When it is ended from one of its own handlers (an application releasing the
// SDK inside its event callback), the next Start or the destructor joins it.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
//
// Thread-safety: the send operations may be called from any thread while the
// thread runs; a send after the thread has ended is dropped (its payload
// freed). Start, Stop and SendAsrDestroy are serialised among themselves;
// Stop and SendAsrDestroy called on the event thread itself only ask it to
// end.
#ifndef ORV_DIALOG_DIALOG_EVENT_CALLBACK_H_
#define ORV_DIALOG_DIALOG_EVENT_CALLBACK_H_

#include <atomic>
#include <memory>

#include "core/looper.h"
#include "core/thread_owner.h"
#include "core/thread_safety.h"
#include "engine/dialog_event_callback_if.h"

namespace orv {

class DialogEngineImpl;

class DialogEventCallback : public DialogEventCallbackIf {
 public:
  static constexpr const char* kThreadName = "dialog_event_callback";

  explicit DialogEventCallback(DialogEngineImpl* engine);
  ~DialogEventCallback() override;
  DialogEventCallback(const DialogEventCallback&) = delete;
  DialogEventCallback& operator=(const DialogEventCallback&) = delete;

  // Starts the thread and keeps its looper; 0, or 1 when it did not start.
  int Start();
  // Posts MSG_ASR_EVENT_EXIT and joins the thread; nothing when not running.
  void Stop();
  bool IsRunning();
  // True on the event thread itself (inside a handler or the listener).
  bool IsOnThread() const { return owner_.IsOnThread(); }

  void SendAsrEventVadTimeout() override;
  void SendAsrEventRecognitionResult(const std::string& text, bool partial, bool local) override;
  void SendAsrEventVadStart() override;
  void SendAsrEventVadEnd() override;
  void SendAsrKwsSpotted(int32_t type, int32_t credibility, int32_t extra, const std::string& word) override;
  void SendAsrKwsStart() override;
  void SendAsrKwsEnd(const std::string& text) override;
  void SendAsrKwsTrusted(int32_t type, int32_t credibility, int32_t extra, const std::string& word) override;
  void SendAsrInitDone(bool success) override;
  void SendAsrDestroy() override;
  void SendAsrError(int32_t code, const std::string& text) override;
  void SendSessionUpdate(const std::string& text) override;
  void SendDialogResult(const std::string& text, bool flag) override;
  void SendText2ActionResult(int32_t code, const std::string& text, uint32_t text_dialog) override;
  void SendWwvResult(int32_t keyword_type, bool accepted) override;
  void SendVprResult(const std::string& text) override;
  void SendAttrResult(const std::string& text) override;
  void SendTtsData(const uint8_t* bytes, size_t count) override;
  void SendTtsComplete(const std::string& text) override;
  void SendWuwHint() override;
  void SendWarning(int32_t code, const std::string& text) override;
  void SendException(const std::string& text) override;
  void SendTextDialogException(const std::string& text, uint32_t text_dialog) override;
  void SendSentenceStart(const std::string& text) override;
  void SendSentenceEnd(const std::string& text) override;
  void SendSentenceSemantics(const std::string& text) override;
  void SendTranscriberComplete(const std::string& text) override;
  void SendRecorderData(const int16_t* samples, size_t count, int32_t package_size) override;

  // Frees the heap payload a message of this thread carries.
  static void FreePayload(EasyMessage& message);

  // Test seam: called on the sending thread with the id of each message
  // once it is queued (it may have been handled already); null: none.
  using PostedHook = void (*)(int32_t what);
  static void SetPostedHook(PostedHook hook);

 private:
  class DialogEventHandler : public EasyHandler {
   public:
    // `owner` runs the thread this handler runs on; it outlives the
    // handler's last message.
    DialogEventHandler(ThreadOwner* owner, DialogEngineImpl* engine) : owner_(owner), engine_(engine) {}
    void HandleMessage(EasyMessage& message) override;

   private:
    void Dispatch(EasyMessage& message);
    ThreadOwner* const owner_;
    DialogEngineImpl* const engine_;
  };

  void Post(EasyMessage& message);
  void Post(int32_t what);
  void PostText(int32_t what, const std::string& text);
  // Posts `exit_what` and ends the thread once it has handled what was
  // queued before it (bounded join; the owner frees what is left).
  void EndThread(int32_t exit_what, const char* done_text);

  DialogEngineImpl* const engine_;
  orv::Mutex lifecycle_mutex_;  // serialises Start, Stop and SendAsrDestroy
  // From a successful Start until a stop from another thread has collected
  // the thread; a send outside that span is reported as dropped.
  std::atomic<bool> started_{false};
  ThreadOwner owner_;  // "dialog_event_callback"
};

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_EVENT_CALLBACK_H_
