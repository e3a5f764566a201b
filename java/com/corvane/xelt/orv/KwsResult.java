package com.corvane.xelt.orv;

/**
 * A keyword (wake-word) result: public events 3, 4 and 5 ({@code EVENT_WUW},
 * {@code EVENT_WUW_TRUSTED}, {@code EVENT_WUW_CONFIRMED}) carry one, and
 * then no {@link AsrResult}. This SDK spots no wake word, so an application
 * does not meet them in operation.
 */
public final class KwsResult {
  /** Always 0. */
  public final int code;

  /** The local engine's wake-word text (JSON), never null (empty when there is none). */
  public final String text;

  /**
   * Made by the SDK for each keyword event.
   *
   * @param code the event's code
   * @param text the wake-word text
   */
  public KwsResult(int code, String text) {
    this.code = code;
    this.text = text;
  }

  /** A text for logs, with every field. */
  @Override
  public String toString() {
    return "KwsResult{code=" + code + ", text=" + text + "}";
  }
}
