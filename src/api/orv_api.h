/*
 * The C-level API of the Orv speech SDK: one function per operation of the
 * dialog side and of the speech-synthesis side.
 *
 * Every function but orv_dialog_resume, orv_get_version and the null-text
 * checks below takes an optional completion record as its last argument:
 * - null: the call is synchronous and answers the operation's result code
 *   (0 success), waiting at most 20000 ms (then 240088; the operation still
 *   runs later, only its result is dropped);
 * - given: the call is asynchronous; it answers 0 at once and the code
 *   arrives through the record's completion, called once on the API layer's
 *   thread ("abs_handler_thread" for the dialog side,
 *   "tts_abs_handler_thread" for synthesis). A null completion is allowed.
 * A synchronous call made on the API layer's own thread (for example from
 * inside a completion) would wait for itself and answers 240016 at once; an
 * asynchronous one is accepted there.
 *
 * Texts handed in are copied before the call returns. Texts handed out
 * (orv_get_version, orv_tts_get_param) belong to the SDK; see each function.
 *
 * Initialisation parameters are one JSON object whose values are JSON
 * strings only; "workspace" and "device_id" are required.
 *
 * Threads: any thread may call any function; the two sides do not block each
 * other. The application's dialog callbacks run on the SDK's threads: events
 * on "dialog_event_callback" (the start event on the thread that started the
 * dialog), need audio, audio state and levels on the audio manager's thread
 * ("audio_callback_thread").
 * Synthesis callbacks run on the synthesis
 * engine's threads and always receive a null user data.
 *
 * This header is plain C (C99) and C++.
 */
#ifndef ORV_API_ORV_API_H_
#define ORV_API_ORV_API_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORV_API_EXPORT __attribute__((visibility("default")))
#else
#define ORV_API_EXPORT
#endif

/* ---- Dialog callbacks ---------------------------------------------------- */

/* One public dialog event (0 to 26). dialog_event is always 0. At most one of
 * the two texts is set (the other is null); a text is valid during the call
 * only. finish is true on the event that ends the dialog, and also on
 * EVENT_MIC_ERROR (19) and EVENT_WARNING (21), which carry it while the
 * dialog goes on; code is the result code of error and warning events,
 * else 0. */
typedef void (*OrvDialogEventFn)(void* user_data, int32_t event, int64_t dialog_event, const char* kws_result,
                                 const char* asr_result, bool finish, int32_t code);
/* Calls from inside the event callback, which runs on
 * "dialog_event_callback", the thread that delivers the dialog's events
 * (none comes while it runs):
 * - a stop (orv_dialog_cancel(false, NULL)) answers 0 at once; the dialog's
 *   end follows the callback. Also when the dialog is already stopping (a
 *   stop from another thread waits for that end: it answers 0 as the end is
 *   handed over); 240007 with no dialog running;
 * - a cancel answers 0 at once; nothing more of the dialog comes;
 * - a synchronous orv_release answers 240016 at once and releases nothing
 *   (it would end this very thread); release asynchronously or from
 *   another thread;
 * - orv_dialog_start answers 0 from the finishing event's callback, and
 *   240007 from any other while the dialog runs, also right after a stop in
 *   the same callback (the stopped dialog's end is still to be delivered):
 *   start the next dialog on its finishing event.
 * Any other synchronous call made here while a stop on another thread waits
 * for the dialog's end ends that wait: that stop answers 0 at once and the
 * end follows the callback. */

/* Copied and never called. */
typedef void (*OrvDialogSpareFn)(void);
/* Fills buffer with up to length bytes of 16-bit PCM; answers the bytes
 * written (0 or less: none). */
typedef int32_t (*OrvNeedAudioFn)(void* user_data, char* buffer, int32_t length);
/* The audio source must open (0), pause (1) or close (2). */
typedef void (*OrvAudioStateFn)(void* user_data, int32_t state);
/* Level of the recorded audio in decibels (-160 to 0), valid during the call
 * only; the integer is always 0. */
typedef void (*OrvLevelFn)(void* user_data, float* level, int32_t unused);
/* Not handed on: nothing calls a voiceprint callback. */
typedef void (*OrvVoiceprintFn)(void* user_data, int32_t event);

/* The application's dialog callbacks for orv_initialize. Any member may be
 * null (a null callback is skipped; a missing need-audio callback gives no
 * audio). user_data is the first argument of every callback. */
typedef struct OrvDialogCallbacks {
  OrvDialogEventFn event;
  OrvDialogSpareFn spare;
  OrvNeedAudioFn need_audio;
  OrvAudioStateFn audio_state;
  OrvLevelFn level;
  OrvVoiceprintFn voiceprint;
  void* user_data;
} OrvDialogCallbacks;

