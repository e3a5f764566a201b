package com.corvane.xelt.orv;

/**
 * A recognition or dialog result. The SDK builds one for public events 8,
 * 9, 10, 11, 13, 15, 16, 17, 18, 20, 21 and 24 (see
 * {@link NativeOrv.Listener#onEvent}), whose {@code kws} argument is then
 * null.
 */
public final class AsrResult {
  /** The same value as the event's finish flag: true on the dialog's last event. */
  public final boolean finish;

  /**
   * Always 0: the event's own code (the result code of an error or warning
   * event) is the {@code code} argument of {@link NativeOrv.Listener#onEvent}.
   */
  public final int code;

  /**
   * The event's text, never null (empty when there is none). By default the
   * cloud's whole JSON message as it arrived (a recognition result holds its
   * words in {@code payload.result}); when the initialisation parameter
   * "want_orig_result" was "false", only those words (results) or the
   * {@code payload} object as compact JSON followed by a newline (dialog
   * results), and an empty text for error events. {@code EVENT_DIALOG_EX}
   * carries the uuid of the dialog it follows here (empty after a text
   * dialog); it may come once the next dialog has started.
   */
  public final String text;

  /**
   * Made by the SDK for each event that carries a recognition text.
   *
   * @param finish the event's finish flag
   * @param code the event's code
   * @param text the event's text
   */
  public AsrResult(boolean finish, int code, String text) {
    this.finish = finish;
    this.code = code;
    this.text = text;
  }

  /** A text for logs, with every field. */
  @Override
  public String toString() {
    return "AsrResult{finish=" + finish + ", code=" + code + ", text=" + text + "}";
  }
}
