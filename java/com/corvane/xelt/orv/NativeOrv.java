package com.corvane.xelt.orv;

/**
 * The Java side of the Orv SDK (liborv.so). Loading the library
 * ({@code System.loadLibrary("orv")}) registers the native methods below on
 * this class. Each native method is one synchronous call of the SDK and
 * answers its result code (0 success); none throws.
 *
 * <p>Two independent sides: the dialog side ({@link #native_init} to
 * {@link #native_release}) and the synthesis side ({@link #native_tts_init}
 * to {@link #native_tts_release}). Either may be initialised alone; both take
 * the same initialisation parameters. The SDK calls the {@code onOrv...}
 * methods of the {@code NativeOrv} object that made the first init on its
 * own callback threads, which hand each callback to the {@link Listener}.
 *
 * <p>Threads: any thread may call any method, also concurrently; the SDK
 * serialises the work of each side on a thread of its own. Every call waits
 * at most 20 s for its answer (then 240088: the operation still runs, only
 * its answer is lost). Most answer within milliseconds; those that wait
 * longer: {@link #native_init} and {@link #native_tts_init} (the SDK's
 * start, well under a second), {@link #native_start_dialog} (in vad mode
 * 0 the cloud connection and the service's first event: at most 8 s
 * against a cloud that does not answer), {@code native_cancel_dialog(false)}
 * (at most 8 s for the dialog's finishing event, also when it comes while
 * such a start still waits), {@link #native_release} and
 * {@link #native_tts_release} (within a second, unless a listener callback
 * is running on another of the side's callback threads: that callback is
 * waited for, at most 5 s for each callback thread; see
 * {@link #native_release}). A cancel ({@code native_cancel_dialog(true)})
 * or a release from another thread ends the waits of a voice dialog's start
 * and stop at once, and calls off every voice dialog start and stop made
 * before it that has not yet begun (each answers 240013): a cancel answers
 * within a second whatever the SDK is doing.
 *
 * <p>A listener callback may call native methods, including a release or an
 * init (a release from inside a callback ends that callback thread right
 * after the callback).
 * While a callback runs, later callbacks of its thread wait: keep callbacks
 * short, and answer {@link Listener#onNeedAudio} within 1 s.
 *
 * <p>The names and signatures of the native and {@code onOrv...} methods are
 * fixed by the library; the rest of this class is free.
 */
public class NativeOrv {
  /**
   * Receives the SDK's callbacks; every method has a do-nothing default.
   * Dialog events come on "event_callback_thread", the audio requests, the
   * audio state and the levels on "audio_callback_thread", the synthesis
   * callbacks on "tts_callback_thread"; each thread delivers in order, one
   * callback at a time. A callback still running when a release stops
   * waiting for its thread (after 5 s) runs on by itself, and nothing of
   * its initialisation begins beside it: what the release takes over from
   * that thread (the events, a text's event 2 and a dialog's end among
   * them, the audio states; synthesis audio and volumes are dropped, a
   * need-audio request is answered 0) comes on that thread once the
   * callback has returned, after the release, in order, one at a time,
   * as callbacks of its own initialisation, never a later init's; then the
   * thread ends. Keep what the listener uses alive until then: that end is
   * the last call of its initialisation on that thread. The callbacks of the
   * next init come on that init's own threads of the same names from its
   * start, so that a callback of the new init can run while the old one
   * still runs, on two threads of one name.
   *
   * <p>Calls from inside {@link #onEvent} (the SDK goes on handing events
   * to this thread meanwhile): a stop ({@code native_cancel_dialog(false)})
   * waits as from any thread, at most 8 s, until the dialog's end is handed
   * to this thread, and answers 0 (the end reaches the listener after that
   * call; 240007 when the dialog had ended before the stop was made); a
   * cancel answers 0 at once (what was already handed to this thread still
   * comes); {@link NativeOrv#native_release} answers 0 at once (what was
   * already handed to this thread, the end of a dialog whose stop answered
   * 0 for one, reaches {@code onEvent} inside the release, before it
   * returns; nothing after it) and this thread ends after the call;
   * {@link NativeOrv#native_start_dialog}
   * answers 0 from the finishing event's call and after a stop made in the
   * same call (the stopped dialog's end reaches the listener before
   * anything of the new dialog), and 240007 while the dialog runs.
   */
  public interface Listener {
    /**
     * A public dialog event ({@link #EVENT_NAMES} names them by number).
     * The dialog ends with the first event whose {@code finish} is true,
     * except that {@code EVENT_MIC_ERROR} (19) and {@code EVENT_WARNING} (21)
     * carry the flag while the dialog goes on; {@code EVENT_DIALOG_EX} (20)
     * follows the finishing event (except a recognition-only dialog's
     * result). A forced cancel
     * ({@code native_cancel_dialog(true)}) sends no event. An ended
     * dialog's finishing event and its {@code EVENT_DIALOG_EX} may come
     * after its stop and after the next
     * {@link NativeOrv#native_start_dialog} have returned, each with its own
     * dialog's text (and the {@code EVENT_DIALOG_EX} with that dialog's
     * uuid).
     *
     * @param event the public event number, 0 to 26
     * @param code the result code of an error or warning event (10, 11, 17,
     *     19, 21; for example, in an assistant dialog, 240062 for a failure
     *     the cloud reported, while a recognition or transcription dialog
     *     carries the cloud's own status, or -1 when it sent no first
     *     event), else 0
     * @param finish true when the dialog ends with this event
     * @param kws the keyword result of events 3 to 5, else null
     * @param asr the recognition result of events 8 to 11, 13, 15 to 18, 20,
     *     21 and 24, else null
     */
    default void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {}

