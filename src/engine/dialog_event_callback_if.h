// The reports the speech engine and the audio side send to the dialog engine.
//
// Every report becomes one numbered message on the dialog engine's event
// thread "dialog_event_callback"; the dialog engine (orv::DialogEventCallback)
// implements this interface, the speech engine, the recorder and the keyword
// actors hold a pointer to it. The message ids below are the `what` of those
// messages.
//
// Thread-safety: every send operation may be called from any thread; it copies
// its payload into the message and returns at once. Senders call them only
// while the event thread runs (between the dialog engine's initialisation and
// the speech engine's MSG_ASR_EVENT_DESTROY).
#ifndef ORV_ENGINE_DIALOG_EVENT_CALLBACK_IF_H_
#define ORV_ENGINE_DIALOG_EVENT_CALLBACK_IF_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

// Message ids of "dialog_event_callback". Payload ownership: the sender side
// (the send operation) allocates the heap copies carried in `obj` of
// MSG_ASR_EVENT_TTS_DATA (std::vector<uint8_t>) and MSG_ASR_EVENT_RECORDER_DATA
// (std::vector<int16_t>); the event thread frees them after handling, and the
// owner frees those still queued when the thread ends.
enum DialogEventMessageId {
  MSG_ASR_EVENT_VAD_TIMEOUT = 0,
  MSG_ASR_EVENT_RECOGNITION_RESULT = 1,
  MSG_ASR_EVENT_VAD_START = 2,
  MSG_ASR_EVENT_VAD_END = 3,
  MSG_ASR_EVENT_KWS_SPOTTED = 4,
  MSG_ASR_EVENT_KWS_START = 5,
  MSG_ASR_EVENT_KWS_END = 6,
  MSG_ASR_EVENT_KWS_TRUSTED = 7,
  MSG_ASR_EVENT_INIT_DONE = 8,
  MSG_ASR_EVENT_DESTROY = 9,
  MSG_ASR_EVENT_ERROR = 10,
  MSG_ASR_EVENT_SESSION_UPDATE = 11,
  MSG_ASR_EVENT_DIALOG_RESULT = 12,
  MSG_ASR_EVENT_TEXT2ACTION_RESULT = 13,
  MSG_ASR_EVENT_WWV_RESULT = 14,
  MSG_ASR_EVENT_VPR_RESULT = 15,
  MSG_ASR_EVENT_ATTR_RESULT = 16,
  MSG_ASR_EVENT_TTS_DATA = 17,
  MSG_ASR_EVENT_TTS_COMPLETE = 18,
  MSG_ASR_EVENT_WUW_HINT = 19,
  MSG_ASR_EVENT_BEFORE_CONNECTION = 20,
  MSG_ASR_EVENT_WARNING = 21,
  MSG_ASR_EVENT_EXCEPTION = 22,
  MSG_ASR_EVENT_SENTENCE_START = 24,
  MSG_ASR_EVENT_SENTENCE_END = 25,
  MSG_ASR_EVENT_SENTENCE_SEMANTICS = 26,
  MSG_ASR_EVENT_TRANSCRIBER_COMPLETE = 27,
  MSG_ASR_EVENT_EXIT = 28,
  MSG_ASR_EVENT_RECORDER_DATA = 29,
};

class DialogEventCallbackIf {
 public:
  virtual ~DialogEventCallbackIf();

  virtual void SendAsrEventVadTimeout() = 0;
  // partial: a partial result; local: from the local engine (carries no task id).
  virtual void SendAsrEventRecognitionResult(const std::string& text, bool partial, bool local) = 0;
  virtual void SendAsrEventVadStart() = 0;
  virtual void SendAsrEventVadEnd() = 0;
  // The keyword record travels flat: type, credibility, one further integer
  // and the keyword text.
  virtual void SendAsrKwsSpotted(int32_t type, int32_t credibility, int32_t extra, const std::string& word) = 0;
  virtual void SendAsrKwsStart() = 0;
  virtual void SendAsrKwsEnd(const std::string& text) = 0;
  virtual void SendAsrKwsTrusted(int32_t type, int32_t credibility, int32_t extra, const std::string& word) = 0;
  virtual void SendAsrInitDone(bool success) = 0;
  // Posts MSG_ASR_EVENT_DESTROY and joins the event thread: the last report of
  // a speech engine's uninitialisation. Never call it on the event thread.
  virtual void SendAsrDestroy() = 0;
  virtual void SendAsrError(int32_t code, const std::string& text) = 0;
  virtual void SendSessionUpdate(const std::string& text) = 0;
  virtual void SendDialogResult(const std::string& text, bool flag) = 0;
  // `text_dialog` is the dialog engine's number of the text dialog the
  // outcome belongs to (the one given to StartTextDialog).
  virtual void SendText2ActionResult(int32_t code, const std::string& text, uint32_t text_dialog) = 0;
  virtual void SendWwvResult(int32_t keyword_type, bool accepted) = 0;
  virtual void SendVprResult(const std::string& text) = 0;
  virtual void SendAttrResult(const std::string& text) = 0;
  virtual void SendTtsData(const uint8_t* bytes, size_t count) = 0;
  virtual void SendTtsComplete(const std::string& text) = 0;
  virtual void SendWuwHint() = 0;
  virtual void SendWarning(int32_t code, const std::string& text) = 0;
  virtual void SendException(const std::string& text) = 0;
  // A text dialog's trace (delivered without a dialog uuid); `text_dialog`
  // as for its outcome, which it follows.
  virtual void SendTextDialogException(const std::string& text, uint32_t /*text_dialog*/) { SendException(text); }
  virtual void SendSentenceStart(const std::string& text) = 0;
  virtual void SendSentenceEnd(const std::string& text) = 0;
  virtual void SendSentenceSemantics(const std::string& text) = 0;
  virtual void SendTranscriberComplete(const std::string& text) = 0;
  // package_size: the speech engine's package size, compared with the number
  // of cached samples.
  virtual void SendRecorderData(const int16_t* samples, size_t count, int32_t package_size) = 0;
};

}  // namespace orv

#endif  // ORV_ENGINE_DIALOG_EVENT_CALLBACK_IF_H_
