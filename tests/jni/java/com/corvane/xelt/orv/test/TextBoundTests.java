package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;

import com.corvane.xelt.orv.NativeOrv;
import com.corvane.xelt.orv.demo.Demo;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.function.ToIntFunction;

/**
 * liborv.so with texts of any size from the application: a text longer than
 * the SDK takes (1 MiB) is answered with the call's bad-parameter code at once
 * and without the memory a copy or a parse of it would need; one just inside
 * the bound, or of its length, is taken. A text the binding does not read
 * starts nothing: a synthesis init refused so starts no callback thread.
 */
public final class TextBoundTests {
  private static final int MIB = 1 << 20;

  private TextBoundTests() {}

  /** One call that takes a text, and what it answers for one over the bound. */
  private static final class Row {
    final String what;
    final int code;
    final ToIntFunction<String> call;

    Row(String what, int code, ToIntFunction<String> call) {
      this.what = what;
      this.code = code;
      this.call = call;
    }
  }

  /** The process's peak resident memory so far, in KiB (VmHWM). */
  private static long peakKib() throws IOException {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.UTF_8)) {
      if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    throw new AssertionError("no VmHWM in /proc/self/status");
  }

  /** A JSON object text of about {@code chars} characters, each of them {@code c} in one long member. */
  private static String context(int chars, char c) {
    char[] fill = new char[chars];
    Arrays.fill(fill, c);
    return "{\"custom\":{\"note\":\"" + new String(fill) + "\"},\"app\":{\"name\":\"bound\"}}";
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    Path workspace = Files.createTempDirectory("orv-bound");
    final String url = "ws://127.0.0.1:9/cloud";
    Demo.writeWorkspace(workspace, url);
    final String init = Demo.initParams(workspace, url);

    // 20 M characters: longer than the binding reads. 700 K of a two-byte
    // character: read, then longer than the C-level API takes in UTF-8.
    final String huge = context(20 * MIB, 'x');
    final String wide = context(700 * 1024, '\u00e9');

    Check.run("texts over the bound are answered with the call's code, at once and without their copies", () -> {
      // Every thread attached to the VM is counted, the binding's callback threads among them.
      final ThreadMXBean vmThreads = ManagementFactory.getThreadMXBean();
      NativeOrv orv = new NativeOrv();
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        Row[] table = {
          new Row("text dialog context", 240002, t -> orv.native_start_text_dialog(true, "hello", t, null)),
          new Row("text dialog params", 240002, t -> orv.native_start_text_dialog(true, "hello", null, t)),
          new Row("text dialog text", 240002, t -> orv.native_start_text_dialog(true, t, null, null)),
          new Row("dialog params", 240002, t -> orv.native_start_dialog(1, t)),
          new Row("context parameter", 240002, t -> orv.native_set_param("ParamUserData", t)),
          new Row("parameters", 240002, t -> orv.native_set_params(t)),
          new Row("init params", 240003, t -> orv.native_init(t, 3, false)),
          new Row("synthesis init params", 140100, t -> orv.native_tts_init(t, 3, false)),
          new Row("synthesis context", 140100, t -> orv.native_tts_set_param("context", t)),
          new Row("synthesis text", 140100, t -> orv.native_tts_play("1", "task", t)),
        };
        for (Row row : table) {
          for (String text : new String[] {huge, wide}) {
            final String what = row.what + " of " + text.length() + " characters";
            long peakBefore = peakKib();
            long startedBefore = vmThreads.getTotalStartedThreadCount();
            long start = System.nanoTime();
            equal(row.code, row.call.applyAsInt(text), what);
            long tookMs = (System.nanoTime() - start) / 1_000_000L;
            long started = vmThreads.getTotalStartedThreadCount() - startedBefore;
            equal(0L, started, what + ": threads started");
            isTrue(tookMs < 1000, what + " took " + tookMs + " ms");
            long grewMib = (peakKib() - peakBefore) / 1024;
            isTrue(grewMib < 32, what + ": peak memory grew by " + grewMib + " MiB");
          }
        }
      } finally {
        orv.native_release();
      }
    });

    Check.run("a context just inside the bound is taken", () -> {
      NativeOrv orv = new NativeOrv();
      equal(0, orv.native_init(init, 3, false), "init");
      String fits = context(MIB - 200, 'x');
      isTrue(fits.getBytes(StandardCharsets.UTF_8).length <= MIB, "the context fits");
      equal(0, orv.native_set_param("ParamUserData", fits), "context parameter of " + fits.length() + " bytes");
      orv.native_release();
    });

    Check.run("a context of the bound's length is taken, one character more is not", () -> {
      NativeOrv orv = new NativeOrv();
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        final int wrapping = context(0, 'x').length();
        // {characters, answer}
        int[][] table = {{MIB - 1, 0}, {MIB, 0}, {MIB + 1, 240002}};
        for (int[] row : table) {
          String text = context(row[0] - wrapping, 'x');
          equal(row[0], text.length(), "the context's length");
          equal(row[1], orv.native_set_param("ParamUserData", text), "context parameter of " + row[0] + " characters");
        }
      } finally {
        orv.native_release();
      }
    });

    Check.finish();
  }
}