    /**
     * The SDK wants the next frame of microphone audio (20 ms of 16 kHz
     * 16-bit mono PCM, little-endian, with the usual orv.json) while a voice
     * dialog runs. The requests come at the recorder's pace (a read, then
     * orv.json's "recording_interval", 10 ms by default), faster than real
     * time when answered at once: with a live microphone, answer when its
     * next frame is there. Keep answering: fill {@code buffer} and
     * answer the byte count. An answer of 0 is no audio; about 2 s of them
     * in a row give {@code EVENT_MIC_ERROR} (code 240052). An answer that
     * takes more than 1 s counts as 0.
     *
     * <p>Native methods may be called from here (a stop when the audio
     * source runs out); while one runs, the SDK waits for nothing on this
     * thread, and the frame this call answers counts as no audio.
     * {@code native_cancel_dialog(false)} answers 0 as from any
     * thread (the results follow; {@code onAudioState(1)} comes once this
     * callback has returned), {@code native_cancel_dialog(true)} 0,
     * {@link NativeOrv#native_start_dialog} 240007 (one dialog at a time),
     * and {@link NativeOrv#native_release} 0, after calling
     * {@code onAudioState(1)} and {@code onAudioState(2)} on this thread,
     * from inside the release; nothing is called after it.
     *
     * @param buffer where to write the audio; its contents are used only up
     *     to the count answered
     * @param length the bytes wanted (one frame)
     * @return the bytes written, 0 to {@code length}
     */
    default int onNeedAudio(byte[] buffer, int length) {
      return 0;
    }

    /**
     * The audio source should open (0), pause (1) or close (2): start,
     * pause or stop the microphone.
     *
     * <p>Native methods may be called from here as from
     * {@link #onNeedAudio}. The open comes inside the start, before any
     * audio: from it {@code native_cancel_dialog(false)} answers 240014
     * (nothing heard yet: the dialog ends with no event), a cancel or a
     * release answers 0 (the start answers 240013 in every vad mode, and its
     * dialog sends no event), and
     * {@link NativeOrv#native_start_dialog} 240007. The pause of the
     * application's own stop comes while that stop goes on: from it a
     * second {@code native_cancel_dialog(false)} answers 0 (240007 when the
     * dialog has ended by then), a cancel or a release 0 (that stop then
     * answers 240013 and the dialog sends no event, or, when its end came
     * first, 0 with its finishing event), and a start 0 once that stop has
     * ended the dialog (the next dialog runs).
     *
     * @param state 0 open, 1 pause, 2 close
     */
    default void onAudioState(int state) {}

    /**
     * The level of the recorded audio.
     *
     * @param level the level in decibels, -160 to 0
     */
    default void onRms(float level) {}

