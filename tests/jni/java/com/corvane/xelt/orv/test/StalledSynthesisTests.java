package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * liborv.so with the real synthesis engine against a stand-in service that
 * takes the connection and the StartSynthesis of the first text and never
 * answers it, or answers it with its information and audio and never
 * completes it (later connections are answered). The call that ends that
 * text answers within a second, the text's event 2 has come by then and it
 * gets no other end, and the next text is spoken at once.
 *
 * <p>The table's rows: native_tts_cancel(""), native_tts_cancel(id) and
 * native_tts_release made by the main thread; and a release, then an init
 * (as an application restarts the SDK), made by the listener from inside the
 * text's onTtsEvent(0), its first onTtsData or its first onTtsVolume, alone
 * or meeting the main thread's release (main first: the listener calls its
 * release once the main one has ended the SDK; listener first: the main
 * thread calls its release once the listener's has). From inside a callback
 * the text's event 2 reaches the listener inside the listener's release, on
 * "tts_callback_thread", before that release returns; nothing reaches the
 * listener after a release answered but what the listener's release
 * delivers inside it; each release answers within a second, the listener's
 * init 0. An init alone from inside onTtsEvent(0), meeting the main thread's
 * release: the event 2 that release handed the callback's thread reaches the
 * listener inside that init.
 *
 * <p>A callback (onTtsEvent(0), the fifth onTtsData) that sleeps 6 to 7.6 s,
 * past the 5 s the main thread's release waits for its thread (the real
 * wait: the rows run as tests of their own), the listener's callbacks
 * taking no lock or all one lock, or an onTtsEvent(0) that holds that lock
 * until the main thread has passed its release: the release answers 0
 * within 5.5 s, the text's event 2 comes once, after the stuck callback, on
 * its thread, no callback of that text or thread comes after it, no
 * callback of that init begins beside another on another thread, and a new
 * init speaks the next text (at once when the listener takes no lock).
 *
 * <p>Across the sides, over many rounds: the listener restarts the dialog
 * side (a release, then an init) from inside each text's onTtsEvent(0)
 * while the main thread releases the synthesis side and another thread
 * restarts the dialog side over and over, so that the listener's calls
 * mostly wait for the dialog side's lock as the synthesis release gives up
 * on its thread. Every text that began gets exactly one end, on
 * "tts_callback_thread", by the time the listener's calls and the main
 * release have returned.
 */
public final class StalledSynthesisTests {
  private static final int EVENT_START = 0;
  private static final int EVENT_END = 1;
  private static final int EVENT_CANCEL = 2;
  private static final int EVENT_ERROR = 5;
  private static final int NOT_INITIALISED = 140001;
  private static final long PROMPT_MS = 1000;
  private static final long AT_ONCE_MS = 3000;
  private static final long WAIT_MS = 10000;
  // The sleeping callback's first round; the release's bound for its thread is 5 s.
  private static final long OUTLAST_SLEEP_MS = 6000;
  private static final long OUTLAST_RELEASE_MS = 5500;
  // How long an event-0 callback waits for the main thread to pass its release.
  private static final long PASS_WAIT_MS = 15000;

  private StalledSynthesisTests() {}

  /** Where the call that ends the held text is made. */
  enum Where { MAIN, IN_START, IN_DATA, IN_VOLUME }

  /** Which of two releases that meet comes first (none: the listener's alone). */
  enum Meet { NONE, MAIN_FIRST, LISTENER_FIRST }

  /**
   * What the armed callback of an outlasting row does: sleeps with the
   * listener's callbacks taking no lock, sleeps holding the one lock all of
   * them take, or holds that lock until the main thread has passed its release.
   */
  enum Stuck { SLEEP, SLEEP_LOCKED, PASS_LOCKED }

  /** One callback as the listener saw it. */
  private static final class Seen {
    final String what;
    final String taskId;  // null for data and volume
    final String thread;
    final String inside;  // "release" or "init": on the thread of that call while it runs; else null

    Seen(String what, String taskId, String thread, String inside) {
      this.what = what;
      this.taskId = taskId;
      this.thread = thread;
      this.inside = inside;
    }

