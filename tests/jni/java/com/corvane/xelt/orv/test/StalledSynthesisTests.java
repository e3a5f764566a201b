package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * liborv.so with the real synthesis engine against a stand-in service that
 * takes the connection and the StartSynthesis of the first text and never
 * answers it (later connections are answered). native_tts_cancel(""),
 * native_tts_cancel(id) and native_tts_release each answer within a second,
 * the stalled text's event 2 has come by then and it gets no other end, and
 * the next text is spoken at once.
 */
public final class StalledSynthesisTests {
  private static final int EVENT_START = 0;
  private static final int EVENT_END = 1;
  private static final int EVENT_CANCEL = 2;
  private static final int EVENT_ERROR = 5;
  private static final long PROMPT_MS = 1000;
  private static final long AT_ONCE_MS = 3000;
  private static final long WAIT_MS = 10000;

  private StalledSynthesisTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();

    for (final String call : new String[] {"cancel_all", "cancel_id", "release"}) {
      final String url = base + "/cloud/silent/first=1/jvm-tts-" + call;
      final String init = Check.initFor("orv-stalled-tts-" + call, url);
      // The stand-in's records are the whole run's: each row's ids are its own.
      final String stalled = "stalled-" + call;
      final String next = "next-" + call;
      Check.run("a synthesis " + call + " ends a start the silent service holds, and the next text is spoken", () -> {
        Recorder recorder = new Recorder();
        NativeOrv orv = new NativeOrv(recorder);
        equal(0, orv.native_tts_init(init, 3, false), "tts init");
        try {
          equal(0, orv.native_tts_play("1", stalled, "a text the service never answers"), "play");
          isTrue(waitUntil(() -> synthesisStarts(records, stalled) >= 1 && count(recorder, stalled, EVENT_START) == 1,
              WAIT_MS), "the service has the StartSynthesis");
          final long before = System.nanoTime();
          if (call.equals("release")) {
            equal(0, orv.native_tts_release(), "release");
          } else {
            equal(0, orv.native_tts_cancel(call.equals("cancel_all") ? "" : stalled), "cancel");
          }
          isTrue(elapsedMs(before) < PROMPT_MS, call + " took " + elapsedMs(before) + " ms");
          // The callback thread hands event 2 on right after the call.
          isTrue(waitUntil(() -> count(recorder, stalled, EVENT_CANCEL) == 1, PROMPT_MS), "event 2 at once");
          if (call.equals("release")) equal(0, orv.native_tts_init(init, 3, false), "tts init after the release");
          final long nextPlayed = System.nanoTime();
          equal(0, orv.native_tts_play("1", next, "the next text"), "play of the next text");
          isTrue(waitUntil(() -> count(recorder, next, EVENT_END) == 1, AT_ONCE_MS),
              "the next text spoken at once (" + elapsedMs(nextPlayed) + " ms)");
          equal(1, ends(recorder, stalled), "end events of the stalled text");
          equal(1, ends(recorder, next), "end events of the next text");
        } finally {
          orv.native_tts_release();
        }
      });
    }
    Check.finish();
  }

  /** The StartSynthesis commands of the task `taskId` the stand-in has received so far. */
  private static int synthesisStarts(Path records, String taskId) {
    try {
      int n = 0;
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("StartSynthesis") && line.contains(taskId)) ++n;
      }
      return n;
    } catch (java.io.IOException notYet) {
      return 0;  // the stand-in has not written the file yet
    }
  }

  private static int count(Recorder recorder, String taskId, int event) {
    final byte[] id = Check.utf8(taskId);
    synchronized (recorder) {
      int n = 0;
      for (Recorder.TtsEvent e : recorder.ttsEvents) {
        if (e.event == event && java.util.Arrays.equals(id, e.taskId)) ++n;
      }
      return n;
    }
  }

  private static int ends(Recorder recorder, String taskId) {
    return count(recorder, taskId, EVENT_END) + count(recorder, taskId, EVENT_CANCEL)
        + count(recorder, taskId, EVENT_ERROR);
  }

  private static long elapsedMs(long since) {
    return (System.nanoTime() - since) / 1000000;
  }
}