    /**
     * A voiceprint event: never called (this SDK does no voiceprints).
     *
     * @param event the voiceprint event
     */
    default void onVprEvent(int event) {}

    /**
     * A synthesis event: 0 a task starts being spoken, 1 it was spoken to
     * its end, 2 the task being spoken was cancelled, 3 playback paused, 4
     * resumed, 5 the task failed ({@code code} says why). Tasks dropped from
     * the queue by a cancel get no event.
     *
     * <p>Native methods may be called from the synthesis callbacks.
     * {@link NativeOrv#native_tts_release} answers 0 (140001 when a release
     * of another thread ended the synthesis side first) without waiting for
     * this thread: the event 2 of the text it ends, and any other synthesis
     * event already handed to this thread, reach {@code onTtsEvent} inside
     * the release, on this thread, before it returns; the audio and volumes
     * already handed to this thread do not come, nothing is called after
     * it, and this thread ends after the callback.
     *
     * @param event the synthesis event, 0 to 5
     * @param taskId the task id's UTF-8 bytes, as given to
     *     {@link NativeOrv#native_tts_play}
     * @param code the error code of event 5, else 0
     */
    default void onTtsEvent(int event, byte[] taskId, int code) {}

    /**
     * A piece of synthesised audio, or the information text that comes
     * before it. Each call carries one of the two: {@code audio} is empty
     * when {@code info} is set, and {@code infoLength} is 0 when audio is.
     * Native methods may be called from here as from {@link #onTtsEvent}.
     *
     * @param info the information text's UTF-8 bytes (the cloud's meta
     *     information, JSON), empty when the call carries audio
     * @param infoLength the length of the information text in bytes
     * @param audio 16-bit mono PCM at the parameter file's sample rate
     */
    default void onTtsData(byte[] info, int infoLength, byte[] audio) {}

    /**
     * The output level of the synthesised audio, one per audio piece.
     * Native methods may be called from here as from {@link #onTtsEvent}.
     *
     * @param volume the level
     */
    default void onTtsVolume(int volume) {}
  }

  /** The names of the public dialog events, by number (0 to 26). */
  public static final String[] EVENT_NAMES = {
    "EVENT_VAD_START", "EVENT_VAD_TIMEOUT", "EVENT_VAD_END", "EVENT_WUW", "EVENT_WUW_TRUSTED",
    "EVENT_WUW_CONFIRMED", "EVENT_WUW_REJECTED", "EVENT_WUW_END", "EVENT_ASR_PARTIAL_RESULT",
    "EVENT_ASR_RESULT", "EVENT_ASR_ERROR", "EVENT_DIALOG_ERROR", "EVENT_ONESHOT_TIMEOUT",
    "EVENT_DIALOG_RESULT", "EVENT_WUW_HINT", "EVENT_VPR_RESULT", "EVENT_TEXT2ACTION_DIALOG_RESULT",
    "EVENT_TEXT2ACTION_ERROR", "EVENT_ATTR_RESULT", "EVENT_MIC_ERROR", "EVENT_DIALOG_EX", "EVENT_WARNING",
    "EVENT_BEFORE_CONNECTION", "EVENT_SENTENCE_START", "EVENT_SENTENCE_END", "EVENT_SENTENCE_SEMANTICS",
    "EVENT_TRANSCRIBER_COMPLETE",
  };

  /**
   * The public name of a dialog event.
   *
   * @param event the event number
   * @return its name, or {@code "EVENT_"} followed by the number for a number
   *     outside the table
   */
  public static String eventName(int event) {
    return event >= 0 && event < EVENT_NAMES.length ? EVENT_NAMES[event] : "EVENT_" + event;
  }

  private volatile Listener listener;

  /** An object without a listener: callbacks are dropped until {@link #setListener}. */
  public NativeOrv() {}

  /**
   * An object whose callbacks go to {@code listener}.
   *
   * @param listener receives the callbacks (may be null)
   */
  public NativeOrv(Listener listener) {
    this.listener = listener;
  }

  /**
   * Sets the listener; callbacks from now on go to it.
   *
   * @param listener receives the callbacks (null drops them)
   */
  public void setListener(Listener listener) {
    this.listener = listener;
  }

