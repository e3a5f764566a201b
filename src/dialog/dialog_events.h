// The internal dialog events (kEvent numbers) the dialog engine hands to its
// listener, and the table of their names that the API layer prints.
// Thread-safety: constant data only.
#ifndef ORV_DIALOG_DIALOG_EVENTS_H_
#define ORV_DIALOG_DIALOG_EVENTS_H_

namespace orv {

enum DialogEvent {
  kEventAsrInitialized = 0,
  kEventVoiceVolume = 1,
  kEventStartRecording = 2,
  kEventStopRecording = 3,
  kEventStartRecognizing = 4,
  kEventStopRecognizing = 5,
  kEventVadStart = 6,
  kEventVadTimeout = 7,
  kEventVadEnd = 8,
  kEventOneshotTimeout = 9,
  kEventWuw = 10,
  kEventWuwStart = 11,
  kEventWuwEnd = 12,
  kEventWuwLocalTrusted = 13,
  kEventWuwConfirm = 14,
  kEventWuwReject = 15,
  kEventVprResult = 16,
  kEventAttrResult = 17,
  kEventAsrPartialResult = 18,
  kEventAsrResult = 19,
  kEventAsrError = 20,
  kEventDialogError = 21,
  kEventText2ActionError = 22,
  kEventDialogResult = 23,
  kEventText2ActionDialogResult = 24,
  kEventSessionStart = 25,
  kEventPerformanceFinish = 26,
  kEventWuwHint = 27,
  kEventWuwResume = 28,
  kEventDialogResume = 29,
  kEventWarnning = 30,
  kEventWuwError = 31,
  kEventDialogEx = 32,
  kEventBeforeConnection = 33,
  kEventConfirmConnection = 34,
  kEventTtsBinaryData = 35,
  kEventTtsComplete = 36,
  kEventFaceDetected = 37,
  kEventAspResult = 38,
  kEventRecorderData = 39,
  kEventImageData = 40,
  kEventWuwInterrupt = 41,
  kEventSentenceStart = 42,
  kEventSentenceEnd = 43,
  kEventSentenceSemantics = 44,
  kEventTranscriberComplete = 45,
  kEventEnd = 46,  // closes the table
};

// Number of entries of the name table (kEventEnd included).
constexpr int kDialogEventCount = kEventEnd + 1;

// The event names indexed by number.
extern const char* const kDialogEventNames[kDialogEventCount];

// The name of an event; "unknown" outside the table.
const char* GetDialogEventName(int event);

}  // namespace orv

#endif  // ORV_DIALOG_DIALOG_EVENTS_H_
