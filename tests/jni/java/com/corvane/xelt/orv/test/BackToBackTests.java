package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * liborv.so with the real engines against the stand-in (ORV_STANDIN_URL):
 * 100 voice dialogs in vad mode 0, each stopped by the application's main
 * thread after 25 frames of audio and its voice start, the next one started
 * from inside the listener's call for the finishing event. Every stop
 * answers 0 within 1.5 s,
 * every dialog ends with its own EVENT_DIALOG_RESULT, and each
 * EVENT_DIALOG_EX carries a uuid of its own. Then dialogs stopped from
 * inside the listener's call for their first partial result (the binding's
 * callback thread, not the SDK's event thread): each such stop answers 0
 * within the same bound and each dialog still ends once, with its result.
 */
public final class BackToBackTests {
  private static final int EVENT_VAD_START = 0;
  private static final int EVENT_ASR_PARTIAL_RESULT = 8;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int EVENT_DIALOG_EX = 20;
  private static final int DIALOGS = 100;
  private static final int FRAMES_BEFORE_STOP = 25;
  private static final int STOPPED_IN_CALLBACK = 10;
  private static final long STOP_LIMIT_MS = 1500;
  private static final long WAIT_MS = 8000;

  private BackToBackTests() {}

  /** The application: starts the next dialog from the finishing event's call. */
  private static final class App implements NativeOrv.Listener {
    NativeOrv orv;
    int startsLeft = DIALOGS - 1;
    int frames = 0;
    int finishes = 0;
    int voiceStarts = 0;
    final List<Integer> starts = new ArrayList<>();
    final List<String> results = new ArrayList<>();
    final List<Integer> finishing = new ArrayList<>();
    final List<String> traces = new ArrayList<>();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      boolean start;
      synchronized (this) {
        if (event == EVENT_DIALOG_EX) traces.add(asr != null ? asr.text : "");
        if (event == EVENT_VAD_START) voiceStarts++;
        if (finish) {
          finishes++;
          finishing.add(event);
          results.add(asr != null ? asr.text : "");
        }
        start = finish && startsLeft > 0;
        if (start) {
          startsLeft--;
          frames = 0;
        }
      }
      if (!start) return;
      int rc = orv.native_start_dialog(0, null);
      synchronized (this) {
        starts.add(rc);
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

    synchronized int starts() {
      return starts.size();
    }

    synchronized int finishes() {
      return finishes;
    }

    synchronized int traces() {
      return traces.size();
    }
  }

  /** The application that stops each dialog from its first partial result's call. */
  private static final class StoppingApp implements NativeOrv.Listener {
    NativeOrv orv;
    boolean stopped = false;
    int finishes = 0;
    final List<Integer> stops = new ArrayList<>();
    final List<Long> stopMs = new ArrayList<>();
    final List<Integer> finishing = new ArrayList<>();
    final List<String> results = new ArrayList<>();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      boolean stop;
      synchronized (this) {
        if (finish) {
          finishes++;
          finishing.add(event);
          results.add(asr != null ? asr.text : "");
        }
        stop = event == EVENT_ASR_PARTIAL_RESULT && !stopped;
        if (stop) stopped = true;
      }
      if (!stop) return;
      long at = System.nanoTime();
      int rc = orv.native_cancel_dialog(false);
      long tookMs = (System.nanoTime() - at) / 1000000;
      synchronized (this) {
        stops.add(rc);
        stopMs.add(tookMs);
      }
    }

    @Override
    public int onNeedAudio(byte[] buffer, int length) {
      System.arraycopy(Recorder.pattern(length), 0, buffer, 0, length);
      return length;
    }

    synchronized int stops() {
      return stops.size();
    }

    synchronized int finishes() {
      return finishes;
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    String standin = System.getenv("ORV_STANDIN_URL");
    final String url = standin.substring(0, standin.indexOf("/cloud")) + "/cloud";
    final String init = Check.initFor("orv-back-to-back", url);

    Check.run("the next dialog started from the finishing event's call works, every time", () -> {
      App app = new App();
      NativeOrv orv = new NativeOrv(app);
      app.orv = orv;
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        equal(0, orv.native_start_dialog(0, null), "start of dialog 0");
        for (int i = 0; i < DIALOGS; i++) {
          final int started = i;
          if (i > 0) {
            isTrue(waitUntil(() -> app.starts() >= started, WAIT_MS), "dialog " + i + " started");
            synchronized (app) {
              equal(0, app.starts.get(i - 1), "start of dialog " + i);
            }
          }
          isTrue(waitUntil(() -> app.frames() >= FRAMES_BEFORE_STOP, WAIT_MS), "audio asked for in dialog " + i);
          // The local engine has heard the voice start (a stop before it is refused).
          isTrue(waitUntil(() -> app.voiceStarts() > started, WAIT_MS), "voice start in dialog " + i);
          long at = System.nanoTime();
          equal(0, orv.native_cancel_dialog(false), "stop of dialog " + i);
          long tookMs = (System.nanoTime() - at) / 1000000;
          isTrue(tookMs < STOP_LIMIT_MS, "stop of dialog " + i + " took " + tookMs + " ms");
        }
        isTrue(waitUntil(() -> app.finishes() >= DIALOGS && app.traces() >= DIALOGS, WAIT_MS), "every dialog ended");
        synchronized (app) {
          equal(DIALOGS, app.finishes, "events with the finish flag");
          for (int i = 0; i < app.finishing.size(); i++) {
            equal(EVENT_DIALOG_RESULT, app.finishing.get(i), "the finishing event of dialog " + i);
            isTrue(!app.results.get(i).isEmpty(), "the result text of dialog " + i);
          }
          Set<String> uuids = new HashSet<>(app.traces);
          equal(DIALOGS, uuids.size(), "distinct uuids of the dialogs' EVENT_DIALOG_EX");
        }
      } finally {
        orv.native_release();
      }
    });
    Check.run("a stop made inside the listener's call answers at once, and its dialog ends once", () -> {
      StoppingApp app = new StoppingApp();
      NativeOrv orv = new NativeOrv(app);
      app.orv = orv;
      equal(0, orv.native_init(init, 3, false), "init");
      try {
        for (int i = 0; i < STOPPED_IN_CALLBACK; i++) {
          final int dialog = i;
          synchronized (app) {
            app.stopped = false;
          }
          equal(0, orv.native_start_dialog(0, null), "start of dialog " + i);
          isTrue(waitUntil(() -> app.stops() > dialog, WAIT_MS), "dialog " + i + " stopped from its partial result");
          isTrue(waitUntil(() -> app.finishes() > dialog, WAIT_MS), "dialog " + i + " ended");
          synchronized (app) {
            equal(0, app.stops.get(i), "the stop of dialog " + i);
            isTrue(app.stopMs.get(i) < STOP_LIMIT_MS, "the stop of dialog " + i + " took " + app.stopMs.get(i) + " ms");
          }
        }
        orv.native_cancel_dialog(true);
        synchronized (app) {
          equal(STOPPED_IN_CALLBACK, app.finishes, "events with the finish flag");
          for (int i = 0; i < app.finishing.size(); i++) {
            equal(EVENT_DIALOG_RESULT, app.finishing.get(i), "the finishing event of dialog " + i);
            isTrue(!app.results.get(i).isEmpty(), "the result text of dialog " + i);
          }
        }
      } finally {
        orv.native_release();
      }
    });
    Check.finish();
  }
}