  // ---- native methods (the order the library registers them in) ----------

  /**
   * The SDK's version text. Does not block.
   *
   * @return the version, for example "2.5.6" followed by the build's details
   */
  public native String native_get_version();

  /**
   * Initialises the dialog side and starts its callback threads. Blocks
   * until the SDK has started (typically well under a second; at most 20 s).
   *
   * @param params the initialisation parameters, a JSON object whose values
   *     are all strings: "workspace" (the workspace folder) and "device_id"
   *     are required; "url", "app_key" and "token" name the cloud service and
   *     override orv.json's "kiv_config"; "debug_path", "service_mode",
   *     "want_orig_result", "save_wav" and others are optional
   * @param logLevel the SDK's log level, 0 (verbose) to 5 (none)
   * @param saveLog true writes debug.log into the debug folder
   * @return 0; 240003 parameters rejected (not JSON, a required key missing,
   *     empty or not a string); 240012 initialised already; 240001 no
   *     usable orv.json (missing, or no valid "audio_config" member);
   *     240040 no language folder in the workspace; 240021 or 240022 the
   *     debug folder cannot be written or made; 240200 a thread could not
   *     start
   */
  public native int native_init(String params, int logLevel, boolean saveLog);

  /**
   * Starts a voice dialog: the SDK opens the audio source and asks for audio
   * through {@link Listener#onNeedAudio}. Blocks until the dialog has
   * started: in vad mode 0 that includes opening the cloud connection and
   * the service's first event, a wait of at most 8 s (against a cloud that
   * does not answer the call then answers 0 and the dialog ends with
   * {@code EVENT_ASR_ERROR}); a cancel or a release from another thread ends
   * the wait at once. A text dialog in progress runs on beside the voice
   * dialog and ends with its own event (16 or 17, which does not finish the
   * voice dialog). Which cloud request the dialog opens depends on the service mode
   * and the dialog's "service_type" (see the README). The events of a
   * dialog that ended before (its finishing event, its
   * {@code EVENT_DIALOG_EX}) may still reach the listener after this call
   * has returned, each with its own dialog's text and uuid.
   *
   * @param vadMode 0 the cloud request opens at the start; 1 it opens at the
   *     voice start; 2 the dialog waits for a wake word (never spotted by
   *     this SDK)
   * @param dialogParams a JSON object or null: "service_type" (0
   *     recognition, 1 to 3 assistant, 4 transcription), "is_new_dialog",
   *     "vad_front_timeout", "vad_back_timeout", "app_key", "token", ...
   * @return 0; 240011 not initialised; 240002 "service_type" outside 0 to
   *     4; 240007 a dialog is still running (a start while a stopped
   *     dialog's end is still to be delivered waits for it, at most 8 s
   *     after its stop, and then starts); 240013 a cancel
   *     or a release
   *     ended the start while it waited for the service's first event, or
   *     was called (from another thread) before the start began; the 8 s of
   *     a stop called after the start ran out while the start waited for
   *     the service (its voice-start event 0 has come, nothing after it) or
   *     was still queued (it opens no dialog); a cancel or a release made
   *     from the start's own {@code onAudioState(0)} ended it (any vad mode;
   *     its dialog sends no event)
   */
  public native int native_start_dialog(int vadMode, String dialogParams);

  /**
   * Starts a text dialog: the text goes to the cloud's dialog service and
   * its answer comes as {@code EVENT_TEXT2ACTION_DIALOG_RESULT} (16) or
   * {@code EVENT_TEXT2ACTION_ERROR} (17, 240061; also when the service has
   * not answered within 8 s of the start). Blocks until the request is
   * started, at most 20 s. Its {@code EVENT_DIALOG_EX} (20, an empty uuid)
   * follows its 16 or 17. A running voice dialog is cancelled first (no
   * event for it); a voice dialog started later runs beside the text dialog.
   * A cancel or a release ends the text dialog at once with no event (its
   * connection closed); an answer that comes after its end is dropped.
   *
   * @param newDialog true starts a new dialog, false continues the last one
   * @param text the text; must not be null
   * @param context a context text, or null
   * @param dialogParams a JSON object or null ("action_type", "extend_info")
   * @return 0; 240008 not initialised; 240031 the text dialog was not
   *     started (also while one runs)
   */
  public native int native_start_text_dialog(boolean newDialog, String text, String context, String dialogParams);

