package com.corvane.xelt.orv;

/**
 * The Java side of the Orv SDK (liborv.so). Loading the library registers the
 * native methods below; each one is a synchronous call of the SDK and answers
 * its result code (0 success). The SDK calls the {@code onOrv...} methods on
 * its own callback threads; they hand each callback to the {@link Listener}.
 *
 * <p>The names and signatures of the native and callback methods are fixed by
 * the library; the rest of this class is free.
 */
public class NativeOrv {
  /** Receives the SDK's callbacks; every method has a do-nothing default. */
  public interface Listener {
    /** A public dialog event; at most one of the two results is set. */
    default void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {}

    /** Fills {@code buffer} with up to {@code length} bytes of 16 kHz 16-bit PCM; answers the count. */
    default int onNeedAudio(byte[] buffer, int length) {
      return 0;
    }

    /** The audio source opens (0), pauses (1) or closes (2). */
    default void onAudioState(int state) {}

    default void onRms(float level) {}

    default void onVprEvent(int event) {}

    /** A synthesis task event; {@code taskId} holds the task id's UTF-8 bytes. */
    default void onTtsEvent(int event, byte[] taskId, int code) {}

    /** Synthesised audio (16-bit PCM) and its information text (UTF-8 bytes). */
    default void onTtsData(byte[] info, int infoLength, byte[] audio) {}

    default void onTtsVolume(int volume) {}
  }

  /** Public dialog events by number. */
  public static final String[] EVENT_NAMES = {
    "EVENT_VAD_START", "EVENT_VAD_TIMEOUT", "EVENT_VAD_END", "EVENT_WUW", "EVENT_WUW_TRUSTED",
    "EVENT_WUW_CONFIRMED", "EVENT_WUW_REJECTED", "EVENT_WUW_END", "EVENT_ASR_PARTIAL_RESULT",
    "EVENT_ASR_RESULT", "EVENT_ASR_ERROR", "EVENT_DIALOG_ERROR", "EVENT_ONESHOT_TIMEOUT",
    "EVENT_DIALOG_RESULT", "EVENT_WUW_HINT", "EVENT_VPR_RESULT", "EVENT_TEXT2ACTION_DIALOG_RESULT",
    "EVENT_TEXT2ACTION_ERROR", "EVENT_ATTR_RESULT", "EVENT_MIC_ERROR", "EVENT_DIALOG_EX", "EVENT_WARNING",
    "EVENT_BEFORE_CONNECTION", "EVENT_SENTENCE_START", "EVENT_SENTENCE_END", "EVENT_SENTENCE_SEMANTICS",
    "EVENT_TRANSCRIBER_COMPLETE",
  };

  /** The public name of a dialog event, or "EVENT_<n>" for a number outside the table. */
  public static String eventName(int event) {
    return event >= 0 && event < EVENT_NAMES.length ? EVENT_NAMES[event] : "EVENT_" + event;
  }

  private volatile Listener listener;

  public NativeOrv() {}

  public NativeOrv(Listener listener) {
    this.listener = listener;
  }

  public void setListener(Listener listener) {
    this.listener = listener;
  }

  // ---- native methods (the order the library registers them in) ----------

  public native String native_get_version();

  public native int native_init(String params, int logLevel, boolean saveLog);

  public native int native_start_dialog(int vadMode, String dialogParams);

  public native int native_start_text_dialog(boolean newDialog, String text, String context, String dialogParams);

  public native int native_cancel_dialog(boolean force);

  public native int native_resume_dialog();

  public native int native_release();

  public native int native_set_param(String key, String value);

  public native int native_set_params(String params);

  public native boolean native_monkey_test_start(
      String a, String b, String c, String d, String e, String f, int g, int h);

  public native boolean native_monkey_test_stop();

  public native int native_vpr_register_user(String a, String b, String c);

  public native int native_vpr_update_user(String a, String b, String c);

  public native int native_vpr_delete_user(String a, String b, String c);

  public native int native_vpr_enable();

  public native int native_vpr_disable();

  public native int native_vpr_register_cancel();

  public native int native_file_trans_start(String name, byte[] data);

  public native int native_file_trans_cancel(String name);

  public native int native_tts_init(String params, int logLevel, boolean saveLog);

  public native int native_tts_release();

  public native int native_tts_play(String priority, String taskId, String text);

  public native int native_tts_set_param(String name, String value);

  public native String native_tts_get_param(String name);

  public native int native_tts_cancel(String taskId);

  public native int native_tts_pause();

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
