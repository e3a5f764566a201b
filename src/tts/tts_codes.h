// Event numbers and result codes of the synthesis side.
//
// Every operation of the synthesis side returns an int, 0 on success; the
// failures use these codes (140000-140901 engine and control, 141000-141007
// cloud synthesis, 144001-144400 statuses of the cloud service that the
// cloud synthesizer passes on). There is no table of texts: each place that
// raises a code logs its own message.
//
// Thread-safety: constants only.
#ifndef ORV_TTS_TTS_CODES_H_
#define ORV_TTS_TTS_CODES_H_

namespace CorvTts {

// The `event` argument of the application's event callback.
enum TtsEvent {
  kTtsEventStart = 0,   // a task starts being spoken (code 0)
  kTtsEventEnd = 1,     // a task was synthesised without error (code 0)
  kTtsEventCancel = 2,  // the current task was cancelled (code 0)
  kTtsEventPause = 3,   // playback paused (code 0)
  kTtsEventResume = 4,  // playback resumed (code 0)
  kTtsEventError = 5,   // a task failed (code: the task's error code)
};

enum TtsResultCode {
  kTtsOk = 0,
  kTtsErrCreateInstance = 140000,       // creating the engine instance failed
  kTtsErrNoInstance = 140001,           // no engine instance (not initialised)
  kTtsErrTextEmpty = 140002,            // text missing or empty
  kTtsErrCreatePlayer = 140003,         // creating the player of a handle failed
  kTtsErrAssetsPath = 140005,           // assets path missing when creating the instance
  kTtsErrHandleNotRegistered = 140006,  // handle not registered, or a task has no executor
  kTtsErrRegisterExecutor = 140007,     // registering the executor failed
  kTtsErrPlayerNotReady = 140011,       // player not ready, or pause / resume not allowed now
  kTtsErrOpenFile = 140012,             // opening a file failed (debug log, dump file)
  kTtsErrInvalidState = 140013,         // player operation not allowed in its state
  kTtsErrReleaseSynthesizer = 140015,   // releasing the player's synthesizer failed
  kTtsErrPrepareTask = 140016,          // preparing a task for speaking failed
  kTtsErrInvalidParam = 140100,         // null or unknown key, bad network status, missing parameters
  kTtsErrNullValue = 140101,            // null value, or a malformed "extend_font_name"
  kTtsErrAudioPlayerInit = 140220,      // initialising the audio player failed
  kTtsErrAudioPlayerStart = 140221,     // starting the audio player failed
  kTtsErrBgmValue = 140237,             // malformed "bgm" value
  kTtsErrCacheValue = 140312,           // malformed "cache" value
  kTtsErrPlayerInitTolerated = 140900,  // a player initialisation result the thread manager tolerates
  kTtsErrLocalUnavailable = 140901,     // local synthesis is not available in this system
  kTtsErrCloudCreate = 141000,          // creating the cloud synthesis request failed
  kTtsErrCloudStart = 141004,           // setting up or starting the cloud synthesis request failed
  kTtsErrNetworkBroken = 141007,        // cloud synthesis skipped: network status "broken"
};

// The cloud service statuses of a failed synthesis, as the cloud synthesizer
// passes them on.
constexpr int kTtsServiceStatusCodes[] = {144001, 144002, 144003, 144004, 144005, 144100,
                                          144101, 144103, 144200, 144300, 144400};

}  // namespace CorvTts

#endif  // ORV_TTS_TTS_CODES_H_
