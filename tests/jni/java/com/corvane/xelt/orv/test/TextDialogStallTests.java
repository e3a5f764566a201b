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

/**
 * liborv.so with the real engines against a stand-in service that answers the
 * first text dialog's start (TaskStarted) and then sends nothing more (later
 * connections are answered). The application's release, 1 s after the service
 * took the text dialog, answers within a second and closes the query's
 * connection at the server within a second, with no event for the text
 * dialog; after a new initialisation a text dialog gets its answer at once.
 */
public final class TextDialogStallTests {
  private static final int EVENT_TEXT2ACTION_DIALOG_RESULT = 16;
  private static final long PROMPT_MS = 1000;
  private static final long AT_ONCE_MS = 3000;
  private static final long WAIT_MS = 10000;

  private TextDialogStallTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();
    final String url = base + "/cloud/dahold/first=1/jvm-text";
    final String init = Check.initFor("orv-text-stall", url);

    Check.run("a release ends a text dialog the service left, at once, and the next one gets its answer", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        equal(0, orv.native_start_text_dialog(true, "what time is it", null, null), "text dialog start");
        isTrue(waitUntil(() -> conn(records, url, "ExecuteDialog") >= 0, WAIT_MS), "the service has the text dialog");
        final int conn = conn(records, url, "ExecuteDialog");
        // The scenario, not a race: the application releases 1 s into the
        // query's wait for its answer.
        Thread.sleep(1000);
        final long before = System.nanoTime();
        equal(0, Check.within("the release", WAIT_MS, orv::native_release), "release");
        isTrue(elapsedMs(before) < PROMPT_MS, "the release took " + elapsedMs(before) + " ms");
        isTrue(waitUntil(() -> closed(records, conn), PROMPT_MS), "the query's connection is still open");
        equal(0, recorder.eventCount(), "events of the released text dialog");

        equal(0, orv.native_init(init, 3, false), "init after the release");
        equal(0, orv.native_start_text_dialog(true, "and now", null, null), "the next text dialog");
        isTrue(waitUntil(() -> recorder.eventCount() >= 1, AT_ONCE_MS), "the next text dialog's answer");
        synchronized (recorder) {
          equal(EVENT_TEXT2ACTION_DIALOG_RESULT, recorder.events.get(0).event, "the next text dialog's event");
          isTrue(recorder.events.get(0).finish, "the answer finishes the text dialog");
        }
      } finally {
        orv.native_release();
      }
    });
    Check.finish();
  }

  /** The first connection to `url`'s path that received a message holding `name`; -1 when none. */
  private static int conn(Path records, String url, String name) {
    final String path = url.substring(url.indexOf("/cloud"));
    try {
      java.util.Set<Integer> ours = new java.util.HashSet<>();
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"upgrade\"") && path.equals(Check.jsonString(line, "path"))) {
          ours.add(connOf(line));
        } else if (ours.contains(connOf(line)) && line.contains("\"message\"") && line.contains(name)) {
          return connOf(line);
        }
      }
    } catch (java.io.IOException notYet) {
      // the stand-in has not written the file yet
    }
    return -1;
  }

  /** Whether the stand-in recorded the end of connection `conn`. */
  private static boolean closed(Path records, int conn) {
    try {
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"closed\"") && connOf(line) == conn) return true;
      }
    } catch (java.io.IOException notYet) {
      // the stand-in has not written the file yet
    }
    return false;
  }
}
