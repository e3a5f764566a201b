// One piece of news from a cloud request, and the table of callbacks that
// receives it.
//
// A `KivEvent` is a converted server message, a close or receive failure
// seen by the session, or a failure or warning made by the request object.
// Every request has one `KivSpeechCallback` table, filled by its creator
// before the request starts; `DispatchKivEvent` calls the one slot that an
// event's type selects.
//
// Thread-safety: an event is a value used by one thread at a time. A table is
// filled before its request starts and only read while it runs (a receive
// thread holds it for each delivery, see KivCallbackTable); callbacks run
// on the thread that produced the event (the receive thread, or the thread
// that called start), and the event pointer is valid only during the call.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_CLOUD_KIV_EVENT_H_
#define ORV_CLOUD_KIV_EVENT_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum KivEventType {
  kKivEventTaskFailed = 0,
  kKivEventRecognitionStarted = 1,
  kKivEventRecognitionCompleted = 2,
  kKivEventRecognitionResultChanged = 3,
  kKivEventSynthesisCompleted = 4,
  kKivEventBinaryData = 5,
  kKivEventVerificationStarted = 6,
  kKivEventVerificationCompleted = 7,
  kKivEventWakeWordVerificationCompleted = 8,
  kKivEventDialogResultGenerated = 9,
  kKivEventRegistrationStarted = 10,
  kKivEventRegistrationCompleted = 11,
  kKivEventUpdateStarted = 12,
  kKivEventUpdateCompleted = 13,
  kKivEventDeleted = 14,
  kKivEventVprCompleted = 15,
  kKivEventChannelClosed = 16,
  kKivEventAttrCompleted = 17,
  kKivEventTaskCompleted = 18,
  kKivEventUnused = 19,
  kKivEventOperationWarning = 20,
  kKivEventTranscriptionStarted = 21,
  kKivEventSentenceBegin = 22,
  kKivEventTranscriptionResultChanged = 23,
  kKivEventSentenceEnd = 24,
  kKivEventSentenceSemantics = 25,
  kKivEventTranscriptionCompleted = 26,
  kKivEventMetaInfo = 27,
};

class KivEvent {
 public:
  // A text event: a server message's whole JSON text, or a failure text.
  KivEvent(std::string text, int32_t status_code, int32_t type);
  // A binary event (type 5): the message's bytes, no text.
  KivEvent(std::vector<uint8_t> bytes, int32_t status_code, int32_t type);
  KivEvent(const KivEvent&) = default;
  KivEvent& operator=(const KivEvent&) = default;
  KivEvent(KivEvent&&) = default;
  KivEvent& operator=(KivEvent&&) = default;

  int32_t getStatusCode() const { return status_code_; }
  int32_t getMsgType() const { return type_; }
  int32_t getMaxLatency() const { return max_latency_; }
  // The text; for a binary event logs "this is Binary data" and answers "".
  const std::string& getResponse() const;
  // The text of a failure (0) or warning (20); else "" with a log line.
  std::string getErrorMessage() const;
  // The bytes of a binary event; else empty with a log line.
  std::vector<uint8_t> getBinaryData() const;
  // The bytes without a copy (empty for text events).
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  int32_t status_code_;
  std::string text_;
  int32_t type_;
  int32_t max_latency_ = 0;
  std::vector<uint8_t> bytes_;
};

using KivCallback = void (*)(KivEvent* event, void* user_data);

class KivSpeechCallback {
 public:
  static constexpr int kSlotCount = 24;

  KivSpeechCallback();
  ~KivSpeechCallback();
  KivSpeechCallback(const KivSpeechCallback&) = delete;
  KivSpeechCallback& operator=(const KivSpeechCallback&) = delete;

  // Each setter fills its slot (null empties it) and keeps the user data
  // under its event type.
  void setOnTaskFailed(KivCallback callback, void* user_data);
  void setOnRecognitionStarted(KivCallback callback, void* user_data);  // also transcription started
  void setOnRecognitionCompleted(KivCallback callback, void* user_data);  // also transcription completed
  void setOnRecognitionResultChanged(KivCallback callback, void* user_data);  // also transcription changes
  void setOnSynthesisCompleted(KivCallback callback, void* user_data);
  void setOnVerificationStarted(KivCallback callback, void* user_data);
  void setOnVerificationCompleted(KivCallback callback, void* user_data);
  void setOnBinaryDataReceived(KivCallback callback, void* user_data);
  void setOnMetaInfo(KivCallback callback, void* user_data);
  void setOnChannelClosed(KivCallback callback, void* user_data);
  void setOnWakeWordVerificationCompleted(KivCallback callback, void* user_data);
  void setOnDialogResultGenerated(KivCallback callback, void* user_data);
  void setOnVprCompleted(KivCallback callback, void* user_data);
  void setOnAttrCompleted(KivCallback callback, void* user_data);
  void setOnOperationWarning(KivCallback callback, void* user_data);
  void setOnTaskCompleted(KivCallback callback, void* user_data);
  void setOnSentenceBegin(KivCallback callback, void* user_data);
  void setOnSentenceEnd(KivCallback callback, void* user_data);
  void setOnSentenceSemantics(KivCallback callback, void* user_data);

  // Calls the slot the event's type selects, once, with that slot's user
  // data; a failure is logged first. Types without a slot call nothing.
  void Dispatch(KivEvent* event) const;

 private:
  void Set(int slot, int user_data_key, KivCallback callback, void* user_data);

  std::array<KivCallback, kSlotCount> slots_{};
  std::map<int, void*> user_data_;
};

// A request's table as its creator hands it over: the request keeps a weak
// reference and each delivery holds it for its call (see Kiv).
using KivCallbackTable = std::shared_ptr<const KivSpeechCallback>;

#endif  // ORV_CLOUD_KIV_EVENT_H_
