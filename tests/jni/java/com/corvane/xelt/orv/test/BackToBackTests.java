package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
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
  private static final int EVENT_ASR_PARTIAL_RESULT = 8;
  private static final int DIALOGS = 100;
  private static final int FRAMES_BEFORE_STOP = 25;
  private static final int STOPPED_IN_CALLBACK = 10;
  private static final long STOP_LIMIT_MS = 1500;
  private static final long WAIT_MS = 8000;

  private BackToBackTests() {}

  /** The application: starts the next dialog from the finishing event's call. */
  private static final class App extends DialogApp {
    int startsLeft = DIALOGS - 1;
    final List<Integer> starts = new ArrayList<>();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      boolean start;
      synchronized (this) {
        note(event, finish, asr);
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

    synchronized int starts() {
      return starts.size();
    }
  }

  /** The application that stops each dialog from its first partial result's call. */
  private static final class StoppingApp extends DialogApp {
    boolean stopped = false;
    final List<Integer> stops = new ArrayList<>();
    final List<Long> stopMs = new ArrayList<>();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      boolean stop;
      synchronized (this) {
        note(event, finish, asr);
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

    synchronized int stops() {
      return stops.size();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String init = DialogApp.cloudInit("orv-back-to-back");

    Check.run("the next dialog started from the finishing event's call works, every time", () -> {
      App app = new App();
      app.withSdk(init, () -> {
        equal(0, app.orv.native_start_dialog(0, null), "start of dialog 0");
        for (int i = 0; i < DIALOGS; i++) {
          final int started = i;
          if (i > 0) {
            isTrue(waitUntil(() -> app.starts() >= started, WAIT_MS), "dialog " + i + " started");
            synchronized (app) {
              equal(0, app.starts.get(i - 1), "start of dialog " + i);
            }
          }
          app.stopOnceHeard(i, FRAMES_BEFORE_STOP, WAIT_MS, STOP_LIMIT_MS, "stop");
        }
        isTrue(waitUntil(() -> app.finishes() >= DIALOGS && app.traces() >= DIALOGS, WAIT_MS), "every dialog ended");
        synchronized (app) {
          equal(DIALOGS, app.finishing.size(), "events with the finish flag");
          app.eachFinishIsAResult();
          Set<String> uuids = new HashSet<>(app.traces);
          equal(DIALOGS, uuids.size(), "distinct uuids of the dialogs' EVENT_DIALOG_EX");
        }
      });
    });
    Check.run("a stop made inside the listener's call answers at once, and its dialog ends once", () -> {
      StoppingApp app = new StoppingApp();
      app.withSdk(init, () -> {
        for (int i = 0; i < STOPPED_IN_CALLBACK; i++) {
          final int dialog = i;
          synchronized (app) {
            app.stopped = false;
          }
          equal(0, app.orv.native_start_dialog(0, null), "start of dialog " + i);
          isTrue(waitUntil(() -> app.stops() > dialog, WAIT_MS), "dialog " + i + " stopped from its partial result");
          isTrue(waitUntil(() -> app.finishes() > dialog, WAIT_MS), "dialog " + i + " ended");
          synchronized (app) {
            equal(0, app.stops.get(i), "the stop of dialog " + i);
            isTrue(app.stopMs.get(i) < STOP_LIMIT_MS, "the stop of dialog " + i + " took " + app.stopMs.get(i) + " ms");
          }
        }
        app.orv.native_cancel_dialog(true);
        synchronized (app) {
          equal(STOPPED_IN_CALLBACK, app.finishing.size(), "events with the finish flag");
          app.eachFinishIsAResult();
        }
      });
    });
    Check.finish();
  }
}
