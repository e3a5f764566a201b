package com.corvane.xelt.orv.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Objects;
import java.util.function.BooleanSupplier;
import java.util.function.IntSupplier;

/** A small test runner: named cases, checks that throw, bounded waits. */
final class Check {
  interface Case {
    void run() throws Exception;
  }

  private static int failures = 0;
  private static int passed = 0;

  private Check() {}

  static void run(String name, Case body) {
    try {
      body.run();
      passed++;
      System.out.println("[       OK ] " + name);
    } catch (Throwable t) {
      failures++;
      System.out.println("[  FAILED  ] " + name + ": " + t);
      t.printStackTrace(System.out);
    }
  }

  /**
   * Runs {@code call} on a thread of its own and answers its result once it
   * returns within {@code limitMs}. A call still running then ends the whole
   * run at once as failed: what it holds up would only make every later case
   * wait out its own bounds too.
   */
  static int within(String what, long limitMs, IntSupplier call) {
    final int[] result = new int[1];
    Thread thread = new Thread(() -> result[0] = call.getAsInt(), "bounded call");
    thread.setDaemon(true);
    thread.start();
    try {
      thread.join(limitMs);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    if (thread.isAlive()) abort(what + " did not return within " + limitMs + " ms");
    return result[0];
  }

  /**
   * Ends the whole run at once as failed, for a fault that would only make
   * every later case wait out its own bounds too.
   */
  static void abort(String what) {
    failures++;
    System.out.println("[  FAILED  ] " + what);
    System.out.println(passed + " passed, " + failures + " failed");
    System.out.flush();
    Runtime.getRuntime().halt(1);
  }

  /** Ends the program: 0 when every case passed. */
  static void finish() {
    System.out.println(passed + " passed, " + failures + " failed");
    System.out.flush();
    System.exit(failures == 0 ? 0 : 1);
  }

  /**
   * The string value of the first member {@code key} in a JSON text, with its
   * escapes undone; null when there is none.
   */
  static String jsonString(String json, String key) {
    int at = json.indexOf("\"" + key + "\":");
    if (at < 0) return null;
    int i = at + key.length() + 3;
    while (i < json.length() && json.charAt(i) == ' ') i++;
    if (i >= json.length() || json.charAt(i) != '"') return null;
    StringBuilder out = new StringBuilder();
    for (i++; i < json.length(); i++) {
      char c = json.charAt(i);
      if (c == '"') return out.toString();
      if (c != '\\') {
        out.append(c);
        continue;
      }
      char e = json.charAt(++i);
      switch (e) {
        case 'n': out.append('\n'); break;
        case 't': out.append('\t'); break;
        case 'r': out.append('\r'); break;
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'u':
          out.append((char) Integer.parseInt(json.substring(i + 1, i + 5), 16));
          i += 4;
          break;
        default: out.append(e);
      }
    }
    return null;
  }

  /** The stand-in's address (ORV_STANDIN_URL) without its "/cloud" path. */
  static String standinBase() {
    final String standin = System.getenv("ORV_STANDIN_URL");
    return standin.substring(0, standin.indexOf("/cloud"));
  }

  /**
   * Writes a fresh workspace (named from prefix) for the given cloud url and
   * answers the initialisation parameters that name it.
   */
  static String initFor(String prefix, String url) throws IOException {
    Path workspace = Files.createTempDirectory(prefix);
    com.corvane.xelt.orv.demo.Demo.writeWorkspace(workspace, url);
    return com.corvane.xelt.orv.demo.Demo.initParams(workspace, url);
  }

  /** The connection number of one of the stand-in's record lines; -2 when it has none. */
  static int connOf(String recordLine) {
    int at = recordLine.indexOf("\"conn\": ");
    if (at < 0) return -2;
    at += "\"conn\": ".length();
    int end = at;
    while (end < recordLine.length() && Character.isDigit(recordLine.charAt(end))) end++;
    return end > at ? Integer.parseInt(recordLine.substring(at, end)) : -2;
  }

  /** Milliseconds since {@code since} (a {@link System#nanoTime} value). */
  static long elapsedMs(long since) {
    return (System.nanoTime() - since) / 1000000;
  }

  static void isTrue(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }

  static void equal(Object expected, Object actual, String what) {
    if (!Objects.equals(expected, actual)) {
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
    }
  }

  static void bytes(byte[] expected, byte[] actual, String what) {
    if (!Arrays.equals(expected, actual)) {
      throw new AssertionError(what + ": expected " + hex(expected) + " but was " + hex(actual));
    }
  }

  static String hex(byte[] bytes) {
    if (bytes == null) return "null";
    StringBuilder out = new StringBuilder("[");
    for (byte b : bytes) out.append(String.format("%02X ", b & 0xFF));
    return out.append("]").toString();
  }

  static byte[] utf8(String text) {
    return text == null ? null : text.getBytes(StandardCharsets.UTF_8);
  }

  /** Polls {@code condition} until it holds or {@code timeoutMs} pass. */
  static boolean waitUntil(BooleanSupplier condition, long timeoutMs) throws InterruptedException {
    long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
    while (!condition.getAsBoolean()) {
      if (System.nanoTime() > deadline) return false;
      Thread.sleep(1);
    }
    return true;
  }

  /** Threads of this process whose OS name starts with {@code prefix} (empty: all). */
  static int threads(String prefix) {
    int count = 0;
    try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
      for (Path task : tasks) {
        if (prefix.isEmpty()) {
          count++;
          continue;
        }
        try {
          String name = new String(Files.readAllBytes(task.resolve("comm")), StandardCharsets.UTF_8).trim();
          if (name.startsWith(prefix)) count++;
        } catch (IOException gone) {
          // the thread ended meanwhile
        }
      }
    } catch (IOException e) {
      throw new AssertionError("cannot list /proc/self/task: " + e);
    }
    return count;
  }

  /** The OS names of this process's threads, sorted. */
  static java.util.List<String> threadNames() {
    java.util.List<String> names = new java.util.ArrayList<>();
    try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
      for (Path task : tasks) {
        try {
          names.add(new String(Files.readAllBytes(task.resolve("comm")), StandardCharsets.UTF_8).trim());
        } catch (IOException gone) {
          // the thread ended meanwhile
        }
      }
    } catch (IOException e) {
      throw new AssertionError("cannot list /proc/self/task: " + e);
    }
    java.util.Collections.sort(names);
    return names;
  }

  /**
   * The SDK's own audio callback thread, which runs while the dialog side is initialised: it carries
   * the name of the binding's audio thread, so {@link #callbackThreads} counts it too.
   */
  static final int SDK_AUDIO_THREADS = 1;

  /** The binding's callback threads now running (and the SDK's audio callback thread). */
  static int callbackThreads() {
    return threads("event_callback") + threads("audio_callback") + threads("vpr_callback_th")
        + threads("tts_callback_th");
  }
}
