package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.connOf;
import static com.corvane.xelt.orv.test.Check.elapsedMs;
import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * liborv.so with the real engines against a stand-in service that takes the
 * connection and the start command of the first voice dialog and never
 * answers it (later connections are answered): in vad mode 0 the start waits
 * for the service on the SDK's API thread. The application's cancel and its
 * release each answer within a second and end that start, which does not
 * answer 0; the next voice dialog starts at once and finishes once. Against
 * a service that never answers the end of the voice, the application's stop
 * waits for the dialog's end on the API thread: a cancel from another thread
 * answers within a second, the stop answers 240013 at once, and the next
 * dialog starts and finishes once. Against a service that freezes for 4 s
 * right after a dialog's result, before it answers the finished request's
 * stop: the next start's own request reaches the service at once, a cancel
 * 2 s into that start answers within a second, the start answers 240013,
 * and once the service answers again the next dialog starts and finishes
 * once.
 */
public final class StalledDialogTests {
  private static final int EVENT_ASR_ERROR = 10;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int CALLED_OFF = 240013;
  private static final int VAD_MODE_PUSH_TO_TALK = 0;
  private static final int FRAMES_BEFORE_STOP = 40;
  private static final long PROMPT_MS = 1000;
  private static final long AT_ONCE_MS = 3000;
  private static final long WAIT_MS = 10000;
  private static final long FREEZE_MS = 4000;
  private static final long INTO_THE_START_MS = 2000;

  private StalledDialogTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();

