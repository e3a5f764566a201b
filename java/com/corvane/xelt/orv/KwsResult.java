package com.corvane.xelt.orv;

/** A keyword result: public events 3, 4 and 5 carry one. */
public final class KwsResult {
  public final int code;
  public final String text;

  public KwsResult(int code, String text) {
    this.code = code;
    this.text = text;
  }

  @Override
  public String toString() {
    return "KwsResult{code=" + code + ", text=" + text + "}";
  }
}
