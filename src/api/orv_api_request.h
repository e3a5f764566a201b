// One API call in flight, and the result codes of the API layers.
//
// The C-level API builds a request per call (parameters as text, the
// completion callback for an asynchronous call, and for an initialise the
// application's callbacks) and hands it to its side's API layer:
// `OrvApiRequest` to `orvsdk::OrvAbsLayer` ("abs_handler_thread"),
// `OrvTtsApiRequest` to `orvsdk::OrvTtsAbsLayer` ("tts_abs_handler_thread").
// Both share `OrvApiRequestBase`, the part the layers' common posting code
// (api/orv_request_layer.h) reads and writes.
//
// Ownership: a request is held by shared pointers. The caller that waits for a
// synchronous call and the handler thread that executes it each hold one, so
// the request lives exactly as long as the later of the two needs it; a
// caller that gave up waiting (240088) simply drops its reference and the
// handler frees the request when the late result comes.
//
// Thread-safety: `result` and `answered` are read and written only under
// `mutex`; the other fields are filled before posting and only read after
// (the handler's answer text of a get-parameter request is read by its
// waiter once the answer has come).
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_API_ORV_API_REQUEST_H_
#define ORV_API_ORV_API_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/orv_codes.h"
#include "core/thread_safety.h"
#include "dialog/dialog_listener.h"
#include "tts/tts_caller.h"
#include "tts/tts_listener.h"

// Success of an operation; the API layer's own failures (240005, 240016,
// 240088, 240999) are in core/orv_codes.h.
constexpr int32_t kOrvApiOk = 0;

// Completion of an asynchronous request: (user data, result code, always null).
using OrvApiCompletionFn = void (*)(void* user_data, int32_t code, const char* text);
// The application's dialog callbacks carried by an initialise request.
using OrvDialogEventFn = void (*)(void* user_data, int32_t event, int64_t dialog_event, const char* kws_result,
                                  const char* asr_result, bool finish, int32_t code);
using OrvSpareFn = void (*)();
using OrvNeedAudioFn = int32_t (*)(void* user_data, char* buffer, int32_t length);  // bytes written
using OrvAudioStateFn = void (*)(void* user_data, int32_t state);  // 0 open, 1 pause, 2 close
using OrvRmsFn = void (*)(void* user_data, float* level, int32_t unused);
using OrvVprFn = void (*)(void* user_data, int32_t event);

// What every request carries, whichever layer runs it.
struct OrvApiRequestBase {
  OrvApiRequestBase() = default;
  OrvApiRequestBase(const OrvApiRequestBase&) = delete;
  OrvApiRequestBase& operator=(const OrvApiRequestBase&) = delete;

  // The parameter's text; an absent key reads as empty text.
  std::string GetParam(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }

  std::map<std::string, std::string> params;

  OrvApiCompletionFn on_completion = nullptr;  // asynchronous result; may be null
  void* completion_user_data = nullptr;

  // The handler's thread begins the request; false when its caller
  // withdrew it first (it never runs).
  bool Begin() {
    int expected = kQueued;
    return stage.compare_exchange_strong(expected, kBegun) || expected == kBegun;
  }
  // Its waiting caller gives it up before it has begun; false when it has.
  bool Withdraw() {
    int expected = kQueued;
    return stage.compare_exchange_strong(expected, kWithdrawn) || expected == kWithdrawn;
  }

  int32_t result GUARDED_BY(mutex) = kOrvApiOk;  // orv::kOrvErrSyncTimeout once the waiter gave up
  bool answered GUARDED_BY(mutex) = false;
  bool async = false;          // true: the caller's result comes through the completion
  bool waited = false;         // set by the layer: the sender waits for the answer
  orv::Mutex mutex;
  orv::CondVar cond;  // part of the record; the layers wait through their thread owners

 private:
  enum : int { kQueued = 0, kBegun = 1, kWithdrawn = 2 };
  std::atomic<int> stage{kQueued};
};

// A dialog call.
struct OrvApiRequest : OrvApiRequestBase {
  OrvDialogEventFn on_event = nullptr;  // initialise requests only
  OrvSpareFn on_spare = nullptr;        // carried, never called
  OrvNeedAudioFn on_need_audio = nullptr;
  OrvAudioStateFn on_audio_state = nullptr;
  OrvRmsFn on_rms = nullptr;
  OrvVprFn on_vpr = nullptr;  // left null, never called
  void* callbacks_user_data = nullptr;
  // A voice dialog's start or stop, filled on the caller's thread before it
  // is queued (api/orv_dialog_ops.h): the cancels and releases made by then,
  // and what a stop found when it was made there. Once queued, the stop's
  // record is guarded by `mutex`: a synchronous caller whose stop has not
  // begun by the end of its stop wait marks it timed out there, and the
  // handler marks it running as it begins.
  uint64_t call_offs_seen = 0;
  // A start's number among the voice dialog starts called (from 1); for a
  // stop, the number of starts called before it.
  uint64_t start_number = 0;
  uint64_t starts_before = 0;
  std::optional<orv::StopBegun> stop_begun;
  // A synchronous call made on the dialog event thread, counted until it
  // begins on "abs_handler_thread" or its caller stops waiting
  // (OrvDialogOps::NoteEventThreadCall).
  std::atomic<bool> event_thread_waits{false};
  bool stop_running = false;
};

// A synthesis call. The callbacks are those of the application's record;
// they are always called with a null user data.
struct OrvTtsApiRequest : OrvApiRequestBase {
  CorvTts::TtsEventCallback on_event = nullptr;  // initialise requests only
  CorvTts::TtsDataCallback on_data = nullptr;
  CorvTts::TtsVolumeCallback on_volume = nullptr;
  CorvTts::TtsExtraCallback on_extra = nullptr;  // handed on, never called
  void* callbacks_user_data = nullptr;           // not filled by the C-level API
  // A synchronous call made inside one of the application's synthesis
  // callbacks: the callbacks its thread runs (tts/tts_caller.h); null
  // otherwise.
  std::shared_ptr<CorvTts::TtsCaller> tts_caller;
};

#endif  // ORV_API_ORV_API_REQUEST_H_