    @Override
    public String toString() {
      return what + (taskId != null ? "(" + taskId + ")" : "") + "@" + thread
          + (inside != null ? " inside " + inside : "");
    }
  }

  /** The application: records every synthesis callback and restarts the SDK inside the armed one. */
  private static final class App implements NativeOrv.Listener {
    NativeOrv orv;
    String init;
    Path records;
    String held;  // the held text's task id
    Where where = Where.MAIN;
    int armAt = 1;  // the armed callback: the first of its kind, or the armAt-th
    int ofKind = 0;
    Meet meet = Meet.NONE;
    boolean initOnly = false;  // the restart is an init alone
    long sleepMs = 0;  // the armed callback sleeps this long instead of restarting
    boolean calling = false;  // the armed callback's restart has begun
    boolean done = false;
    int releaseAnswer = -1;
    long releaseMs = -1;
    int initAnswer = -1;
    String trouble = null;  // what the restart waited for in vain
    Thread callingThread = null;  // the thread whose release or init runs
    String call = null;  // which: "release" or "init"
    boolean released = false;  // a release has answered: nothing may come now
    Thread sleeper = null;  // the thread of the sleeping callback
    Stuck stuck = Stuck.SLEEP;
    // The lock all callbacks take (SLEEP_LOCKED, PASS_LOCKED), never held by the test's bookkeeping.
    final Object appLock = new Object();
    final java.util.concurrent.CountDownLatch passed = new java.util.concurrent.CountDownLatch(1);
    boolean passedInTime = false;  // PASS_LOCKED: the main thread passed its release before the wait ran out
    boolean cancelAfterSleep = false;  // the held text's event 2 came once the armed callback had returned
    volatile boolean nextInit = false;  // the next init was called: the callbacks of other threads are its own
    // The callbacks of the released init inside the listener now, by thread; two threads: beside each other.
    final java.util.Map<Thread, Integer> entered = new java.util.HashMap<>();
    int besides = 0;
    final List<Seen> seen = new ArrayList<>();
    final List<Seen> afterRelease = new ArrayList<>();

    /** Notes a callback; answers whether it is the armed one (of its kind of the held text). */
    private synchronized boolean note(String what, String taskId, Where kind) {
      String inside = Thread.currentThread() == callingThread ? call : null;
      Seen s = new Seen(what, taskId, Thread.currentThread().getName(), inside);
      seen.add(s);
      // The sleeping thread's end of the held text, once its callback returned: the last callback of
      // its init, after the release.
      final boolean endOfSleeper = sleeper != null && Thread.currentThread() == sleeper
          && s.what.equals("event " + EVENT_CANCEL) && held.equals(taskId) && count(held, EVENT_CANCEL) == 1;
      if (endOfSleeper) cancelAfterSleep = done;
      // After a release with a sleeping callback, the next init's callbacks come: only the
      // held text's and the sleeping thread's are late.
      if (released && inside == null && !endOfSleeper
          && (sleeper == null || Thread.currentThread() == sleeper || held.equals(taskId))) {
        afterRelease.add(s);
      }
      if (where != kind || calling || done || ++ofKind < armAt) return false;
      calling = true;
      return true;
    }

    private void armed() {
      if (sleepMs > 0) {
        sleepInside();
      } else {
        restart();
      }
    }

    @Override
    public void onTtsEvent(int event, byte[] taskId, int code) {
      String id = new String(taskId, StandardCharsets.UTF_8);
      callback(() -> note("event " + event, id, event == EVENT_START && id.equals(held) ? Where.IN_START : null));
    }

    @Override
    public void onTtsData(byte[] info, int infoLength, byte[] audio) {
      callback(() -> note(infoLength > 0 ? "info" : "audio", null, Where.IN_DATA));
    }

    @Override
    public void onTtsVolume(int volume) {
      callback(() -> note("volume", null, Where.IN_VOLUME));
    }

    /** One callback: noted (and the armed one run), under the listener's one lock when it takes one. */
    private void callback(java.util.function.BooleanSupplier noted) {
      final boolean counted = enter();
      try {
        if (stuck == Stuck.SLEEP) {
          if (noted.getAsBoolean()) armed();
        } else {
          synchronized (appLock) {
            if (noted.getAsBoolean()) armed();
          }
        }
      } finally {
        if (counted) leave();
      }
    }

