package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;

/**
 * liborv.so with the real engines against the stand-in (ORV_STANDIN_URL): a
 * voice dialog in full cloud mode that the application stops and whose stop
 * the service answers with TaskFailed ends in one EVENT_ASR_ERROR with the
 * finish flag, and the next voice dialog starts at once and ends the same way.
 */
public final class DialogEndTests {
  private static final int EVENT_ASR_ERROR = 10;
  private static final int TASK_FAILED = 240062;
  private static final int VAD_MODE_LOCAL = 1;
  private static final int FRAMES_BEFORE_STOP = 40;
  private static final long WAIT_MS = 10000;

  private DialogEndTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String url = Check.standinBase() + "/cloud/failend=40000002";
    final String init = Check.initFor("orv-dialog-end", url);

    Check.run("a failure at the stop ends the dialog, and the next dialog starts at once", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        for (int turn = 1; turn <= 2; turn++) {
          final int first = recorder.eventCount();
          final int asked;
          synchronized (recorder) {
            asked = recorder.needAudioCalls;
          }
          equal(0, orv.native_start_dialog(VAD_MODE_LOCAL, null), "start of dialog " + turn);
          isTrue(waitUntil(() -> {
            synchronized (recorder) {
              return recorder.needAudioCalls >= asked + FRAMES_BEFORE_STOP;
            }
          }, WAIT_MS), "audio asked for in dialog " + turn);
          equal(0, orv.native_cancel_dialog(false), "stop of dialog " + turn);
          isTrue(waitUntil(() -> finishes(recorder, first) >= 1, WAIT_MS), "dialog " + turn + " finished");
          synchronized (recorder) {
            for (int i = first; i < recorder.events.size(); i++) {
              Recorder.Event e = recorder.events.get(i);
              if (!e.finish) continue;
              equal(EVENT_ASR_ERROR, e.event, "the finishing event of dialog " + turn);
              equal(TASK_FAILED, e.code, "its code");
            }
          }
          equal(1, finishes(recorder, first), "events with the finish flag in dialog " + turn);
        }
      } finally {
        orv.native_release();
      }
    });
    Check.finish();
  }

  private static int finishes(Recorder recorder, int from) {
    synchronized (recorder) {
      int n = 0;
      for (int i = from; i < recorder.events.size(); i++) n += recorder.events.get(i).finish ? 1 : 0;
      return n;
    }
  }
}