    for (final boolean release : new boolean[] {false, true}) {
      final String name = release ? "release" : "cancel";
      final String url = base + "/cloud/silent/first=1/jvm-" + name;
      final String init = Check.initFor("orv-stalled-" + name, url);
      Check.run("a " + name + " ends a start the silent service holds, and the next dialog starts at once", () -> {
        Recorder recorder = new Recorder();
        NativeOrv orv = new NativeOrv(recorder);
        equal(0, orv.native_init(init, 3, false), "init");
        try {
          final AtomicInteger started = new AtomicInteger(Integer.MIN_VALUE);
          Thread start = new Thread(() -> started.set(orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null)));
          start.start();
          isTrue(waitUntil(() -> commands(records, url, "StartTask") >= 1, WAIT_MS),
              "the service has the start command");
          final long before = System.nanoTime();
          if (release) {
            orv.native_release();
          } else {
            equal(0, orv.native_cancel_dialog(true), "cancel");
          }
          isTrue(elapsedMs(before) < PROMPT_MS, name + " took " + elapsedMs(before) + " ms");
          start.join(PROMPT_MS);
          isTrue(!start.isAlive(), "the start still waits after the " + name);
          isTrue(started.get() != 0 && started.get() != Integer.MIN_VALUE,
              "the called-off start answered " + started.get());
          if (release) equal(0, orv.native_init(init, 3, false), "init after the release");
          nextDialog(orv, recorder);
        } finally {
          orv.native_release();
        }
      });
    }
    final String slowUrl = base + "/cloud/noend/first=1/jvm-stop";
    final String slowInit = Check.initFor("orv-stalled-stop", slowUrl);
    Check.run("a cancel ends the stop's wait for a dialog the service does not end", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(slowInit, 3, false), "init");
      try {
        startListening(orv, recorder);
        final AtomicInteger stopped = new AtomicInteger(Integer.MIN_VALUE);
        Thread stop = new Thread(() -> stopped.set(orv.native_cancel_dialog(false)));
        stop.start();
        isTrue(waitUntil(() -> commands(records, slowUrl, "ControlJob") >= 1, WAIT_MS),
            "the end of the voice reached the service");
        final long before = System.nanoTime();
        equal(0, orv.native_cancel_dialog(true), "cancel");
        isTrue(elapsedMs(before) < PROMPT_MS, "cancel took " + elapsedMs(before) + " ms");
        stop.join(PROMPT_MS);
        isTrue(!stop.isAlive(), "the stop still waits after the cancel");
        equal(CALLED_OFF, stopped.get(), "the called-off stop");
        equal(0, finishes(recorder, 0), "events with the finish flag of the cancelled dialog");
        nextDialog(orv, recorder);
      } finally {
        orv.native_release();
      }
    });
    final String heldUrl = base + "/cloud/holdstop=" + FREEZE_MS + "/first=1/jvm-held";
    final String heldInit = Check.initFor("orv-stalled-held", heldUrl);
    Check.run("a cancel 2 s into the start after a dialog whose release the service holds answers at once", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(heldInit, 3, false), "init");
      try {
        startListening(orv, recorder);
        equal(0, orv.native_cancel_dialog(false), "stop");
        isTrue(waitUntil(() -> has(recorder, 0, EVENT_DIALOG_RESULT), AT_ONCE_MS), "the dialog's result");
        isTrue(waitUntil(() -> commands(records, heldUrl, "StopTask") >= 1, WAIT_MS),
            "the finished request's release reached the service");
        final int next = recorder.eventCount();
        final AtomicInteger started = new AtomicInteger(Integer.MIN_VALUE);
        final long startAt = System.nanoTime();
        Thread start = new Thread(() -> started.set(orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null)));
        start.start();
        isTrue(waitUntil(() -> commands(records, heldUrl, "StartTask") >= 2, PROMPT_MS),
            "the start's request did not reach the service: it waits for the release");
        // The scenario, not a race: the cancel comes 2 s into the start,
        // which waits for the frozen service.
        Thread.sleep(Math.max(0, INTO_THE_START_MS - elapsedMs(startAt)));
        isTrue(start.isAlive(), "the start did not wait for the service");
        final long before = System.nanoTime();
        equal(0, orv.native_cancel_dialog(true), "cancel");
        isTrue(elapsedMs(before) < PROMPT_MS, "cancel took " + elapsedMs(before) + " ms");
        start.join(PROMPT_MS);
        isTrue(!start.isAlive(), "the start still waits after the cancel");
        equal(CALLED_OFF, started.get(), "the called-off start");
        equal(0, finishes(recorder, next), "events with the finish flag of the called-off start");
        isTrue(waitUntil(() -> thawed(records, heldUrl), FREEZE_MS + AT_ONCE_MS), "the service answers again");
        nextDialog(orv, recorder);
      } finally {
        orv.native_release();
      }
    });
    Check.finish();
  }

  /** Whether the stand-in's path of `url`, frozen by "holdstop", answers again. */
  private static boolean thawed(Path records, String url) {
    final String path = url.substring(url.indexOf("/cloud"));
    try {
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"thawed\"") && path.equals(Check.jsonString(line, "path"))) return true;
      }
      return false;
    } catch (java.io.IOException notYet) {
      return false;
    }
  }

  private static boolean has(Recorder recorder, int from, int event) {
    synchronized (recorder) {
      for (int i = from; i < recorder.events.size(); i++) {
        if (recorder.events.get(i).event == event) return true;
      }
      return false;
    }
  }

  /** Starts a voice dialog and waits until the SDK has asked for its audio. */
  private static void startListening(NativeOrv orv, Recorder recorder) throws Exception {
    equal(0, orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null), "start");
    isTrue(waitUntil(() -> {
      synchronized (recorder) {
        return recorder.needAudioCalls >= FRAMES_BEFORE_STOP;
      }
    }, WAIT_MS), "audio asked for");
  }

  /** A voice dialog against the answering service: it starts at once and finishes once. */
  private static void nextDialog(NativeOrv orv, Recorder recorder) throws Exception {
    final int first = recorder.eventCount();
    final int asked;
    synchronized (recorder) {
      asked = recorder.needAudioCalls;
    }
    final long before = System.nanoTime();
    equal(0, orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null), "start of the next dialog");
    isTrue(elapsedMs(before) < AT_ONCE_MS, "the next start took " + elapsedMs(before) + " ms");
    isTrue(waitUntil(() -> {
      synchronized (recorder) {
        return recorder.needAudioCalls >= asked + FRAMES_BEFORE_STOP;
      }
    }, AT_ONCE_MS), "audio asked for in the next dialog");
    equal(0, orv.native_cancel_dialog(false), "stop of the next dialog");
    isTrue(waitUntil(() -> finishes(recorder, first) >= 1, AT_ONCE_MS), "the next dialog finished");
    equal(1, finishes(recorder, first), "events with the finish flag in the next dialog");
    synchronized (recorder) {
      for (int i = first; i < recorder.events.size(); i++) {
        Recorder.Event e = recorder.events.get(i);
        if (e.finish) isTrue(e.event != EVENT_ASR_ERROR, "the next dialog ended in an error");
      }
    }
  }

  /** How many commands named `name` the stand-in received on connections to `url`'s path. */
  private static int commands(Path records, String url, String name) {
    final String path = url.substring(url.indexOf("/cloud"));
    try {
      int conn = -1;
      int n = 0;
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"upgrade\"") && path.equals(Check.jsonString(line, "path"))) {
          conn = connOf(line);
        } else if (conn >= 0 && connOf(line) == conn && line.contains(name)) {
          ++n;
        }
      }
      return n;
    } catch (java.io.IOException notYet) {
      return 0;  // the stand-in has not written the file yet
    }
  }

  private static int finishes(Recorder recorder, int from) {
    synchronized (recorder) {
      int n = 0;
      for (int i = from; i < recorder.events.size(); i++) n += recorder.events.get(i).finish ? 1 : 0;
      return n;
    }
  }
}