/* Calls from inside the need-audio and audio-state callbacks (and the level
 * callback, on the same thread) answer as from any thread, and nothing of
 * the SDK waits for that thread meanwhile: the frame the need-audio callback
 * answers, and any asked for during the call, count as no audio, and an
 * audio state follows the callback. From need audio (the source
 * ran out): orv_dialog_cancel(false, NULL) answers 0, its results following
 * as after any stop (it waits for them at most 8 s) and the pause once the
 * callback has returned; orv_dialog_cancel(true, NULL) 0; orv_dialog_start
 * 240007; orv_release 0, the pause (1) and the close (2) delivered on
 * another SDK thread while the callback waits in it, and no callback after
 * it (a release made on another thread meanwhile leaves them to follow the
 * callback: orv_release). From audio state 0 (inside the start, before any
 * audio): the stop 240014 (the dialog ends with no event), a cancel or a
 * release 0 (the start answers 240013 in every vad mode, and its dialog
 * sends no event), a start 240007. From audio state 1 of the application's
 * own stop, which goes on meanwhile: a second stop 0 (240007 when the dialog
 * has ended by then), a cancel or a release 0 (that stop answers 240013 and
 * the dialog sends no event, or 0 with its finishing event when its end came
 * first), a start 0 once that stop has ended the dialog. */

/* ---- Completion of an asynchronous call ----------------------------------- */

/* Called once with the result code; text is always null. */
typedef void (*OrvCompletionFn)(void* user_data, int32_t code, const char* text);

typedef struct OrvAsyncCallback {
  OrvCompletionFn completion;
  void* user_data;
} OrvAsyncCallback;

/* ---- Synthesis callbacks -------------------------------------------------- */

/* A synthesis task event (task id text, code). */
typedef void (*OrvTtsEventFn)(void* user_data, int event, const char* task_id, int code);
/* Synthesised audio: information text and its length, audio bytes and their
 * length, the task id; all valid during the call only. */
typedef void (*OrvTtsDataFn)(void* user_data, const char* info, int info_len, const char* audio, int audio_len,
                             const char* task_id);
/* Playback volume level; the integer is always 0. */
typedef void (*OrvTtsVolumeFn)(void* user_data, int volume, int reserved);
/* Installed and never called. */
typedef void (*OrvTtsExtraFn)(void* user_data, int64_t handle, intptr_t a, intptr_t b, intptr_t c, intptr_t d);

/* The application's synthesis callbacks for orv_tts_initialize. Every
 * callback is called with a null user data; user_data is not handed on.
 * Events run on the synthesis routine thread or, for a pause, a resume, a
 * cancel or a release, on "tts_abs_handler_thread" (where a synchronous call
 * answers 240016, as anywhere on that thread), and the event 2 of a text
 * whose callback outlasted a release on that callback's thread (the routine
 * thread, or for a data callback the thread that receives the audio), once
 * that callback has returned; data and volume on the thread
 * that receives the audio (the cloud connection's receive thread), not the
 * events' thread: an event callback may run while a data or volume callback
 * runs (a pause's event 3 while a piece of audio is handed over). Every
 * synthesis function may be called from inside them and answers as from
 * any thread, without waiting for the
 * callback's thread: a synchronous orv_tts_cancel answers within a second
 * and the text's event 2 follows the callback, on its thread; a synchronous
 * orv_tts_release answers within a second and delivers that event 2 inside
 * the release, nothing after it. Such a synchronous call made while a
 * release of another thread is queued ahead of it or runs answers 240016 at
 * once (orv_tts_get_param null) and does nothing (that release waits for the
 * callback's thread). A release of another thread waits for a callback
 * taking its time at most 5 s (see orv_tts_release). */
typedef struct OrvTtsCallbacks {
  OrvTtsEventFn event;
  OrvTtsDataFn data;
  OrvTtsVolumeFn volume;
  OrvTtsExtraFn extra;
  void* user_data;
} OrvTtsCallbacks;

/* ---- Dialog side ---------------------------------------------------------- */

/* Initialises the dialog side. params: the JSON initialisation parameters;
 * log_level 0 (verbose) to 5 (none); save_log writes "debug.log" into the
 * debug directory. A rejected parameter text answers 240003 (also to an
 * asynchronous caller's completion). callbacks may be null. */
ORV_API_EXPORT int32_t orv_initialize(const char* params, const OrvDialogCallbacks* callbacks,
                                      const OrvAsyncCallback* async, int32_t log_level, bool save_log);
