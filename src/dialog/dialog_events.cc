/*
 * Holds the event names as one constant array and looks them up by event number after a range
 * check. Both sides share the count that the header derives from the enum's closing entry.
 */
#include "dialog/dialog_events.h"

namespace orv {

// The position is the event number, so the order must follow the enum. One name too many fails to
// compile, while one too few leaves a null pointer at the end.
const char* const kDialogEventNames[kDialogEventCount] = {
    "kEventAsrInitialized",
    "kEventVoiceVolume",
    "kEventStartRecording",
    "kEventStopRecording",
    "kEventStartRecognizing",
    "kEventStopRecognizing",
    "kEventVadStart",
    "kEventVadTimeout",
    "kEventVadEnd",
    "kEventOneshotTimeout",
    "kEventWuw",
    "kEventWuwStart",
    "kEventWuwEnd",
    "kEventWuwLocalTrusted",
    "kEventWuwConfirm",
    "kEventWuwReject",
    "kEventVprResult",
    "kEventAttrResult",
    "kEventAsrPartialResult",
    "kEventAsrResult",
    "kEventAsrError",
    "kEventDialogError",
    "kEventText2ActionError",
    "kEventDialogResult",
    "kEventText2ActionDialogResult",
    "kEventSessionStart",
    "kEventPerformanceFinish",
    "kEventWuwHint",
    "kEventWuwResume",
    "kEventDialogResume",
    "kEventWarnning",
    "kEventWuwError",
    "kEventDialogEx",
    "kEventBeforeConnection",
    "kEventConfirmConnection",
    "kEventTtsBinaryData",
    "kEventTtsComplete",
    "kEventFaceDetected",
    "kEventAspResult",
    "kEventRecorderData",
    "kEventImageData",
    "kEventWuwInterrupt",
    "kEventSentenceStart",
    "kEventSentenceEnd",
    "kEventSentenceSemantics",
    "kEventTranscriberComplete",
    "kEventEnd",
};

// The closing entry counts as inside: 46 gives "kEventEnd", while 47 and -1 give "unknown".
const char* GetDialogEventName(int event) {
  if (event < 0 || event >= kDialogEventCount) return "unknown";
  return kDialogEventNames[event];
}

}  // namespace orv
