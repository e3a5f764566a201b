package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * liborv.so with the real engines against a stand-in service that fails every
 * request at once: text dialogs one after another while another thread starts
 * and stops voice dialogs (each voice start resets the engine's status). Every
 * text dialog that started ends once, with {@code EVENT_TEXT2ACTION_ERROR}
 * carrying 240061, and no failure reaches Java with the code 0.
 */
public final class TextDialogCodeTests {
  private static final int EVENT_ASR_ERROR = 10;
  private static final int EVENT_DIALOG_ERROR = 11;
  private static final int EVENT_TEXT2ACTION_DIALOG_RESULT = 16;
  private static final int EVENT_TEXT2ACTION_ERROR = 17;
  private static final int TEXT_DIALOG_FAILED = 240061;
  private static final int TEXT_DIALOGS = 200;
  private static final long AT_ONCE_MS = 3000;

  private TextDialogCodeTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String base = Check.standinBase();
    final String init = Check.initFor("orv-text-codes", base + "/cloud/fail=40000001/jvm-codes");

    Check.run("failed text dialogs beside voice starts each carry 240061", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(init, 3, false), "init");
      final AtomicBoolean done = new AtomicBoolean(false);
      final AtomicInteger voiceStarts = new AtomicInteger();
      Thread voice = new Thread(() -> {
        while (!done.get()) {
          // Vad mode 1: the start answers at once; the text dialog's start
          // may cancel the voice dialog, whatever the stop then answers.
          if (orv.native_start_dialog(1, null) == 0) voiceStarts.incrementAndGet();
          orv.native_cancel_dialog(false);
        }
      }, "voice starts");
      voice.start();
      int started = 0;
      try {
        for (int i = 0; i < TEXT_DIALOGS; i++) {
          if (orv.native_start_text_dialog(true, "what time is it", null, null) != 0) continue;
          started++;
          final int want = started;
          isTrue(waitUntil(() -> textEnds(recorder) >= want, AT_ONCE_MS), "text dialog " + i + " has no end");
        }
      } finally {
        done.set(true);
        voice.join(20000);
        orv.native_release();
      }
      isTrue(!voice.isAlive(), "the voice thread came back");
      isTrue(started >= TEXT_DIALOGS * 9 / 10, started + " text dialogs started");
      isTrue(voiceStarts.get() > TEXT_DIALOGS / 10, "the voice dialogs did not run beside: " + voiceStarts.get());
      equal(started, textEnds(recorder), "text dialog ends");
      int withZero = 0;
      synchronized (recorder) {
        for (Recorder.Event e : recorder.events) {
          isTrue(e.event != EVENT_TEXT2ACTION_DIALOG_RESULT, "the service failed every text dialog");
          if (e.event == EVENT_TEXT2ACTION_ERROR) equal(TEXT_DIALOG_FAILED, e.code, "event 17's code");
          boolean failure = e.event == EVENT_TEXT2ACTION_ERROR || e.event == EVENT_ASR_ERROR
              || e.event == EVENT_DIALOG_ERROR;
          if (failure && e.code == 0) withZero++;
        }
      }
      equal(0, withZero, "failures with the code 0");
    });
    Check.finish();
  }

  private static int textEnds(Recorder recorder) {
    int n = 0;
    synchronized (recorder) {
      for (Recorder.Event e : recorder.events) {
        if (e.event == EVENT_TEXT2ACTION_DIALOG_RESULT || e.event == EVENT_TEXT2ACTION_ERROR) n++;
      }
    }
    return n;
  }
}