/* A synchronous release from inside the event callback answers 240016 and
 * releases nothing (it would end the thread that callback runs on); release
 * from another thread, or asynchronously.
 * A release made on another thread answers within a second also when it
 * meets a synchronous call made inside a callback: a call made while the
 * release is queued ahead of it or runs answers 240016 at once and does
 * nothing (the release waits for the callback's thread); a call queued ahead
 * of the release runs first and answers as documented, and a stop among them
 * that would wait for the dialog's end answers 240013 at once, as does a
 * voice dialog start or stop that has not begun when the release is queued
 * (it does not reach the dialog).
 * A release waits for an event callback that is running (on
 * "dialog_event_callback") until it returns, at most 5 s, and then goes on
 * without it (the callback runs on by itself, and no event comes after it:
 * keep the callbacks' user data alive until it has returned); it does not
 * wait for the audio callbacks: while one runs on the audio source's worker
 * ("audio_callback_thread"; unless it is the one that calls this release),
 * the pause and the close follow that callback on its thread once it has
 * returned, after the release, in order, through the audio-state callback
 * and user data of this initialisation, never a later one's; that thread
 * then ends. Keep the callbacks' user data alive until then. With no audio
 * callback running they come before the release returns. With no event
 * callback running it answers within a second. */
ORV_API_EXPORT int32_t orv_release(const OrvAsyncCallback* async);

/* Starts a voice dialog in voice-activity mode vad_mode; dialog_params is a
 * JSON object text or null. A text dialog in progress runs on beside it and
 * ends with its own event (16 or 17, which does not end the voice dialog).
 * Made inside the event callback while a stopped dialog's end is still to be
 * delivered (at most 8 s after its stop), the start answers 240007, as while
 * a dialog runs; made on another thread meanwhile, it waits for that end (at
 * most until 8 s after the stop) and then starts, or answers 240007 at once
 * when the event callback makes a synchronous call meanwhile (that end comes
 * only after it).
 * The events of a dialog that ended before (its finishing event, its
 * EVENT_DIALOG_EX) may still reach the event callback after this call has
 * returned, each with its own dialog's text and uuid.
 * 240013: a cancel or a release ended the start while it waited for the
 * service's first event (vad mode 0), or was called before the start
 * began; the 8 s of a synchronous stop called after the start ran out while
 * the start waited for the service (its EVENT_VAD_START has come, nothing
 * after it) or was still queued (it opens no dialog); a cancel or a release
 * made from the start's own audio-open callback (audio state 0) ended it
 * (any vad mode; its dialog sends no event). */
ORV_API_EXPORT int32_t orv_dialog_start(int32_t vad_mode, const char* dialog_params, const OrvAsyncCallback* async);
/* Starts a text dialog; context and dialog_params may be null; a null text
 * answers 240005. It ends with EVENT_TEXT2ACTION_DIALOG_RESULT (16), or
 * EVENT_TEXT2ACTION_ERROR (17) with 240061, also when the service has not
 * answered within 8 s of the start; then comes its EVENT_DIALOG_EX. Its
 * start cancels a running voice dialog (no event for it); a second text
 * dialog while one runs answers 240031. */
ORV_API_EXPORT int32_t orv_text_dialog_start(const char* text, const char* context, bool new_dialog,
                                             const char* dialog_params, const OrvAsyncCallback* async);
/* force: cancel the dialog; otherwise stop it (its results still come; a
 * synchronous stop waits for them at most 8 s, also for a vad-mode-0 start
 * still waiting for the service). The calls run in the order they were made:
 * a stop made while a vad-mode-0 start waits for the service stops that
 * start's dialog, and a start made after the stop, on any thread, runs after
 * it. A synchronous stop's 8 s count from its call, its wait for the
 * starts called before it included (an asynchronous stop calls off none):
 * a start still waiting then is cancelled (after the EVENT_VAD_START it
 * delivered as it waited, its dialog sends no event), every start
 * called before the stop that is still queued then is called off (each
 * answers 240013; a called-off one opens no dialog), and the synchronous
 * stop answers 240084 by then. A stop returns as the dialog's finishing
 * event is handed to the SDK's event thread: the application's event
 * callback for that event (and for the dialog's EVENT_DIALOG_EX) may run
 * after the stop has returned, and after a next start has returned; the
 * next start may be made at once, also from inside a callback. A
 * synchronous stop made from inside the event callback (on
 * "dialog_event_callback", which delivers the finishing event only once the
 * callback has returned) does not wait for that event: it answers 0 as soon
 * as the stop has begun, and the finishing event follows the callback; a
 * start made on another thread meanwhile waits for that event (at most the
 * stop's 8 s) before it starts the next dialog. A
 * stop that finds nothing to stop (the voice start not yet heard, or the
 * assistant speaking its answer) answers 240014: the dialog ends as after a
 * cancel, with no event. A cancel ends a text dialog in progress too, with
 * no event.
 * A cancel, like orv_release, ends at once a voice dialog's start or stop
 * that waits on another thread (each answers 240013), and every voice dialog
 * start or stop called before it that has not begun answers 240013 without
 * reaching the dialog. */