    /** Counts a callback of the released init in; notes one that begins beside another on another thread. */
    private synchronized boolean enter() {
      final Thread current = Thread.currentThread();
      if (nextInit && current != sleeper) return false;
      entered.merge(current, 1, Integer::sum);
      if (entered.size() > 1) ++besides;
      return true;
    }

    private synchronized void leave() {
      entered.merge(Thread.currentThread(), -1, (a, b) -> a + b == 0 ? null : a + b);
    }

    /** The application's long work inside the armed callback, past the release's wait for its thread. */
    private void sleepInside() {
      synchronized (this) {
        sleeper = Thread.currentThread();
      }
      try {
        if (stuck == Stuck.PASS_LOCKED) {
          final boolean inTime = passed.await(PASS_WAIT_MS, java.util.concurrent.TimeUnit.MILLISECONDS);
          synchronized (this) {
            passedInTime = inTime;
          }
        } else {
          Thread.sleep(sleepMs);
        }
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      synchronized (this) {
        done = true;
      }
    }

    /** A release or an init made on this thread, noted as such for the callbacks that come inside it. */
    int during(String what, java.util.function.IntSupplier body) {
      synchronized (this) {
        callingThread = Thread.currentThread();
        call = what;
      }
      try {
        return body.getAsInt();
      } finally {
        synchronized (this) {
          callingThread = null;
          call = null;
        }
      }
    }

    /**
     * A release (once the service has the text's StartSynthesis, and once
     * the main release has ended the SDK when it goes first), then an init.
     */
    private void restart() {
      String missed = null;
      try {
        // Event 0 may come before the connection: the service then holds
        // the start the release ends, not the next text's.
        if (!waitUntil(() -> synthesisStarts(records, held) >= 1, WAIT_MS)) {
          missed = "the service never had the StartSynthesis";
        } else if (meet == Meet.MAIN_FIRST
            && !waitUntil(() -> orv.native_tts_set_param("no_such_param", "1") == NOT_INITIALISED, WAIT_MS)) {
          missed = "the main release never ended the SDK";
        }
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      synchronized (this) {
        trouble = missed;
      }
      if (!initOnly) {
        long at = System.nanoTime();
        int rc = during("release", orv::native_tts_release);
        long took = Check.elapsedMs(at);
        synchronized (this) {
          released = true;
          releaseAnswer = rc;
          releaseMs = took;
        }
      }
      int rc = during("init", () -> orv.native_tts_init(init, 3, false));
      synchronized (this) {
        initAnswer = rc;
        done = true;
      }
    }

    synchronized boolean calling() {
      return calling;
    }

    synchronized boolean done() {
      return done;
    }

    synchronized int count(String taskId, int event) {
      int n = 0;
      for (Seen s : seen) {
        if (s.what.equals("event " + event) && taskId.equals(s.taskId)) ++n;
      }
      return n;
    }

    int ends(String taskId) {
      return count(taskId, EVENT_END) + count(taskId, EVENT_CANCEL) + count(taskId, EVENT_ERROR);
    }

    /** The held text's event 2, as the listener saw it; null when it has not come. */
    synchronized Seen cancelOf(String taskId) {
      for (Seen s : seen) {
        if (s.what.equals("event " + EVENT_CANCEL) && taskId.equals(s.taskId)) return s;
      }
      return null;
    }

    @Override
    public synchronized String toString() {
      return seen.toString();
    }
  }

  /** The main thread's call, for a row where it ends the held text. */
  private static int mainCall(NativeOrv orv, String call, String held) {
    if (call.equals("release")) return orv.native_tts_release();
    return orv.native_tts_cancel(call.equals("cancel_all") ? "" : held);
  }

  private static void row(Path records, String call, Where where, Meet meet, boolean initOnly, String base)
      throws Exception {
    final String name = call + (where == Where.MAIN ? "" : "-" + where + "-" + meet) + (initOnly ? "-init" : "");
    // The stand-in's records are the whole run's: each row's path and ids are its own.
    final boolean heldWithAudio = where == Where.IN_DATA || where == Where.IN_VOLUME;
    // 40 chunks of 20 ms: a volume comes every 10000 samples.
    final String service = heldWithAudio ? "/cloud/hold/chunks=40/first=1/" : "/cloud/silent/first=1/";
    final String url = base + service + "jvm-tts-" + name;
    final String init = Check.initFor("orv-stalled-tts-" + name, url);
    final String held = "held-" + name;
    final String next = "next-" + name;
    App app = new App();
    NativeOrv orv = new NativeOrv(app);
    synchronized (app) {
      app.orv = orv;
      app.init = init;
      app.records = records;
      app.held = held;
      app.where = where;
      app.meet = meet;
      app.initOnly = initOnly;
    }
    equal(0, orv.native_tts_init(init, 3, false), "tts init");
    try {
      equal(0, orv.native_tts_play("1", held, "a text the service never ends"), "play");
      if (where == Where.MAIN) {
        isTrue(waitUntil(() -> synthesisStarts(records, held) >= 1 && app.count(held, EVENT_START) == 1, WAIT_MS),
            "the service has the StartSynthesis");
        final long before = System.nanoTime();
        equal(0, mainCall(orv, call, held), call);
        isTrue(Check.elapsedMs(before) < PROMPT_MS, call + " took " + Check.elapsedMs(before) + " ms");
        // The callback thread hands event 2 on right after the call.
        isTrue(waitUntil(() -> app.count(held, EVENT_CANCEL) == 1, PROMPT_MS), "event 2 at once; " + app);
        if (call.equals("release")) equal(0, orv.native_tts_init(init, 3, false), "tts init after the release");
      } else {
        // Main first: the main release ends the start the service holds, not
        // one that has not reached it.
        isTrue(waitUntil(() -> app.calling() && synthesisStarts(records, held) >= 1, WAIT_MS),
            name + ": the listener's call began and the service has the StartSynthesis; " + app);
        int mainRelease = -1;
        long mainMs = -1;
        if (meet != Meet.NONE) {
          if (meet == Meet.LISTENER_FIRST) {
            isTrue(waitUntil(() -> app.done() || orv.native_tts_set_param("no_such_param", "1") == NOT_INITIALISED,
                WAIT_MS), name + ": the listener's release began");
          }
          final long at = System.nanoTime();
          mainRelease = Check.within(name + ": the main release", WAIT_MS, orv::native_tts_release);
          mainMs = Check.elapsedMs(at);
          synchronized (app) {
            app.released = true;
          }
        }
        isTrue(waitUntil(app::done, WAIT_MS), name + ": the listener's calls returned; " + app);
        synchronized (app) {
          equal(null, app.trouble, name + ": inside the callback");
          System.out.println(name + ": listener's release " + app.releaseAnswer + " in " + app.releaseMs
              + " ms, its init " + app.initAnswer + (meet != Meet.NONE
                  ? ", main release " + mainRelease + " in " + mainMs + " ms" : ""));
          if (!initOnly) {
            isTrue(app.releaseMs < PROMPT_MS, name + ": the listener's release took " + app.releaseMs + " ms");
            // Main first, the listener's release finds the SDK released; listener
            // first, the main one may come before or after the listener's init.
            equal(meet == Meet.MAIN_FIRST ? NOT_INITIALISED : 0, app.releaseAnswer,
                name + ": the listener's release");
          }
          equal(0, app.initAnswer, name + ": the listener's init");
          if (meet != Meet.NONE) {
            isTrue(mainMs < PROMPT_MS, name + ": the main release took " + mainMs + " ms");
            isTrue(mainRelease == 0 || (meet == Meet.LISTENER_FIRST && mainRelease == NOT_INITIALISED),
                name + ": the main release answered " + mainRelease);
          }
        }
        // An init alone from the callback meets the main release: the event 2
        // that release handed the callback's thread comes inside that init.
        final String inside = initOnly ? "init" : "release";
        Seen cancel = app.cancelOf(held);
        isTrue(cancel != null && inside.equals(cancel.inside),
            name + ": event 2 inside the listener's " + inside + "; " + app);
        // Whichever release came last, the next init leaves the SDK initialised.
        equal(0, orv.native_tts_init(init, 3, false), name + ": the next init");
      }
      synchronized (app) {
        equal(new ArrayList<Seen>(), app.afterRelease, name + ": callbacks after a release answered");
        for (Seen s : app.seen) isTrue(s.thread.equals("tts_callback_thread"), name + ": " + s);
        app.released = false;
      }
      final long nextPlayed = System.nanoTime();
      equal(0, orv.native_tts_play("1", next, "the next text"), "play of the next text");
      isTrue(waitUntil(() -> app.count(next, EVENT_END) == 1, AT_ONCE_MS),
          "the next text spoken at once (" + Check.elapsedMs(nextPlayed) + " ms); " + app);
      equal(1, app.ends(held), "end events of the held text; " + app);
      equal(1, app.ends(next), "end events of the next text; " + app);
    } finally {
      orv.native_tts_release();
    }
  }

  /**
   * A callback that outlasts the release's wait for its thread (5 s): the
   * text's event 2 comes once, after that callback, on its thread, and
   * nothing after the release but it and the next init's callbacks, spoken
   * on a thread of their own (while the sleeping one still runs when the
   * listener takes no lock).
   */
  private static void outlastRow(Path records, Where where, Stuck stuck, int round, String base) throws Exception {
    final String name = "outlast-" + where + "-" + stuck + "-" + round;
    // 200 chunks of 20 ms, never completed: a text of 4 s the release ends.
    final String url = base + "/cloud/hold/chunks=200/first=1/jvm-tts-" + name;
    final String init = Check.initFor("orv-stalled-tts-" + name, url);
    final String held = "held-" + name;
    final String next = "next-" + name;
    App app = new App();
    NativeOrv orv = new NativeOrv(app);
    synchronized (app) {
      app.orv = orv;
      app.held = held;
      app.where = where;
      app.armAt = where == Where.IN_DATA ? 5 : 1;
      app.sleepMs = OUTLAST_SLEEP_MS + 800L * round;
      app.stuck = stuck;
    }
    equal(0, orv.native_tts_init(init, 3, false), "tts init");
    try {
      equal(0, orv.native_tts_play("1", held, "a text of a few seconds"), "play");
      isTrue(waitUntil(() -> app.calling() && synthesisStarts(records, held) >= 1, WAIT_MS),
          name + ": the callback sleeps and the service has the StartSynthesis; " + app);
      final long at = System.nanoTime();
      final int released = Check.within(name + ": the release", 2 * WAIT_MS,
          () -> app.during("release", orv::native_tts_release));
      final long releaseMs = Check.elapsedMs(at);
      synchronized (app) {
        app.released = true;
      }
      System.out.println(name + ": release " + released + " in " + releaseMs + " ms, the callback sleeping "
          + app.sleepMs + " ms");
      equal(0, released, name + ": the release");
      isTrue(releaseMs < OUTLAST_RELEASE_MS, name + ": the release took " + releaseMs + " ms");
      isTrue(!app.done(), name + ": the callback still sleeps");
      equal(null, app.cancelOf(held), name + ": event 2 while the stuck callback runs");
      app.passed.countDown();
      app.nextInit = true;
      equal(0, orv.native_tts_init(init, 3, false), name + ": the next init");
      equal(0, orv.native_tts_play("1", next, "the next text"), name + ": play of the next text");
      isTrue(waitUntil(() -> app.count(next, EVENT_END) == 1, WAIT_MS), name + ": the next text spoken; " + app);
      isTrue(waitUntil(app::done, WAIT_MS), name + ": the sleeping callback returned");
      final Thread sleeper;
      synchronized (app) {
        sleeper = app.sleeper;
      }
      sleeper.join(WAIT_MS);
      isTrue(!sleeper.isAlive(), name + ": the left thread ended after its callback");
      synchronized (app) {
        equal(new ArrayList<Seen>(), app.afterRelease, name + ": callbacks after the release answered");
        for (Seen s : app.seen) {
          if (next.equals(s.taskId)) isTrue(s.thread.equals("tts_callback_thread"), name + ": " + s);
        }
        Seen cancel = app.cancelOf(held);
        isTrue(cancel != null && cancel.inside == null && cancel.thread.equals("tts_callback_thread")
            && app.cancelAfterSleep, name + ": event 2 after the stuck callback, on its thread; " + app);
        equal(0, app.besides, name + ": callbacks of the released init beside each other; " + app);
        if (stuck == Stuck.PASS_LOCKED) {
          isTrue(app.passedInTime, name + ": the callback's wait for the main thread to pass its release ran out");
        }
      }
      equal(1, app.ends(held), name + ": end events of the held text; " + app);
      equal(1, app.count(held, EVENT_CANCEL), name + ": event 2 of the held text; " + app);
      equal(1, app.ends(next), name + ": end events of the next text; " + app);
    } finally {
      orv.native_tts_release();
    }
  }

  /** The listener of the rounds across the sides: restarts the dialog side inside each text's event 0. */
  private static final class CrossApp implements NativeOrv.Listener {
    NativeOrv orv;
    String init;
    String armed;  // the task id whose event 0 restarts the dialog side
    boolean calling = false;
    boolean done = false;
    final List<Seen> seen = new ArrayList<>();

    @Override
    public void onTtsEvent(int event, byte[] taskId, int code) {
      final String id = new String(taskId, StandardCharsets.UTF_8);
      boolean restart;
      synchronized (this) {
        seen.add(new Seen("event " + event, id, Thread.currentThread().getName(), null));
        restart = event == EVENT_START && id.equals(armed) && !calling;
        if (restart) calling = true;
      }
      if (!restart) return;
      orv.native_release();
      orv.native_init(init, 3, false);
      synchronized (this) {
        done = true;
      }
    }

    synchronized void arm(String taskId) {
      armed = taskId;
      calling = false;
      done = false;
    }

    synchronized boolean calling() {
      return calling;
    }

    synchronized boolean done() {
      return done;
    }

    /** The ends (1, 2, 5) of `taskId`, each on "tts_callback_thread" or named with its thread. */
    synchronized List<String> ends(String taskId) {
      List<String> ends = new ArrayList<>();
      for (Seen s : seen) {
        if (!taskId.equals(s.taskId)) continue;
        if (s.what.equals("event " + EVENT_END) || s.what.equals("event " + EVENT_CANCEL)
            || s.what.equals("event " + EVENT_ERROR)) {
          ends.add(s.thread.equals("tts_callback_thread") ? s.what : s.toString());
        }
      }
      return ends;
    }

    @Override
    public synchronized String toString() {
      return seen.toString();
    }
  }

  private static void crossSideRounds(String base, int rounds) throws Exception {
    final String init = Check.initFor("orv-cross-side-tts", base + "/cloud/silent/jvm-tts-cross-side");
    CrossApp app = new CrossApp();
    NativeOrv orv = new NativeOrv(app);
    synchronized (app) {
      app.orv = orv;
      app.init = init;
    }
    final List<String> begun = new ArrayList<>();
    final List<String> lost = new ArrayList<>();
    try {
      for (int round = 0; round < rounds && lost.size() < 3; ++round) {
        final String id = "cross-" + round;
        equal(0, orv.native_tts_init(init, 3, false), id + ": tts init");
        final int dialogInit = orv.native_init(init, 3, false);
        isTrue(dialogInit == 0 || dialogInit == 240012, id + ": dialog init answered " + dialogInit);
        app.arm(id);
        final AtomicBoolean restarting = new AtomicBoolean(true);
        Thread restarter = new Thread(() -> {
          while (restarting.get()) {
            orv.native_release();
            orv.native_init(init, 3, false);
          }
        }, "dialog restarter");
        restarter.start();
        try {
          equal(0, orv.native_tts_play("1", id, "a text the service never ends"), id + ": play");
          isTrue(waitUntil(app::calling, WAIT_MS), id + ": event 0 came; " + app);
          begun.add(id);
          final long at = System.nanoTime();
          final int released = Check.within(id + ": the main tts release", WAIT_MS, orv::native_tts_release);
          equal(0, released, id + ": the main tts release");
          isTrue(Check.elapsedMs(at) < AT_ONCE_MS, id + ": the main tts release took " + Check.elapsedMs(at) + " ms");
        } finally {
          restarting.set(false);
          restarter.join(WAIT_MS);
        }
        isTrue(!restarter.isAlive(), id + ": the restarter's calls returned");
        isTrue(waitUntil(app::done, WAIT_MS), id + ": the listener's calls returned; " + app);
        // Its end has come by now; a lost one is waited for a little, and counted.
        if (!waitUntil(() -> !app.ends(id).isEmpty(), PROMPT_MS)) lost.add(id);
      }
    } finally {
      orv.native_release();
      orv.native_tts_release();
    }
    System.out.println("across the sides: " + begun.size() + " texts began, " + lost.size() + " without an end "
        + lost);
    equal(new ArrayList<String>(), lost, "texts that began and got no end");
    for (String id : begun) equal(List.of("event " + EVENT_CANCEL), app.ends(id), id + ": its ends");
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final Path records = Paths.get(System.getenv("ORV_STANDIN_RECORDS"));
    final String base = Check.standinBase();

    // The rows at the release's real wait (5 s a round) run as tests of their own: the listener
    // taking no lock, and all its callbacks taking one.
    final String rows = System.getenv("ORV_JVM_STALLED_SYNTHESIS_ROWS");
    if ("outlast".equals(rows) || "outlast_locked".equals(rows)) {
      final Stuck sleep = "outlast".equals(rows) ? Stuck.SLEEP : Stuck.SLEEP_LOCKED;
      final Object[][] outlast = {
          {Where.IN_START, sleep, 3}, {Where.IN_DATA, sleep, 3}, {Where.IN_START, Stuck.PASS_LOCKED, 1},
      };
      for (Object[] cell : outlast) {
        final Where where = (Where) cell[0];
        final Stuck stuck = (Stuck) cell[1];
        if (stuck == Stuck.PASS_LOCKED && sleep == Stuck.SLEEP) continue;
        for (int round = 0; round < (Integer) cell[2]; ++round) {
          final int r = round;
          Check.run("a callback (" + where + ", " + stuck + ") that outlasts the release's wait for its thread:"
              + " event 2 once, after it on its thread, and a new init speaks (round " + round + ")",
              () -> outlastRow(records, where, stuck, r, base));
        }
      }
      Check.finish();
      return;
    }
    for (final String call : new String[] {"cancel_all", "cancel_id", "release"}) {
      Check.run("a synthesis " + call + " ends a start the silent service holds, and the next text is spoken",
          () -> row(records, call, Where.MAIN, Meet.NONE, false, base));
    }
    final Object[][] table = {
        {Where.IN_START, Meet.NONE, false}, {Where.IN_DATA, Meet.NONE, false}, {Where.IN_VOLUME, Meet.NONE, false},
        {Where.IN_START, Meet.MAIN_FIRST, false}, {Where.IN_START, Meet.LISTENER_FIRST, false},
        {Where.IN_START, Meet.MAIN_FIRST, true},
    };
    for (Object[] cell : table) {
      final Where where = (Where) cell[0];
      final Meet meet = (Meet) cell[1];
      final boolean initOnly = (Boolean) cell[2];
      Check.run(initOnly
          ? "an init from inside " + where + " that meets the main thread's release delivers the held text's end"
              + " inside the init"
          : "a release and an init from inside " + where + " end the held text inside the release"
              + (meet == Meet.NONE ? "" : ", meeting the main thread's release, " + meet),
          () -> row(records, "release", where, meet, initOnly, base));
    }
    final String roundsEnv = System.getenv("ORV_JVM_CROSS_SIDE_ROUNDS");
    final int rounds = roundsEnv != null ? Integer.parseInt(roundsEnv) : 100;
    Check.run("a synthesis release meeting a restart of the dialog side from inside event 0, while another thread"
        + " restarts the dialog side: each text that began gets one end (" + rounds + " rounds)",
        () -> crossSideRounds(base, rounds));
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
}
