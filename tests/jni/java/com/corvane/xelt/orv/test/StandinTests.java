package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

/**
 * liborv.so with the real engines against the stand-in (ORV_STANDIN_URL, what
 * it received in ORV_STANDIN_RECORDS): texts outside the Basic Multilingual
 * Plane cross to the cloud and back unchanged.
 */
public final class StandinTests {
  private static final String TEXT = "\uD83D\uDE00\uD840\uDC00"; // U+1F600 U+20000

  private StandinTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String url = System.getenv("ORV_STANDIN_URL");
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String init = Check.initFor("orv-standin", url);

    Check.run("a text outside the BMP reaches the cloud and comes back equal", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        equal(0, orv.native_start_text_dialog(true, TEXT, null, null), "text dialog start");
        // What the stand-in received: the command that carries the query.
        isTrue(waitUntil(() -> commandWithQuery(records) != null, 10000), "the query reached the stand-in");
        equal(TEXT, Check.jsonString(commandWithQuery(records), "query"), "the query as the cloud got it");
        // What came back: the dialog result echoes the query.
        isTrue(waitUntil(() -> echoed(recorder) != null, 10000), "the dialog result reached Java");
        equal(TEXT, echoed(recorder), "the query as Java got it back");
      } finally {
        // The idle threads end at once (the wait for each is 5000 ms).
        Check.within("release", 3000, orv::native_release);
      }
    });
    Check.finish();
  }

  /** The text of the first command the stand-in received that has a "query". */
  private static String commandWithQuery(Path records) {
    try {
      List<String> lines = Files.readAllLines(records, StandardCharsets.UTF_8);
      for (String line : lines) {
        String text = Check.jsonString(line, "text");
        if (text != null && Check.jsonString(text, "query") != null) return text;
      }
    } catch (java.io.IOException notYet) {
      // the stand-in has not written the file yet
    }
    return null;
  }

  private static String echoed(Recorder recorder) {
    synchronized (recorder) {
      for (Recorder.Event e : recorder.events) {
        if (e.asr != null && Check.jsonString(e.asr.text, "query") != null) {
          return Check.jsonString(e.asr.text, "query");
        }
      }
    }
    return null;
  }
}
