package com.corvane.xelt.orv;

/** A recognition or dialog result: the result events carry one. */
public final class AsrResult {
  public final boolean finish;
  public final int code;
  public final String text;

  public AsrResult(boolean finish, int code, String text) {
    this.finish = finish;
    this.code = code;
    this.text = text;
  }

  @Override
  public String toString() {
    return "AsrResult{finish=" + finish + ", code=" + code + ", text=" + text + "}";
  }
}
