package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;

/**
 * liborv.so with the real engines against the stand-in (ORV_STANDIN_URL):
 * calls made from inside a listener call (on the binding's own
 * "event_callback_thread") that meet another call, as in the C-level
 * tests of tests/api/callback_stops_test.cc.
 *
 * <ul>
 *   <li>Two stops that meet: the main thread stops each dialog after 25
 *       frames and its voice start, and the listener's call for the voice
 *       end (EVENT_VAD_END), or for the final recognition result
 *       (EVENT_ASR_RESULT), that this stop causes stops it again (vad modes
 *       0 and 1). Both stops answer within STOP_LIMIT_MS: the main one 0,
 *       the listener's 0 or 240007 (its dialog had ended by the time it
 *       ran); the dialog's result and exactly one finishing event follow
 *       within the same bound.
 *   <li>A stop, then a start, in the listener's call for each dialog's
 *       first partial result (vad modes 0 and 1). The stop waits, as from
 *       any thread, until the dialog's end has been handed to the binding's
 *       thread, and answers 0; the start then answers 0 and the stopped
 *       dialog's end reaches the listener before anything of the next
 *       dialog. Every dialog whose start answered 0 ends once, with its
 *       result, and each EVENT_DIALOG_EX carries a uuid of its own.
 *   <li>A release and an init in the listener's call for the final
 *       recognition result that follows the main thread's stop (vad modes
 *       0 and 1), as an application restarts the SDK: the stopped
 *       dialog's end, already handed to the binding's thread, reaches the
 *       listener inside the release, once; both calls answer 0, and the
 *       next dialog runs on the new init.
 * </ul>
 */
public final class CallbackStopsTests {
  private static final int EVENT_VAD_START = 0;
  private static final int EVENT_VAD_END = 2;
  private static final int EVENT_ASR_PARTIAL_RESULT = 8;
  private static final int EVENT_ASR_RESULT = 9;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int NO_DIALOG = 240007;
  private static final int FRAMES_BEFORE_STOP = 25;
  private static final int MEET_DIALOGS = 3;
  private static final int STOP_START_DIALOGS = 10;
  private static final int RESTART_DIALOGS = 6;
  // Within a stop's own bound; a stop that waited for another sat out the
  // 8 s stop wait.
  private static final long STOP_LIMIT_MS = 3000;
  private static final long WAIT_MS = 8000;

  private CallbackStopsTests() {}

  /** What a call answered and how long it took. */
  private static final class Call {
    final int rc;
    final long ms;

    Call(int rc, long ms) {
      this.rc = rc;
      this.ms = ms;
    }
  }

  /** The application; what its listener calls depends on the case. */
  private static final class App extends DialogApp {
    int vad;
    String init;
    // Meet: the event whose call stops the dialog (-1 none).
    int stopOn = -1;
    // Restart: the event whose call releases and initialises again (-1
    // none), once the main thread's stop has answered.
    int restartOn = -1;
    boolean mainStopped = false;
    // StopStart: starts the listener's calls still make after their stop.
    int startsLeft = 0;
    boolean stopStartArmed = false;
    // Armed again on the stopped dialog's end: its partial results queued
    // before that end are its own, not the next dialog's.
    boolean armOnFinish = false;
    final List<Integer> events = new ArrayList<>();
    final List<Boolean> finishFlags = new ArrayList<>();
    final List<Call> stops = new ArrayList<>();
    final List<Call> starts = new ArrayList<>();
    final List<Call> releases = new ArrayList<>();
    final List<Call> inits = new ArrayList<>();
    final List<Integer> endsAtRelease = new ArrayList<>();  // the finishing events seen as each release returned

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      boolean stop;
      boolean start = false;
      boolean restart;
      synchronized (this) {
        events.add(event);
        finishFlags.add(finish);
        note(event, finish, asr);
        if (finish && armOnFinish) {
          armOnFinish = false;
          stopStartArmed = true;
        }
        stop = event == stopOn;
        if (stop) stopOn = -1;
        restart = event == restartOn;
        if (restart) restartOn = -1;
        if (event == EVENT_ASR_PARTIAL_RESULT && stopStartArmed) {
          stopStartArmed = false;
          stop = true;
          start = startsLeft > 0;
          if (start) startsLeft--;
        }
      }
      if (restart) {
        // The stop answers once the dialog's end is queued for this
        // thread, behind this call.
        try {
          isTrue(waitUntil(this::mainStopped, WAIT_MS), "the main thread's stop answered");
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        record(releases, () -> orv.native_release());
        synchronized (this) {
          endsAtRelease.add(finishing.size());
        }
        record(inits, () -> orv.native_init(init, 3, false));
      }
      if (stop) record(stops, () -> orv.native_cancel_dialog(false));
      if (!start) return;
      synchronized (this) {
        armOnFinish = true;  // the next dialog's first partial result
      }
      record(starts, () -> orv.native_start_dialog(vad, null));
    }

