package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.NativeOrv;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * The application of the dialog rows against the stand-in: its listener
 * serves the recorder's pattern as its audio and notes what the dialogs
 * gave it; a row's application extends it with the calls its listener
 * makes.
 */
abstract class DialogApp implements NativeOrv.Listener {
  private static final int EVENT_VAD_START = 0;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int EVENT_DIALOG_EX = 20;

  NativeOrv orv;
  int frames = 0;  // frames asked for since the row last set it to 0
  int voiceStarts = 0;
  final List<Integer> finishing = new ArrayList<>();  // the events with the finish flag
  final List<String> results = new ArrayList<>();  // their texts
  final List<String> traces = new ArrayList<>();  // the EVENT_DIALOG_EX uuids

  /** The initialisation parameters of a fresh workspace (named from prefix) for the stand-in's cloud. */
  static String cloudInit(String prefix) throws IOException {
    return Check.initFor(prefix, Check.standinBase() + "/cloud");
  }

  /** Notes an event; called with this object's lock held. */
  void note(int event, boolean finish, AsrResult asr) {
    if (event == EVENT_DIALOG_EX) traces.add(asr != null ? asr.text : "");
    if (event == EVENT_VAD_START) voiceStarts++;
    if (finish) {
      finishing.add(event);
      results.add(asr != null ? asr.text : "");
    }
  }

  @Override
  public int onNeedAudio(byte[] buffer, int length) {
    System.arraycopy(Recorder.pattern(length), 0, buffer, 0, length);
    synchronized (this) {
      frames++;
    }
    return length;
  }

  synchronized int frames() {
    return frames;
  }

  synchronized int voiceStarts() {
    return voiceStarts;
  }

  synchronized int finishes() {
    return finishing.size();
  }

  synchronized int traces() {
    return traces.size();
  }

  /** Runs body with the SDK initialised (log level 3) for this listener, and releases it after. */
  void withSdk(String init, Check.Case body) throws Exception {
    orv = new NativeOrv(this);
    equal(0, orv.native_init(init, 3, false), "init");
    try {
      body.run();
    } finally {
      orv.native_release();
    }
  }

  /**
   * The main thread's stop of dialog {@code dialog} (counted from 0) once it
   * has had {@code minFrames} frames and its voice start (the local engine
   * refuses a stop before it): the stop answers 0 within {@code limitMs}.
   * Answers when the stop was made (a {@link System#nanoTime} value).
   */
  long stopOnceHeard(int dialog, int minFrames, long waitMs, long limitMs, String stop) throws Exception {
    isTrue(waitUntil(() -> frames() >= minFrames, waitMs), "audio asked for in dialog " + dialog);
    isTrue(waitUntil(() -> voiceStarts() > dialog, waitMs), "voice start in dialog " + dialog);
    long at = System.nanoTime();
    int stopped = orv.native_cancel_dialog(false);
    long tookMs = Check.elapsedMs(at);
    equal(0, stopped, stop + " of dialog " + dialog);
    isTrue(tookMs < limitMs, stop + " of dialog " + dialog + " took " + tookMs + " ms");
    return at;
  }

  /** Each finishing event is a dialog's result, with its text; called with this object's lock held. */
  void eachFinishIsAResult() {
    for (int i = 0; i < finishing.size(); i++) {
      equal(EVENT_DIALOG_RESULT, finishing.get(i), "the finishing event of dialog " + i);
      isTrue(!results.get(i).isEmpty(), "the result text of dialog " + i);
    }
  }
}
