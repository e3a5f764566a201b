package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.connOf;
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
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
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
 *
 * <p>Rows at the release's real wait for a thread (5 s; a test of their
 * own): an audio callback (onAudioState(0), onAudioState(1), onNeedAudio)
 * stuck past that wait, the audio states the release makes queued behind
 * it (behind onAudioState(1) also the open of the next dialog's start):
 * the release answers within 5.5 s, a cancel 300 ms into it within a
 * second, no audio open reaches the listener once the release was called,
 * the close comes once, after the stuck callback on its thread, no two
 * audio callbacks run at once, and a new init's dialog works. A callback of
 * one side inside the other side's release, which waits for a thread of its
 * own stuck in a callback: the release of the first side (made by the main
 * thread) answers within 1.5 s, both ways round.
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
  private static final int STATE_OPEN = 0;
  private static final int STATE_PAUSE = 1;
  private static final int STATE_CLOSE = 2;
  private static final int TTS_EVENT_START = 0;
  private static final int TTS_EVENT_CANCEL = 2;
  // A release meeting a callback stuck past its 5 s wait for the thread.
  private static final long STUCK_RELEASE_MS = 5500;
  // A release whose callback is inside the other side's release.
  private static final long BESIDE_RELEASE_MS = 1500;
  private static final long INTO_THE_RELEASE_MS = 300;
  private static final long STUCK_MS = 12000;

  private StalledDialogTests() {}

  /** Where a listener's callback sticks (past the release's wait for its thread), or calls the other side. */
  enum Stuck { OPEN, PAUSE, PAUSE_THEN_OPEN, NEED_AUDIO, TTS_IN_DIALOG_RELEASE, DIALOG_IN_TTS_RELEASE }

  /**
   * The application of the stuck rows: records the audio states and the synthesis events, sticks in
   * its armed callback until let go, and counts the callbacks of one kind that begin beside another on
   * another thread.
   */
  private static final class StuckApp implements NativeOrv.Listener {
    final Stuck stuck;
    NativeOrv orv;
    final CountDownLatch letGo = new CountDownLatch(1);
    boolean sticking = false;  // the armed callback sticks now
    boolean returned = false;  // it returned
    Thread stuckThread = null;
    boolean innerCalling = false;  // the armed callback's call into the other side began
    int innerAnswer = -1;
    boolean innerDone = false;
    volatile boolean releaseCalled = false;  // the main thread called the dialog release
    final List<String> states = new ArrayList<>();  // "state@thread", "(after)" once the stuck one returned
    final List<Integer> lateOpens = new ArrayList<>();
    final List<Integer> ttsEvents = new ArrayList<>();
    int needAudioCalls = 0;
    // The callbacks inside the listener now, by kind and thread; two threads of one kind: beside.
    final Map<String, Map<Thread, Integer>> entered = new HashMap<>();
    int besides = 0;

    StuckApp(Stuck stuck) {
      this.stuck = stuck;
    }

    private synchronized void enter(String kind) {
      Map<Thread, Integer> threads = entered.computeIfAbsent(kind, k -> new HashMap<>());
      threads.merge(Thread.currentThread(), 1, Integer::sum);
      if (threads.size() > 1) ++besides;
    }

    private synchronized void leave(String kind) {
      entered.get(kind).merge(Thread.currentThread(), -1, (a, b) -> a + b == 0 ? null : a + b);
    }

    /** Whether this callback is the armed one (once). */
    private synchronized boolean arm(Stuck where) {
      if (stuck != where || stuckThread != null) return false;
      stuckThread = Thread.currentThread();
      return true;
    }

    private void stick() {
      synchronized (this) {
        sticking = true;
      }
      try {
        letGo.await(STUCK_MS, TimeUnit.MILLISECONDS);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      synchronized (this) {
        returned = true;
      }
    }

    /** The armed callback's call into the other side. */
    private void callOther(java.util.function.IntSupplier call) {
      synchronized (this) {
        innerCalling = true;
      }
      final int rc = call.getAsInt();
      synchronized (this) {
        innerAnswer = rc;
        innerDone = true;
      }
    }

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {}

    @Override
    public int onNeedAudio(byte[] buffer, int length) {
      enter("audio");
      try {
        final int calls;
        synchronized (this) {
          calls = ++needAudioCalls;
        }
        if (calls >= FRAMES_BEFORE_STOP) {
          if (arm(Stuck.NEED_AUDIO)) stick();
          if (arm(Stuck.DIALOG_IN_TTS_RELEASE)) callOther(orv::native_tts_release);
          if (arm(Stuck.TTS_IN_DIALOG_RELEASE)) stick();
        }
        System.arraycopy(Recorder.pattern(length), 0, buffer, 0, length);
        return length;
      } finally {
        leave("audio");
      }
    }

    @Override
    public void onAudioState(int state) {
      enter("audio");
      try {
        synchronized (this) {
          states.add(state + "@" + Thread.currentThread().getName() + (returned ? "(after)" : ""));
          if (state == STATE_OPEN && releaseCalled) lateOpens.add(state);
        }
        boolean stuckHere = state == STATE_OPEN ? arm(Stuck.OPEN)
            : state == STATE_PAUSE && (arm(Stuck.PAUSE) || arm(Stuck.PAUSE_THEN_OPEN));
        if (stuckHere) stick();
      } finally {
        leave("audio");
      }
    }

    @Override
    public void onRms(float level) {}

    @Override
    public void onTtsEvent(int event, byte[] taskId, int code) {
      enter("tts");
      try {
        synchronized (this) {
          ttsEvents.add(event);
        }
        if (event != TTS_EVENT_START) return;
        if (stuck == Stuck.TTS_IN_DIALOG_RELEASE) {
          callOther(orv::native_release);
        } else if (stuck == Stuck.DIALOG_IN_TTS_RELEASE) {
          stick();
        }
      } finally {
        leave("tts");
      }
    }

    @Override
    public void onTtsData(byte[] info, int infoLength, byte[] audio) {}

    @Override
    public void onTtsVolume(int volume) {}

    synchronized boolean sticking() {
      return sticking;
    }

    synchronized boolean returned() {
      return returned;
    }

    synchronized boolean innerCalling() {
      return innerCalling && (stuck != Stuck.TTS_IN_DIALOG_RELEASE || sticking);
    }

    synchronized boolean innerDone() {
      return innerDone;
    }

    synchronized int count(List<Integer> list, int value) {
      int n = 0;
      for (int v : list) n += v == value ? 1 : 0;
      return n;
    }

    @Override
    public synchronized String toString() {
      return "states " + states + ", synthesis events " + ttsEvents + ", beside " + besides;
    }
  }

  /**
   * A dialog release meeting an audio callback stuck past its wait for the thread, with the audio
   * states it makes queued behind it, and a cancel made 300 ms into it.
   */
  private static void stuckAudioRow(String base, Stuck at) throws Exception {
    final String init = Check.initFor("orv-stuck-" + at, base + "/cloud/jvm-stuck-" + at);
    StuckApp app = new StuckApp(at);
    NativeOrv orv = new NativeOrv(app);
    app.orv = orv;
    equal(0, orv.native_init(init, 3, false), "init");
    Thread start = new Thread(() -> orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null));
    Thread stop = null;
    try {
      start.start();
      if (at == Stuck.PAUSE || at == Stuck.PAUSE_THEN_OPEN) {
        isTrue(waitUntil(() -> {
          synchronized (app) {
            return app.needAudioCalls >= FRAMES_BEFORE_STOP;
          }
        }, WAIT_MS), at + ": audio asked for; " + app);
        stop = new Thread(() -> orv.native_cancel_dialog(false));
        stop.start();
      }
      isTrue(waitUntil(app::sticking, WAIT_MS), at + ": the callback sticks; " + app);
      if (at == Stuck.PAUSE_THEN_OPEN) {
        // The next dialog's start: its open waits for the stuck thread (1 s), then stays queued.
        stop.join(WAIT_MS);
        start.join(WAIT_MS);
        isTrue(!stop.isAlive() && !start.isAlive(), at + ": the stop and the start returned; " + app);
        equal(0, Check.within(at + ": the next start", WAIT_MS,
            () -> orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null)), at + ": the next start");
      }
      app.releaseCalled = true;
      final long at0 = System.nanoTime();
      final AtomicInteger released = new AtomicInteger(Integer.MIN_VALUE);
      Thread release = new Thread(() -> released.set(orv.native_release()), "release");
      release.start();
      // The scenario, not a race: the cancel comes 300 ms into the release.
      Thread.sleep(INTO_THE_RELEASE_MS);
      final long cancelAt = System.nanoTime();
      final int cancelled = orv.native_cancel_dialog(true);
      final long cancelMs = elapsedMs(cancelAt);
      final boolean releaseRan = release.isAlive();
      release.join(2 * WAIT_MS);
      final long releaseMs = elapsedMs(at0);
      System.out.println(at + ": release " + released.get() + " in " + releaseMs + " ms, the cancel " + cancelled
          + " in " + cancelMs + " ms");
      isTrue(!release.isAlive(), at + ": the release returned");
      equal(0, released.get(), at + ": the release");
      isTrue(releaseMs < STUCK_RELEASE_MS, at + ": the release took " + releaseMs + " ms");
      isTrue(releaseRan, at + ": the release had returned before the cancel did");
      isTrue(cancelMs < PROMPT_MS, at + ": the cancel during the release took " + cancelMs + " ms");
      isTrue(!app.returned(), at + ": the stuck callback still runs");
      // A new init while it still runs: what the stuck thread delivers goes to its own listener.
      Recorder recorder = new Recorder();
      NativeOrv next = new NativeOrv(recorder);
      equal(0, next.native_init(init, 3, false), at + ": the next init");
      try {
        app.letGo.countDown();
        isTrue(waitUntil(() -> {
          synchronized (app) {
            return app.states.contains(STATE_CLOSE + "@audio_callback_thread(after)");
          }
        }, WAIT_MS), at + ": the close after the stuck callback, on its thread; " + app);
        start.join(WAIT_MS);
        if (stop != null) stop.join(WAIT_MS);
        nextDialog(next, recorder);
      } finally {
        next.native_release();
      }
      synchronized (app) {
        equal(new ArrayList<Integer>(), app.lateOpens, at + ": audio opens after the release was called; " + app);
        int closes = 0;
        for (String state : app.states) closes += state.startsWith(STATE_CLOSE + "@") ? 1 : 0;
        equal(1, closes, at + ": closes; " + app);
        equal(0, app.besides, at + ": audio callbacks beside each other; " + app);
      }
    } finally {
      app.letGo.countDown();
      orv.native_release();
    }
  }

  /**
   * A callback of one side inside the other side's release, which waits for a thread of its own stuck
   * in a callback: the main thread's release of the first side answers within 1.5 s, and the text that
   * began gets its event 2 once.
   */
  private static void besideRow(String base, Stuck how) throws Exception {
    final String dialogInit = Check.initFor("orv-beside-" + how, base + "/cloud/jvm-beside-" + how);
    final String ttsInit = Check.initFor("orv-beside-tts-" + how, base + "/cloud/silent/jvm-beside-tts-" + how);
    StuckApp app = new StuckApp(how);
    NativeOrv orv = new NativeOrv(app);
    app.orv = orv;
    equal(0, orv.native_init(dialogInit, 3, false), "init");
    equal(0, orv.native_tts_init(ttsInit, 3, false), "tts init");
    try {
      final boolean dialogFirst = how == Stuck.TTS_IN_DIALOG_RELEASE;
      // The thread the other side's release waits for sticks first.
      if (dialogFirst) equal(0, orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null), how + ": start");
      else equal(0, orv.native_tts_play("1", "beside", "a text the service never answers"), how + ": play");
      isTrue(waitUntil(app::sticking, WAIT_MS), how + ": the callback sticks; " + app);
      if (dialogFirst) equal(0, orv.native_tts_play("1", "beside", "a text the service never answers"), "play");
      else equal(0, orv.native_start_dialog(VAD_MODE_PUSH_TO_TALK, null), how + ": start");
      isTrue(waitUntil(app::innerCalling, WAIT_MS), how + ": the callback calls the other side's release; " + app);
      final long at = System.nanoTime();
      final int released = Check.within(how + ": the main release", 2 * WAIT_MS,
          dialogFirst ? orv::native_tts_release : orv::native_release);
      final long releaseMs = elapsedMs(at);
      System.out.println(how + ": main release " + released + " in " + releaseMs + " ms");
      equal(0, released, how + ": the main release");
      isTrue(releaseMs < BESIDE_RELEASE_MS, how + ": the main release took " + releaseMs + " ms");
      isTrue(!app.innerDone(), how + ": the other side's release inside the callback has returned");
      app.letGo.countDown();
      isTrue(waitUntil(app::innerDone, WAIT_MS), how + ": the callback's release returned; " + app);
      equal(0, app.innerAnswer, how + ": the callback's release");
      isTrue(waitUntil(() -> app.count(app.ttsEvents, TTS_EVENT_CANCEL) >= 1, WAIT_MS),
          how + ": the text's event 2; " + app);
      synchronized (app) {
        equal(1, app.count(app.ttsEvents, TTS_EVENT_CANCEL), how + ": the text's event 2; " + app);
        equal(0, app.besides, how + ": callbacks of one kind beside each other; " + app);
      }
    } finally {
      app.letGo.countDown();
      orv.native_release();
      orv.native_tts_release();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();

    // The rows at the release's real wait for a thread (5 s a row) run as a test of their own.
    if ("stuck".equals(System.getenv("ORV_JVM_STALLED_DIALOG_ROWS"))) {
      for (final Stuck at : new Stuck[] {Stuck.OPEN, Stuck.PAUSE, Stuck.PAUSE_THEN_OPEN, Stuck.NEED_AUDIO}) {
        Check.run("a release meeting " + at + " stuck with audio states queued behind it answers within 5.5 s, a"
            + " cancel during it within a second", () -> stuckAudioRow(base, at));
      }
      for (final Stuck how : new Stuck[] {Stuck.TTS_IN_DIALOG_RELEASE, Stuck.DIALOG_IN_TTS_RELEASE}) {
        Check.run("a release whose callback (" + how + ") is inside the other side's release answers within 1.5 s",
            () -> besideRow(base, how));
      }
      Check.finish();
      return;
    }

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