  /**
   * Ends the running dialog. With {@code force} false (a stop) the voice
   * ends and the dialog's results still come, ending with the event that
   * carries the finish flag; the call waits for it at most 8 s (then
   * 240084), also when it is made while a vad-mode-0 start still waits for
   * the service's first event (the stop waits for that start, and answers 0
   * when the dialog ends meanwhile, with its failure event). The calls run
   * in the order they were made: such a stop stops the starting dialog, and
   * a {@link #native_start_dialog} made after it, on any thread, runs after
   * it; the 8 s count from the stop's call, the wait for the starts called
   * before it included: a start still waiting then is cancelled (its dialog
   * sends no event after the voice start, event 0, that it delivered as it
   * waited), every start called before the stop that is still queued
   * then is called off (it opens no dialog), each answers 240013, and the
   * stop answers 240084 by then. It returns as
   * the finishing event is handed to the callback thread: the event may reach
   * the listener after the call has returned, and the next
   * {@link #native_start_dialog} may be made at once (or from a callback).
   * A stop made from inside a listener callback answers the same way (the
   * callbacks run on the binding's own threads): its finishing event reaches
   * the listener after that callback has returned.
   * With {@code force} true (a cancel) the dialog, voice or text, ends at
   * once and sends no event, also a start still waiting for the service's
   * first event or a stop waiting for the finishing event (that stop answers
   * 240013), and every voice dialog start or stop called before it that has
   * not yet begun answers 240013; the cancel answers within a second.
   *
   * @param force true cancels, false stops
   * @return 0 (also for a cancel with no dialog running); 240011 not
   *     initialised; 240007 a stop with no dialog running; 240013 a stop that
   *     a cancel or a release (from another thread) ended or called off;
   *     240014 a stop that found nothing to stop (the voice start not yet
   *     heard, or the assistant speaking its answer): the dialog is
   *     cancelled and sends no event; 240084 a stop saw no finishing event
   *     within 8 s
   */
  public native int native_cancel_dialog(boolean force);

  /**
   * Resumes a dialog from a wake-word hint; without a spotted wake word
   * (always, in this SDK) there is none to resume.
   *
   * @return 240013 nothing to resume; 240011 not initialised
   */
  public native int native_resume_dialog();

  /**
   * Releases the dialog side: ends a running dialog without an event, stops
   * the SDK's dialog threads and the callback threads. Like a cancel, it
   * ends at once a voice dialog's start or stop that waits, and calls off
   * those made before it. It answers within a second unless a listener
   * callback is running on another of the side's callback threads
   * ({@link Listener#onEvent} on "event_callback_thread", the audio
   * callbacks on "audio_callback_thread"): it waits for that callback to
   * return, also one inside a call to the SDK (the call answers as it does
   * during any release), at most 5 s for each callback thread, one after
   * the other, and then goes on without it (the callback runs on by itself,
   * and its thread ends after it); not for the callback thread it is made
   * on, nor for one whose callback is in an init or a release (below). A
   * release from inside a dialog callback ends that callback's
   * thread right after the callback; what was already handed to that
   * thread (the audio states, the events) reaches the listener inside the
   * release, on that thread, before it returns. A release does not wait for
   * a callback thread whose callback is itself in an init or a release (of
   * either side): two releases that meet (one from a callback, one from
   * another thread) each answer within a second, and what was handed to
   * that thread reaches the listener on it inside the init or release its
   * callback made, before that returns. The release's waits for the audio
   * states it hands a thread count inside that thread's 5 s, not on top,
   * and a cancel made meanwhile answers within a second. When the callback
   * returns within the wait, what its thread was handed comes before the
   * release returns. A callback thread whose callback works
   * longer than the 5 s wait is left: what was handed to it (the events,
   * the audio states) reaches the listener on that thread once that
   * callback has returned, after this release, in order, one at a time;
   * then the thread ends. Keep what the listener uses alive until then:
   * that end is the last call of this initialisation on that thread.
   *
   * @return always 0
   */
  public native int native_release();

