package com.corvane.xelt.orv.test;

/**
 * The natives of the JVM probe library: the binding over a recording C-level
 * API, with the engine's side played from native threads.
 */
final class Probe {
  private Probe() {}

  static native int logCount(String needle);

  static native void clearLog();

  static native void setCode(String function, int code);

  static native void resetCodes();

  static native int callCount();

  static native String lastCall();

  /** The last call's text argument {@code index} as bytes; null for a null pointer. */
  static native byte[] lastText(int index);

  static native long lastNumber(int index);

  static native boolean fireEvent(int event, byte[] kws, byte[] asr, boolean finish, int code);

  static native boolean fireEvents(int count, int event);

  /** One need-audio request on an engine thread; its buffer (filled with 0x5A first) is kept by number. */
  static native int needAudio(int length);

  static native byte[] needAudioBuffer(int index);

  static native void clearNeedAudioBuffers();

  static native void audioState(int state);

  static native void rms(float level, int count);

  static native void vprEvent(int event);

  static native boolean ttsEvent(int event, byte[] taskId, int code);

  static native boolean ttsData(byte[] info, int infoLength, byte[] audio);

  static native boolean ttsChunks(int count, int size);

  static native boolean ttsVolume(int volume);

  static native void startPump();

  static native long stopPump();

  static native void setNeedAudioWaitMs(int waitMs);

  static native void setReleaseWaitMs(int waitMs);

  static native long liveMessages();

  static native long globalRefs();
}
