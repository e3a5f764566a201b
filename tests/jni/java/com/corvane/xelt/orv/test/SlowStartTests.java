package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.elapsedMs;
import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * liborv.so with the real engines against a stand-in service that is slow
 * to take new connections: the first connection of a row's path is held
 * ("holdconnect") until the row releases it, once every call has been made
 * (at most 4.5 s, within the connection's 5 s set-up). One thread starts a vad-mode-0
 * dialog, which waits for the service; the application stops it, from
 * another thread or from inside its voice-start callback (EVENT_VAD_START
 * comes while the start waits); once that stop waits, a third thread starts
 * the next dialog. The calls run in the order they were made: the first
 * start answers 0, then the stop answers 0 within its 8 s, having ended the
 * first dialog with exactly one finishing event (its result), then the
 * second start answers 0 within 8 s of its call, and its dialog is the one
 * the service serves: its stop ends it with one finishing event, its result.
 * The order is the API layer's (its result lines in the debug log).
 */
public final class SlowStartTests {
  private static final int EVENT_VAD_START = 0;
  private static final int EVENT_ASR_ERROR = 10;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int VAD_MODE_PUSH_TO_TALK = 0;
  private static final int FRAMES_BEFORE_STOP = 40;
  private static final long HOLD_MS = 4500;
  private static final long STOP_WAIT_MS = 8000;
  private static final long START_WAIT_MS = 8000;
  private static final long AT_ONCE_MS = 3000;
  private static final long WAIT_MS = 10000;

  private SlowStartTests() {}

  /** The recorder, and the stop the application makes inside its voice-start callback. */
  private static final class App implements NativeOrv.Listener {
    final Recorder recorder = new Recorder();
    volatile NativeOrv orv;
    volatile boolean stopOnVoiceStart = false;
    final AtomicInteger stopped = new AtomicInteger(Integer.MIN_VALUE);
    final AtomicLong stopCalledAt = new AtomicLong();
    final AtomicLong stopAnsweredAt = new AtomicLong();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      recorder.onEvent(event, code, finish, kws, asr);
      if (event == EVENT_VAD_START && stopOnVoiceStart) {
        stopOnVoiceStart = false;
        stopCalledAt.set(System.nanoTime());
        final int answer = orv.native_cancel_dialog(false);
        stopAnsweredAt.set(System.nanoTime());
        stopped.set(answer);
      }
    }

    @Override
    public int onNeedAudio(byte[] buffer, int length) {
      return recorder.onNeedAudio(buffer, length);
    }

    @Override
    public void onAudioState(int state) {
      recorder.onAudioState(state);
    }
  }

  /** One call on a thread of its own: its answer and when it was made and answered. */
  private static final class Call {
    final AtomicInteger answer = new AtomicInteger(Integer.MIN_VALUE);
    volatile long calledAt;
    volatile long answeredAt;
    final Thread thread;

    Call(java.util.function.IntSupplier call) {
      thread = new Thread(() -> {
        calledAt = System.nanoTime();
        final int result = call.getAsInt();
        answeredAt = System.nanoTime();
        answer.set(result);
      });
      thread.start();
    }

    boolean join(long ms) throws InterruptedException {
      thread.join(ms);
      return !thread.isAlive();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String standin = System.getenv("ORV_STANDIN_URL");
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();

    // One workspace: the first log file a process opens gets every line, so
    // each row reads the debug log from where it stood when the row began.
    final Path workspace = Files.createTempDirectory("orv-slow-start");
    com.corvane.xelt.orv.demo.Demo.writeWorkspace(workspace, base + "/cloud");
    final Path debugLog = workspace.resolve("debug/debug.log");
    for (final boolean fromCallback : new boolean[] {false, true}) {
      final String name = fromCallback ? "callback" : "thread";
      final String path = "/cloud/holdconnect=" + HOLD_MS + "/first=1/jvm-slow-" + name;
      final String url = base + path;
      final String init = com.corvane.xelt.orv.demo.Demo.initParams(workspace, url);
      Check.run("a stop from the " + name + " of a start waiting for a slow service, and a start behind it, run in order",
          () -> {
            App app = new App();
            NativeOrv orv = new NativeOrv(app);
            app.orv = orv;
            app.stopOnVoiceStart = fromCallback;
            final int logFrom = logLines(debugLog, 0).size();
            // Info level, with the debug log: the row reads the API layer's lines.
            equal(0, orv.native_init(init, 2, true), "init");
            try {
              Call first = new Call(() -> orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null));
              isTrue(waitUntil(() -> held(records, path), AT_ONCE_MS), "the start's connection is held");
              Call stop = null;
              if (!fromCallback) {
                isTrue(waitUntil(() -> has(app.recorder, EVENT_VAD_START), AT_ONCE_MS),
                    "the voice started while the start waits");
                stop = new Call(() -> orv.native_cancel_dialog(false));
              }
              isTrue(waitUntil(() -> logCount(debugLog, logFrom, "stop waits for the dialog start in progress") >= 1, AT_ONCE_MS),
                  "the stop was made while the start waits");
              isTrue(waitUntil(() -> logCount(debugLog, logFrom, "send message 7") >= 1, AT_ONCE_MS),
                  "the stop was queued");
              Call second = new Call(() -> orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null));
              isTrue(waitUntil(() -> logCount(debugLog, logFrom, "send message 4") >= 2, AT_ONCE_MS),
                  "the second start was made");
              // The service takes the held connection now.
              unhold(standin, path);
              isTrue(waitUntil(() -> released(records, path), AT_ONCE_MS), "the held connection was released");

              isTrue(first.join(START_WAIT_MS + AT_ONCE_MS), "the first start still waits");
              if (fromCallback) {
                isTrue(waitUntil(() -> app.stopped.get() != Integer.MIN_VALUE, STOP_WAIT_MS + AT_ONCE_MS),
                    "the stop still waits");
              } else {
                isTrue(stop.join(STOP_WAIT_MS + AT_ONCE_MS), "the stop still waits");
              }
              isTrue(second.join(START_WAIT_MS + AT_ONCE_MS), "the second start still waits");
              final int stopped = fromCallback ? app.stopped.get() : stop.answer.get();
              final long stopMs = fromCallback ? (app.stopAnsweredAt.get() - app.stopCalledAt.get()) / 1000000
                  : (stop.answeredAt - stop.calledAt) / 1000000;
              equal(0, first.answer.get(), "the first start");
              equal(0, stopped, "the stop");
              equal(0, second.answer.get(), "the second start");
              isTrue((first.answeredAt - first.calledAt) / 1000000 < START_WAIT_MS, "the first start's time");
              isTrue(stopMs < STOP_WAIT_MS, "the stop took " + stopMs + " ms");
              final long secondMs = (second.answeredAt - second.calledAt) / 1000000;
              isTrue(secondMs < START_WAIT_MS, "the second start took " + secondMs + " ms");
              equal("start 0, stop 0, start 0", answers(debugLog, logFrom), "the API layer's answers, in its order");

              // The first dialog's one finishing event, its result, is the first the application gets.
              isTrue(waitUntil(() -> finishes(app.recorder, 0) >= 1, AT_ONCE_MS), "the first dialog finished");
              final int afterFirst = afterFirstFinish(app.recorder);
              synchronized (app.recorder) {
                equal(EVENT_DIALOG_RESULT, app.recorder.events.get(afterFirst - 1).event, "the first dialog's end");
              }
              nextDialogEnds(orv, app.recorder, afterFirst);
            } finally {
              Check.within("release", 8000, orv::native_release);
            }
          });
    }
    Check.finish();
  }

  /** The second dialog, started already: its audio flows, its stop ends it with its result. */
  private static void nextDialogEnds(NativeOrv orv, Recorder recorder, int first) throws Exception {
    final int asked;
    synchronized (recorder) {
      asked = recorder.needAudioCalls;
    }
    isTrue(waitUntil(() -> {
      synchronized (recorder) {
        return recorder.needAudioCalls >= asked + FRAMES_BEFORE_STOP;
      }
    }, AT_ONCE_MS), "audio asked for in the second dialog");
    final long before = System.nanoTime();
    equal(0, orv.native_cancel_dialog(false), "stop of the second dialog");
    isTrue(elapsedMs(before) < AT_ONCE_MS, "the second dialog's stop took " + elapsedMs(before) + " ms");
    isTrue(waitUntil(() -> finishes(recorder, first) >= 1, AT_ONCE_MS), "the second dialog finished");
    equal(1, finishes(recorder, first), "events with the finish flag in the second dialog");
    synchronized (recorder) {
      for (int i = first; i < recorder.events.size(); i++) {
        Recorder.Event e = recorder.events.get(i);
        if (e.finish) {
          isTrue(e.event != EVENT_ASR_ERROR, "the second dialog ended in an error");
          equal(EVENT_DIALOG_RESULT, e.event, "the second dialog's end");
        }
      }
    }
  }

  /** Asks the stand-in to release the upgrades of `path` it holds. */
  private static void unhold(String standinUrl, String path) throws java.io.IOException {
    final java.net.URI uri = java.net.URI.create(standinUrl);
    try (java.net.Socket socket = new java.net.Socket(uri.getHost(), uri.getPort())) {
      socket.getOutputStream().write(("GET /unhold" + path + " HTTP/1.1\r\nHost: " + uri.getHost() + "\r\n\r\n")
          .getBytes(StandardCharsets.US_ASCII));
      socket.getOutputStream().flush();
      final java.io.InputStream in = socket.getInputStream();
      final byte[] answer = new byte[256];
      while (in.read(answer) > 0) {
        // until the stand-in closes
      }
    }
  }

  /** Whether the stand-in has answered a held upgrade of `path` on its release. */
  private static boolean released(Path records, String path) {
    try {
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"unheld\"") && line.contains("\"released\": true")
            && path.equals(Check.jsonString(line, "path"))) {
          return true;
        }
      }
      return false;
    } catch (java.io.IOException notYet) {
      return false;
    }
  }

  /** Whether the stand-in holds (or held) an upgrade of `path`. */
  private static boolean held(Path records, String path) {
    try {
      for (String line : Files.readAllLines(records, StandardCharsets.UTF_8)) {
        if (line.contains("\"held\"") && path.equals(Check.jsonString(line, "path"))) return true;
      }
      return false;
    } catch (java.io.IOException notYet) {
      return false;
    }
  }

  /** The debug log's complete lines from line `from` on (none before it exists). */
  private static List<String> logLines(Path debugLog, int from) {
    List<String> lines = new ArrayList<>();
    try {
      String text = new String(Files.readAllBytes(debugLog), StandardCharsets.UTF_8);
      String[] all = text.split("\n", -1);
      // The last element is the line being written (or empty).
      for (int i = from; i < all.length - 1; i++) lines.add(all[i]);
    } catch (java.io.IOException notYet) {
      // not written yet
    }
    return lines;
  }

  private static int logCount(Path debugLog, int from, String text) {
    int n = 0;
    for (String line : logLines(debugLog, from)) n += line.contains(text) ? 1 : 0;
    return n;
  }

  /** The API layer's answers to the starts and stops, in its order. */
  private static String answers(Path debugLog, int from) {
    StringBuilder out = new StringBuilder();
    for (String line : logLines(debugLog, from)) {
      String kind = null;
      int at = line.indexOf("api start ret ");
      if (at >= 0) {
        kind = "start";
        at += "api start ret ".length();
      } else if ((at = line.indexOf("api stop ret ")) >= 0) {
        kind = "stop";
        at += "api stop ret ".length();
      }
      if (kind == null) continue;
      if (out.length() > 0) out.append(", ");
      out.append(kind).append(' ').append(line.substring(at).trim());
    }
    return out.toString();
  }

  private static boolean has(Recorder recorder, int event) {
    synchronized (recorder) {
      for (Recorder.Event e : recorder.events) {
        if (e.event == event) return true;
      }
      return false;
    }
  }

  /** The index after the first finishing event. */
  private static int afterFirstFinish(Recorder recorder) {
    synchronized (recorder) {
      for (int i = 0; i < recorder.events.size(); i++) {
        if (recorder.events.get(i).finish) return i + 1;
      }
      return recorder.events.size();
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