ORV_API_EXPORT int32_t orv_dialog_cancel(bool force, const OrvAsyncCallback* async);
/* Always synchronous. */
ORV_API_EXPORT int32_t orv_dialog_resume(void);
/* A null key or value answers 240005. */
ORV_API_EXPORT int32_t orv_set_param(const char* key, const char* value, const OrvAsyncCallback* async);
/* params: a JSON text; null answers 240005. */
ORV_API_EXPORT int32_t orv_set_params(const char* params, const OrvAsyncCallback* async);
/* Without a name: the SDK's version text (static, valid for the process).
 * The text is made once per process, and making it writes two verbose lines
 * (tag Xelt::Utils: "TextUtils::GetVersion major ..." and
 * "TextUtils::GetVersion is ..."): a call before the first initialisation,
 * which sets the log level, writes them at the default level 0; an
 * application that wants silence from the start asks after its init.
 * With a name: the dialog engine's parameter text, or null before the engine
 * exists; the text is valid until the next orv_get_version call with a name
 * on the same thread. */
ORV_API_EXPORT const char* orv_get_version(const char* name);

/* ---- Synthesis side ------------------------------------------------------- */

/* Initialises speech synthesis (independent of the dialog side). A rejected
 * parameter text answers 140100. callbacks may be null. */
ORV_API_EXPORT int32_t orv_tts_initialize(const char* params, const OrvTtsCallbacks* callbacks,
                                          const OrvAsyncCallback* async, int32_t log_level, bool save_log);
/* Releases speech synthesis: the queued texts are dropped without an event
 * each, the text being spoken ends with its event 2, and the synthesis
 * threads end; 140001 when synthesis is not initialised. It answers within a
 * second unless a synthesis callback runs on another thread, which it waits
 * for at most 5 s (not one inside an init or a release of either side). When
 * that callback returns within the wait, the event 2 comes before the
 * release returns. One that outlasts the wait runs on by itself, and nothing
 * of this initialisation begins beside it: the text's event 2 (also one a
 * cancel made inside that callback left to follow it) comes on that
 * callback's thread once the callback has returned, after the release,
 * through this initialisation's callbacks, never a later one's; nothing else
 * of it comes after the release has returned. Keep what the callbacks use
 * alive until then: that event 2 is the last call of this initialisation on
 * that thread. Made synchronously inside a synthesis callback it answers
 * within a second without waiting for that callback's thread and delivers
 * the text's event 2 inside the release (see OrvTtsCallbacks); made there
 * while a release of another thread is queued ahead of it or runs, it
 * answers 240016 at once and does nothing. A synchronous release on
 * "tts_abs_handler_thread" (a completion, an event callback running there)
 * answers 240016. */
ORV_API_EXPORT int32_t orv_tts_release(const OrvAsyncCallback* async);
/* Queues text under task_id with priority (decimal text); any null text
 * answers 140100 and nothing is sent. */
ORV_API_EXPORT int32_t orv_tts_play(const char* priority, const char* task_id, const char* text,
                                    const OrvAsyncCallback* async);
/* task_id null or empty: clear the queue and cancel the current task. */
ORV_API_EXPORT int32_t orv_tts_cancel(const char* task_id, const OrvAsyncCallback* async);
ORV_API_EXPORT int32_t orv_tts_pause(const OrvAsyncCallback* async);
ORV_API_EXPORT int32_t orv_tts_resume(const OrvAsyncCallback* async);
/* A null name or value answers 240005. */
ORV_API_EXPORT int32_t orv_tts_set_param(const char* name, const char* value, const OrvAsyncCallback* async);
/* The parameter's value text (at most 63 characters; a longer value is cut),
 * an empty text when there is no answer, or null for a null name or a refused
 * call. The call always waits; with a completion record the completion is
 * also called. The text is valid until the next orv_tts_get_param call on the
 * same thread. */
ORV_API_EXPORT const char* orv_tts_get_param(const char* name, const OrvAsyncCallback* async);

#ifdef __cplusplus
}
#endif

#endif /* ORV_API_ORV_API_H_ */