  /**
   * Sets one dialog parameter.
   *
   * @param key the parameter's name
   * @param value its value as text
   * @return 0 (also for a name the SDK does not know, which it ignores);
   *     240011 not initialised; 240002 a value out of range
   */
  public native int native_set_param(String key, String value);

  /**
   * Sets dialog parameters from a JSON object ("service_type", "kiv_config",
   * "wuw", ...).
   *
   * @param params the JSON text
   * @return 0; 240011 not initialised; 240002 a value out of range (a
   *     "service_type" outside 0 to 4, a "wuw" element whose "type" is not
   *     "main" or "action")
   */
  public native int native_set_params(String params);

  /**
   * Does nothing (no test mode in this SDK).
   *
   * @param a unused
   * @param b unused
   * @param c unused
   * @param d unused
   * @param e unused
   * @param f unused, may be null
   * @param g unused
   * @param h unused
   * @return always false
   */
  public native boolean native_monkey_test_start(
      String a, String b, String c, String d, String e, String f, int g, int h);

  /**
   * Does nothing.
   *
   * @return always true
   */
  public native boolean native_monkey_test_stop();

  /**
   * Does nothing (no voiceprints in this SDK).
   *
   * @param a unused
   * @param b unused
   * @param c unused
   * @return always 0
   */
  public native int native_vpr_register_user(String a, String b, String c);

  /**
   * Does nothing.
   *
   * @param a unused
   * @param b unused
   * @param c unused
   * @return always 0
   */
  public native int native_vpr_update_user(String a, String b, String c);

  /**
   * Does nothing.
   *
   * @param a unused
   * @param b unused
   * @param c unused
   * @return always 0
   */
  public native int native_vpr_delete_user(String a, String b, String c);

  /**
   * Does nothing.
   *
   * @return always 0
   */
  public native int native_vpr_enable();

  /**
   * Does nothing.
   *
   * @return always 0
   */
  public native int native_vpr_disable();

  /**
   * Does nothing.
   *
   * @return always 0
   */
  public native int native_vpr_register_cancel();

  /**
   * Does nothing (no file transcription in this SDK).
   *
   * @param name unused
   * @param data unused
   * @return always 0
   */
  public native int native_file_trans_start(String name, byte[] data);

  /**
   * Does nothing.
   *
   * @param name unused
   * @return always 0
   */
  public native int native_file_trans_cancel(String name);

  /**
   * Initialises the synthesis side and starts its callback thread. The
   * workspace must hold tts/parameter.cfg with "mode_type" 2 (cloud
   * synthesis). Blocks until done, at most 20 s.
   *
   * @param params the initialisation parameters, as for {@link #native_init}
   * @param logLevel the SDK's log level, 0 (verbose) to 5 (none)
   * @param saveLog true writes a log file into the debug folder
   * @return 0 (also when initialised already); 140100 parameters rejected;
   *     140901 no local synthesiser (no tts/parameter.cfg, or a "mode_type"
   *     other than 2)
   */
  public native int native_tts_init(String params, int logLevel, boolean saveLog);

  /**
   * Releases the synthesis side: ends the text being spoken (event 2, also
   * while the cloud has not answered its start), drops the queued ones (no
   * event for them) and stops the callback thread, waiting for it at most
   * 5 s. Made from inside a synthesis callback, it does not wait for that
   * thread: the event 2, and the other synthesis events already handed to
   * "tts_callback_thread", reach {@link Listener#onTtsEvent} inside the
   * release, on that thread, before it returns (the audio and volumes
   * handed to it do not come), and the thread ends after the callback.
   * Made on another thread while a synthesis callback is inside an init or
   * a release of either side (a {@link #native_release} and
   * {@link #native_init} that restart recognition from
   * {@code onTtsEvent(0)}, say) that waits for the other thread's init or
   * release, it does not wait for that thread either: the text's event 2
   * and the other synthesis events handed to it reach
   * {@link Listener#onTtsEvent} on that thread inside the init or release
   * the callback made, once that goes on, before it returns (which may be
   * after this release has returned). Made on another thread while a
   * synthesis callback works longer than the 5 s this release waits for its
   * thread, it answers after those 5 s: the text's event 2 and the other
   * synthesis events handed to "tts_callback_thread" reach
   * {@link Listener#onTtsEvent} on that thread once that callback has
   * returned, after this release, in order, one at a time (the audio and
   * volumes handed to it do not come); then the thread ends. Keep what the
   * listener uses alive until then: that event 2 is the last call of this
   * initialisation on that thread. Every text whose event 0 came gets its
   * end.
   *
   * @return 0; 140001 not initialised (also from inside a synthesis
   *     callback when a release of another thread ended the side first)
   */
  public native int native_tts_release();

