// The entry of speech synthesis: eight plain functions with C linkage that
// act on the one process-wide synthesis engine (exported from liborv.so).
//
// Codes are those of tts/tts_codes.h (0 on success). Without an engine
// (before ttssdk_initialize, after ttssdk_release) every function except
// ttssdk_initialize and ttssdk_get_param answers 140001.
//
// Callbacks: the four pointers of the TtsCallbacks record are installed by
// the ttssdk_initialize that creates the engine (a second one keeps the
// first record). Events 0, 1 and 5 arrive on the handle's routine thread,
// event 2 on the cancelling thread (on the thread of a callback that
// outlasts a release's bound, once it has returned), events 3 and 4 on the caller of
// ttssdk_pause / ttssdk_resume, data and volume on the cloud receive thread.
// The user data passed to the callbacks is always null; the data callback's
// last argument is the task id. A callback may call these functions, except
// ttssdk_release (answers 140013 there); a cancel made inside a callback
// returns without waiting for the synthesis to end.
//
// Thread-safety: every function may be called from any thread.
// ttssdk_initialize and ttssdk_release are meant to be called one at a time
// (the TTS API thread); ttssdk_set_param and ttssdk_get_param may run on
// other threads at the same time. The text ttssdk_get_param answers belongs
// to the calling thread and stays valid until that thread's next
// ttssdk_get_param; copy it. Its answers for "token" and "ticket" are
// credentials: never log them.
#ifndef ORV_TTS_TTSSDK_ITF_H_
#define ORV_TTS_TTSSDK_ITF_H_

#include "tts/tts_listener.h"

extern "C" {

// host, url, appkey, token, extend_font_name, extend_front_end may be null;
// workspace must not be (the work directory is workspace + "/tts", at most
// 255 characters; a longer one answers 140100). debug_path, log_level and
// reserved_flag are not used. 0, 140000 (no engine could be made), 140100
// (null callbacks, workspace too long), or the code of the failed
// initialisation (140901 when parameter.cfg does not set mode_type 2).
int ttssdk_initialize(const char* host, const char* url, const char* appkey, const char* token,
                      const char* workspace, const char* debug_path, const CorvTts::TtsCallbacks* callbacks,
                      int log_level, bool direct_host, bool reserved_flag, const char* extend_font_name,
                      const char* extend_front_end);
// Cancels every task, stops the routine thread and destroys the engine.
int ttssdk_release();
// priority: decimal text 0 .. 3 (not a number: 0; null or out of range:
// 140100); task_id: null or empty gets a fresh id; text: 140002 when null.
int ttssdk_play(const char* priority, const char* task_id, const char* text);
// null or "": every task; "0": the current task; another id: the queued
// tasks with that id and the current task. Returns once the synthesis has
// stopped.
int ttssdk_cancel(const char* task_id);
int ttssdk_pause();
int ttssdk_resume();
int ttssdk_set_param(const char* key, const char* value);
// "error_code" answers the latest error code (also without an engine);
// "auth_time_remain" answers null.
const char* ttssdk_get_param(const char* key);

}  // extern "C"

#endif  // ORV_TTS_TTSSDK_ITF_H_
