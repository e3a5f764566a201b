// Result codes of the dialog side of the SDK: 240xxx (the dialog SDK, the
// API layer, the speech engine and its audio path) and 110xxx (the
// recorder).
//
// Every operation returns an int32_t, 0 on success. Each code has one name
// here and nowhere else; a new code of these families is added here. There
// is no table of texts: each place that raises a code logs its own message.
// The synthesis side's codes are in tts/tts_codes.h, the cloud protocol's in
// cloud/cloud_codes.h and the transport's in transport/kiv_codes.h.
//
// Thread-safety: constants only.
#ifndef ORV_CORE_ORV_CODES_H_
#define ORV_CORE_ORV_CODES_H_

#include <cstdint>

namespace orv {

// 240xxx: the dialog SDK and the speech engine.
constexpr int32_t kOrvErrInvalidConfig = 240001;   // no configuration, or one that is not valid
constexpr int32_t kOrvErrInvalidParam = 240002;    // a parameter out of range or of the wrong form
constexpr int32_t kOrvErrInitParams = 240003;      // initialisation parameters rejected
constexpr int32_t kOrvErrMissingParam = 240004;    // no workspace or no device id
constexpr int32_t kOrvErrNullArgument = 240005;    // no request, a null text, or no url, key or token
constexpr int32_t kOrvErrListener = 240006;        // an event listener the dialog needs is missing
constexpr int32_t kOrvErrNoDialog = 240007;        // no dialog to start, stop or cancel
constexpr int32_t kOrvErrNoEngine = 240008;        // the dialog engine is not available
constexpr int32_t kOrvErrKeywordFormat = 240010;   // the local engine's wake-word list cannot be read
constexpr int32_t kOrvErrNotInitialized = 240011;  // the dialog side is not initialised
constexpr int32_t kOrvErrAlreadyInit = 240012;     // initialised already
constexpr int32_t kOrvErrIllegalState = 240013;    // not allowed in the current state (a start, a prepare, a resume)
constexpr int32_t kOrvErrStopRefused = 240014;     // a stop, initialise or context update refused in the current state
constexpr int32_t kOrvErrCallRefused = 240016;     // synchronous call on the handler thread, or the layer is exiting
constexpr int32_t kRingBufferErrAlloc = 240020;    // a ring buffer could not allocate its storage
constexpr int32_t kOrvErrDirAccess = 240021;       // a file or directory that cannot be read or written
constexpr int32_t kOrvErrDebugDir = 240022;        // the debug directory cannot be created
constexpr int32_t kOrvErrTextDialogStart = 240031;   // a text dialog was not started
constexpr int32_t kOrvErrTextDialogCancel = 240032;  // a text dialog was not cancelled
// 240040 to 240048: the local engine did not do what it was asked.
constexpr int32_t kOrvErrInitFailed = 240040;        // the local engine did not initialise
constexpr int32_t kCeiErrSetParam = 240041;          // the local engine refused a parameter
constexpr int32_t kCeiErrCompileGrammar = 240042;
constexpr int32_t kCeiErrStop = 240043;
constexpr int32_t kCeiErrCancel = 240044;
constexpr int32_t kCeiErrUnloadKeywords = 240045;
constexpr int32_t kCeiErrNoKeywordParams = 240046;   // the local engine has no wake-word list
constexpr int32_t kCeiErrPackedFile = 240047;
constexpr int32_t kCeiErrStart = 240048;             // the local engine did not start a session
constexpr int32_t kOrvErrNoAudio = 240050;         // no audio configuration with that id, or the switch failed
constexpr int32_t kOrvErrMicrophone = 240052;      // the microphone failed (public event 19)
// The cloud wrappers and the text dialog: their own failures, and the cloud
// client's transport codes translated (10000012..10000018, 10000024).
constexpr int32_t kDaRequestNotCreated = 240060;  // the text dialog's request cannot be created
constexpr int32_t kDaExecuteFailed = 240061;      // the dialog command cannot be executed
constexpr int32_t kNoFailureEvent = 240062;       // a failure callback without an event
constexpr int32_t kTlsFailed = 240063;            // 10000012
constexpr int32_t kCode10000013 = 240064;         // 10000013
constexpr int32_t kUpgradeFailed = 240065;        // 10000014
constexpr int32_t kHostLookupFailed = 240066;     // 10000015
constexpr int32_t kConnectFailed = 240067;        // 10000017
constexpr int32_t kUpgradeStatusFailed = 240068;  // 10000016
constexpr int32_t kChannelClosed = 240069;        // 10000018, and a server close
constexpr int32_t kDirectHostFailed = 240071;     // 10000024
// A speech-engine command was not answered in time.
constexpr int32_t kAsrErrInitTimeout = 240080;
constexpr int32_t kAsrErrSetParameterTimeout = 240081;
constexpr int32_t kAsrErrSelectRecorderTimeout = 240083;
constexpr int32_t kOrvErrStopTimeout = 240084;     // a stop did not see the dialog's last event in time
constexpr int32_t kAsrErrStopTimeout = 240085;     // MSG_ASR_CMD_STOP was not answered in time
constexpr int32_t kAsrErrUnloadWuwTimeout = 240086;
constexpr int32_t kAsrErrAddWuwTimeout = 240087;
constexpr int32_t kOrvErrSyncTimeout = 240088;     // no answer within the synchronous wait
// Session time-outs of the speech engine.
constexpr int32_t kAsrErrUpdateContextTimeout = 240090;
constexpr int32_t kAsrErrConnectionTimeout = 240091;
constexpr int32_t kAsrErrPartialAsrTimeout = 240092;
constexpr int32_t kAsrErrAsrTimeout = 240093;
constexpr int32_t kAsrErrDialogTimeout = 240094;
// The wake-word verifier did not finish in time (a warning, the keyword goes on).
constexpr int32_t kAsrWarnWwvStopTimeout = 240095;
constexpr int32_t kAudioProcessErrTimeout = 240100;     // an audio-process command did not answer in time
constexpr int32_t kAudioProcessErrFrameSetup = 240101;  // the recorder's set-up has no usable frame
constexpr int32_t kOrvErrPerformance = 240130;     // the performance mode finished the dialog
constexpr int32_t kOrvErrThreadCreate = 240200;    // a thread could not be started (a callback thread of the Java binding, a thread of the SDK)
constexpr int32_t kOrvErrUnsupported = 240999;     // not supported; also an operation that failed unexpectedly

// 110xxx: the recorder.
constexpr int32_t kRecorderErrNoListener = 110002;  // no audio listener registered
// Called on "recorder_thread", not initialised, not running, no set-up, or
// superseded by a later command before it ran.
constexpr int32_t kRecorderErrState = 110004;
constexpr int32_t kRecorderErrTimeout = 110005;  // a command did not answer within the command wait
constexpr int32_t kAudioErrNoData = 110010;      // a read brought no audio (none, or too late)

}  // namespace orv

#endif  // ORV_CORE_ORV_CODES_H_