  /**
   * Queues a text to speak. The call answers once the text is queued; the
   * task's events follow through {@link Listener#onTtsEvent}, its audio
   * through {@link Listener#onTtsData}. Of the queued texts the most urgent
   * is spoken next, in arrival order within a priority.
   *
   * @param priority "0" to "3", "3" the most urgent (a text that is not a
   *     number counts as "0")
   * @param taskId the task's id, echoed in its events
   * @param text the text
   * @return 0; 140100 a null or empty text, a null task id or priority, or a
   *     priority outside 0 to 3; 140016 no memory to queue the text; 140001
   *     not initialised
   */
  public native int native_tts_play(String priority, String taskId, String text);

  /**
   * Sets a synthesis parameter (a key of tts/parameter.cfg, such as
   * "speed_level" or "volume").
   *
   * @param name the parameter's name
   * @param value its value as text
   * @return 0; 140100 a name the SDK does not know; 140001 not initialised
   */
  public native int native_tts_set_param(String name, String value);

  /**
   * A synthesis parameter's value.
   *
   * @param name the parameter's name
   * @return its value as text (at most 63 characters); an empty text for a
   *     name the SDK does not know; null when the call was refused
   */
  public native String native_tts_get_param(String name);

  /**
   * Cancels synthesis. An empty id: the text being spoken ends (event 2)
   * and every queued text is dropped without an event. "0": the text being
   * spoken ends (event 2). Any other id: the queued tasks with that id are
   * dropped without an event, and the text being spoken ends (event 2).
   * The call answers within a second, also while the cloud has not answered
   * the start of the text being spoken; that text's event 2 is handed to the
   * callback thread before the call returns, and the next text is spoken at
   * once.
   *
   * @param taskId a task's id, "0", or an empty text for all
   * @return 0; 140001 not initialised
   */
  public native int native_tts_cancel(String taskId);

  /**
   * Pauses the text being spoken (event 3).
   *
   * @return 0; 140011 nothing to pause
   */
  public native int native_tts_pause();

  /**
   * Resumes a paused text (event 4).
   *
   * @return 0; 140011 nothing to resume
   */
  public native int native_tts_resume();

  // ---- callbacks, called by the library on its callback threads -----------

  private void onOrvEventCallback_(int event, int code, int finish, KwsResult kws, AsrResult asr) {
    Listener l = listener;
    if (l != null) l.onEvent(event, code, finish != 0, kws, asr);
  }

  private int onOrvNeedAudioData_(byte[] buffer, int length) {
    Listener l = listener;
    return l != null ? l.onNeedAudio(buffer, length) : 0;
  }

  private void onOrvAudioStateChanged_(int state) {
    Listener l = listener;
    if (l != null) l.onAudioState(state);
  }

  private void onOrvRMSChanged_(float level) {
    Listener l = listener;
    if (l != null) l.onRms(level);
  }

  private void onOrvVprEventCallback_(int event) {
    Listener l = listener;
    if (l != null) l.onVprEvent(event);
  }

  private void onOrvTtsEventCallback_(int event, byte[] taskId, int code) {
    Listener l = listener;
    if (l != null) l.onTtsEvent(event, taskId, code);
  }

  private void onOrvTtsDataCallback_(byte[] info, int infoLength, byte[] audio) {
    Listener l = listener;
    if (l != null) l.onTtsData(info, infoLength, audio);
  }

  private void onOrvTtsVolCallback_(int volume) {
    Listener l = listener;
    if (l != null) l.onTtsVolume(volume);
  }
}