    private void record(List<Call> into, java.util.function.IntSupplier call) {
      long at = System.nanoTime();
      int rc = call.getAsInt();
      long ms = (System.nanoTime() - at) / 1000000;
      synchronized (this) {
        into.add(new Call(rc, ms));
      }
    }

    synchronized int stops() {
      return stops.size();
    }

    synchronized int starts() {
      return starts.size();
    }

    synchronized int inits() {
      return inits.size();
    }

    synchronized boolean mainStopped() {
      return mainStopped;
    }

    synchronized String names() {
      StringBuilder out = new StringBuilder();
      for (int i = 0; i < events.size(); i++) out.append(events.get(i)).append(finishFlags.get(i) ? "! " : " ");
      return out.toString();
    }
  }

  /** Every finishing event is a dialog result with its text, each trace a uuid of its own. */
  private static void eachDialogEndedOnce(App app, int dialogs) throws Exception {
    isTrue(waitUntil(() -> app.finishes() >= dialogs && app.traces() >= dialogs, WAIT_MS),
        "every dialog ended; " + app.names());
    synchronized (app) {
      int finishing = 0;
      for (int i = 0; i < app.events.size(); i++) {
        if (!app.finishFlags.get(i)) continue;
        finishing++;
        equal(EVENT_DIALOG_RESULT, app.events.get(i), "a finishing event; " + app.names());
      }
      equal(dialogs, finishing, "events with the finish flag; " + app.names());
      for (String result : app.results) isTrue(!result.isEmpty(), "a dialog result without its text");
      equal(dialogs, new HashSet<>(app.traces).size(), "distinct uuids of the EVENT_DIALOG_EX; " + app.names());
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String init = DialogApp.cloudInit("orv-callback-stops");

    for (int vadMode : new int[] {0, 1}) {
      for (int trigger : new int[] {EVENT_VAD_END, EVENT_ASR_RESULT}) {
        final int vad = vadMode;
        final int stopOn = trigger;
        String on = trigger == EVENT_VAD_END ? "voice end" : "final result";
        Check.run("vad " + vad + ": a stop from the " + on + "'s call meets the main thread's stop", () -> {
          App app = new App();
          app.vad = vad;
          app.withSdk(init, () -> {
            for (int i = 0; i < MEET_DIALOGS; i++) {
              final int dialog = i;
              synchronized (app) {
                app.frames = 0;
                app.stopOn = stopOn;
              }
              equal(0, app.orv.native_start_dialog(vad, null), "start of dialog " + i);
              long at = app.stopOnceHeard(i, FRAMES_BEFORE_STOP, WAIT_MS, STOP_LIMIT_MS, "the main thread's stop");
              isTrue(waitUntil(() -> app.stops() > dialog, WAIT_MS), "the listener's stop of dialog " + i);
              isTrue(waitUntil(() -> app.finishes() > dialog, Math.max(1, STOP_LIMIT_MS - Check.elapsedMs(at))),
                  "the end of dialog " + i + " followed the stops; " + app.names());
              synchronized (app) {
                Call call = app.stops.get(i);
                isTrue(call.rc == 0 || call.rc == NO_DIALOG, "the listener's stop of dialog " + i + " answered "
                    + call.rc);
                isTrue(call.ms < STOP_LIMIT_MS, "the listener's stop of dialog " + i + " took " + call.ms + " ms");
              }
            }
            eachDialogEndedOnce(app, MEET_DIALOGS);
          });
        });
      }
    }

    for (int vadMode : new int[] {0, 1}) {
      final int vad = vadMode;
      Check.run("vad " + vad + ": a stop then a start in the first partial result's call", () -> {
        App app = new App();
        app.vad = vad;
        synchronized (app) {
          app.startsLeft = STOP_START_DIALOGS - 1;
          app.stopStartArmed = true;
        }
        app.withSdk(init, () -> {
          equal(0, app.orv.native_start_dialog(vad, null), "start of dialog 0");
          isTrue(waitUntil(() -> app.stops() >= STOP_START_DIALOGS, STOP_START_DIALOGS * WAIT_MS),
              "every dialog stopped from its first partial result; " + app.names());
          eachDialogEndedOnce(app, STOP_START_DIALOGS);
          synchronized (app) {
            equal(STOP_START_DIALOGS - 1, app.starts.size(), "starts from the listener's calls");
            for (int i = 0; i < STOP_START_DIALOGS; i++) {
              Call stop = app.stops.get(i);
              equal(0, stop.rc, "the stop of dialog " + i);
              isTrue(stop.ms < STOP_LIMIT_MS, "the stop of dialog " + i + " took " + stop.ms + " ms");
              if (i == STOP_START_DIALOGS - 1) continue;
              Call start = app.starts.get(i);
              equal(0, start.rc, "the start after the stop of dialog " + i);
              isTrue(start.ms < STOP_LIMIT_MS, "the start after the stop of dialog " + i + " took " + start.ms
                  + " ms");
            }
            // Each dialog's voice start (vad 0 and 1: once its request
            // runs) comes after the previous dialog's end: nothing of the
            // next dialog overtook the stopped one's end.
            int open = 0;
            for (int i = 0; i < app.events.size(); i++) {
              if (app.events.get(i) == EVENT_VAD_START) {
                equal(0, open, "a voice start before the previous dialog's end; " + app.names());
                open++;
              }
              if (app.finishFlags.get(i)) open--;
            }
            equal(0, open, "every voice start followed by its dialog's end; " + app.names());
          }
        });
      });
    }
    for (int vadMode : new int[] {0, 1}) {
      final int vad = vadMode;
      Check.run("vad " + vad + ": a release and init in the final result's call after the main thread's stop", () -> {
        App app = new App();
        app.vad = vad;
        app.init = init;
        app.withSdk(init, () -> {
          for (int i = 0; i < RESTART_DIALOGS; i++) {
            final int dialog = i;
            synchronized (app) {
              app.frames = 0;
              app.restartOn = EVENT_ASR_RESULT;
              app.mainStopped = false;
            }
            equal(0, app.orv.native_start_dialog(vad, null), "start of dialog " + i);
            app.stopOnceHeard(i, FRAMES_BEFORE_STOP, WAIT_MS, STOP_LIMIT_MS, "the main thread's stop");
            synchronized (app) {
              app.mainStopped = true;
            }
            isTrue(waitUntil(() -> app.inits() > dialog, WAIT_MS), "the restart in dialog " + i + "; " + app.names());
            synchronized (app) {
              equal(0, app.releases.get(i).rc, "the listener's release in dialog " + i);
              equal(0, app.inits.get(i).rc, "the listener's init in dialog " + i);
              equal(i + 1, app.endsAtRelease.get(i), "the end of dialog " + i + " as its release returned; "
                  + app.names());
            }
          }
          synchronized (app) {
            equal(RESTART_DIALOGS, app.finishing.size(), "events with the finish flag; " + app.names());
            app.eachFinishIsAResult();
          }
        });
      });
    }
    Check.finish();
  }
}
