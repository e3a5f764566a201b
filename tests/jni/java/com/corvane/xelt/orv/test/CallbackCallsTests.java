package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * liborv.so with the real engines against the stand-in (ORV_STANDIN_URL),
 * vad mode 0: the JVM rows of the table of callbacks by calls, one per
 * callback kind. From inside onNeedAudio (after 40 frames and the first
 * partial result), onEvent (the first partial result) and onAudioState
 * (the microphone opening, inside the start) the application makes, one
 * dialog each, a stop, a cancel, a start and a release (and from the pause
 * of the application's own stop, a start). Each call answers
 * within 1 s with the answer docs/reference.md gives for that callback, the
 * application sees the audio states open, pause (and close after a release,
 * before it returns; no callback at all after it), and a stopped dialog
 * ends with exactly one finishing event, its result, while a cancelled or
 * released one, or one whose stop found nothing to stop yet, ends with none.
 * The callbacks run on the binding's threads ("audio_callback_thread",
 * "event_callback_thread").
 *
 * <p>Two releases that meet: a table of the callbacks above (with the
 * voice start's onEvent) by which release comes first, in which the
 * listener releases and initialises again (as an application restarts the
 * SDK) while the main thread releases too. Main first: the listener calls
 * its release once the SDK answers 240011 (the main release holds the
 * side then and waits for the callback threads); listener first: the main
 * thread calls its release once the listener's has ended the SDK. Both
 * releases answer 0 within 1 s and the listener's init 0; the listener
 * has seen the audio states open, pause and close when that init begins;
 * once the main release has answered nothing reaches the listener (until
 * the next dialog) but what the listener's release delivers inside it on
 * its own thread; the released dialog ends with no event, and the next
 * init and dialog work.
 */
public final class CallbackCallsTests {
  private static final int EVENT_VAD_START = 0;
  private static final int EVENT_ASR_PARTIAL_RESULT = 8;
  private static final int EVENT_DIALOG_RESULT = 13;
  private static final int EVENT_DIALOG_EX = 20;
  private static final int STATE_OPEN = 0;
  private static final int STATE_PAUSE = 1;
  private static final int STATE_CLOSE = 2;
  private static final int NO_DIALOG = 240007;
  private static final int NOT_INITIALISED = 240011;
  private static final int ALREADY_INITIALISED = 240012;
  private static final int ILLEGAL_STATE = 240013;
  private static final int STOP_REFUSED = 240014;
  private static final int FRAMES_BEFORE_CALL = 40;
  private static final long CALL_LIMIT_MS = 1000;
  private static final long WAIT_MS = 8000;

  private CallbackCallsTests() {}

  enum Kind { NEED_AUDIO, EVENT, OPEN, PAUSE, VOICE_START }

  // RESTART: a release, then an init (the meeting releases' table).
  enum Call { STOP, CANCEL, START, RELEASE, RESTART }

  /** The application: records every callback, and makes the armed call inside the armed callback. */
  private static final class App implements NativeOrv.Listener {
    NativeOrv orv;
    String init;
    Kind kind;
    Call call; // null: nothing armed
    boolean mainFirst = false;  // RESTART: the release waits for the main thread's
    int frames = 0;
    boolean partial = false;
    boolean calling = false;  // the armed call has begun
    boolean done = false;
    int answer = -1;
    long tookMs = -1;
    int initAnswer = -1;  // RESTART's init
    List<Integer> statesAtInit = null;
    boolean released = false;
    Thread releasing = null;  // RESTART: the thread whose release runs
    final List<String> afterRelease = new ArrayList<>();
    final List<Integer> events = new ArrayList<>();
    final List<Integer> finishing = new ArrayList<>();
    final List<Integer> states = new ArrayList<>();
    final List<String> threads = new ArrayList<>();

    synchronized void arm(Kind k, Call c) {
      kind = k;
      call = c;
      calling = false;
      done = false;
      answer = -1;
      tookMs = -1;
      frames = 0;
      partial = false;
      events.clear();
      finishing.clear();
      states.clear();
    }

    private synchronized boolean due(Kind k) {
      if (call == null || kind != k) return false;
      if (k == Kind.NEED_AUDIO && (frames < FRAMES_BEFORE_CALL || !partial)) return false;
      calling = true;
      return true;
    }

    private void callHere() {
      Call c;
      synchronized (this) {
        c = call;
        call = null;
      }
      if (c == Call.RESTART) {
        restart();
        return;
      }
      long at = System.nanoTime();
      int rc;
      switch (c) {
        case STOP: rc = orv.native_cancel_dialog(false); break;
        case CANCEL: rc = orv.native_cancel_dialog(true); break;
        case START: rc = orv.native_start_dialog(0, null); break;
        default: rc = orv.native_release(); break;
      }
      long took = (System.nanoTime() - at) / 1000000;
      synchronized (this) {
        answer = rc;
        tookMs = took;
        done = true;
        if (c == Call.RELEASE) released = true;
      }
    }

    /** A release (once the main one holds the side, when it goes first), then an init. */
    private void restart() {
      if (mainFirst) {
        try {
          isTrue(waitUntil(() -> orv.native_resume_dialog() == NOT_INITIALISED, WAIT_MS), "the main release began");
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
      synchronized (this) {
        releasing = Thread.currentThread();
      }
      long at = System.nanoTime();
      int rc = orv.native_release();
      long took = Check.elapsedMs(at);
      synchronized (this) {
        releasing = null;
        answer = rc;
        tookMs = took;
        statesAtInit = new ArrayList<>(states);
      }
      rc = orv.native_init(init, 3, false);
      synchronized (this) {
        initAnswer = rc;
        done = true;
      }
    }

    /** Notes a callback; one after the release is late unless a restart's release delivers it. */
    private synchronized void note(String what) {
      threads.add(what + "@" + Thread.currentThread().getName());
      if (released && Thread.currentThread() != releasing) afterRelease.add(what);
    }

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      note("event " + event);
      boolean call;
      synchronized (this) {
        events.add(event);
        if (finish) finishing.add(event);
        boolean first = event == EVENT_ASR_PARTIAL_RESULT && !partial;
        if (event == EVENT_ASR_PARTIAL_RESULT) partial = true;
        call = (first && due(Kind.EVENT)) || (event == EVENT_VAD_START && due(Kind.VOICE_START));
      }
      if (call) callHere();
    }

    @Override
    public int onNeedAudio(byte[] buffer, int length) {
      note("need audio");
      boolean call;
      synchronized (this) {
        frames++;
        call = due(Kind.NEED_AUDIO);
      }
      if (call) {
        callHere();
        return 0; // the source ran out
      }
      System.arraycopy(Recorder.pattern(length), 0, buffer, 0, length);
      return length;
    }

    @Override
    public void onAudioState(int state) {
      note("state " + state);
      boolean call;
      synchronized (this) {
        states.add(state);
        call = (state == STATE_OPEN && due(Kind.OPEN)) || (state == STATE_PAUSE && due(Kind.PAUSE));
      }
      if (call) callHere();
    }

    synchronized boolean calling() {
      return calling;
    }

    synchronized boolean done() {
      return done;
    }

    synchronized int frames() {
      return frames;
    }

    synchronized boolean partial() {
      return partial;
    }

    synchronized boolean has(int event) {
      return events.contains(event);
    }

    synchronized int finishes() {
      return finishing.size();
    }

    /** A partial result after the first dialog result: the next dialog runs. */
    synchronized boolean partialAfterResult() {
      int result = events.indexOf(EVENT_DIALOG_RESULT);
      return result >= 0 && events.subList(result, events.size()).contains(EVENT_ASR_PARTIAL_RESULT);
    }

    synchronized List<Integer> states() {
      return new ArrayList<>(states);
    }

    synchronized String seen() {
      return "events " + events + " finishing " + finishing + " states " + states;
    }
  }

  /** The dialog has had its audio and its first partial result. */
  private static void running(App app, String what) throws Exception {
    isTrue(waitUntil(() -> app.frames() >= FRAMES_BEFORE_CALL && app.partial(), WAIT_MS), what + ": running");
  }

  /** The main thread's stop ends the dialog with exactly one finishing event, its result. */
  private static void stopEndsIt(App app, String what) throws Exception {
    int rc = Check.within(what + ": the main stop", WAIT_MS, () -> app.orv.native_cancel_dialog(false));
    equal(0, rc, what + ": the main stop");
    endsWithItsResult(app, what);
  }

  private static void endsWithItsResult(App app, String what) throws Exception {
    isTrue(waitUntil(() -> app.has(EVENT_DIALOG_EX), WAIT_MS), what + ": EVENT_DIALOG_EX; " + app.seen());
    synchronized (app) {
      equal(Arrays.asList(EVENT_DIALOG_RESULT), app.finishing, what + ": the finishing events; " + app.seen());
    }
  }

  private static void endsWithoutEvent(App app, String what) throws Exception {
    Thread.sleep(500); // a result the service had sent would have come by now
    synchronized (app) {
      equal(0, app.finishing.size(), what + ": no finishing event; " + app.seen());
    }
  }

  private static void states(App app, String what, Integer... expected) throws Exception {
    List<Integer> want = Arrays.asList(expected);
    waitUntil(() -> app.states().size() >= want.size(), WAIT_MS);
    equal(want, app.states(), what + ": the audio states; " + app.seen());
  }

  private static void row(Kind kind, String init) throws Exception {
    App app = new App();
    NativeOrv orv = new NativeOrv(app);
    app.orv = orv;
    equal(0, orv.native_init(init, 3, false), "init");
    try {
      for (Call call : new Call[] {Call.STOP, Call.CANCEL, Call.START, Call.RELEASE}) {
        String what = kind + " " + call;
        app.arm(kind, call);
        int started = Check.within(what + ": the start", WAIT_MS, () -> orv.native_start_dialog(0, null));
        isTrue(waitUntil(app::done, WAIT_MS), what + ": the call returned; " + app.seen());
        int answer;
        long took;
        synchronized (app) {
          answer = app.answer;
          took = app.tookMs;
        }
        System.out.println(what + ": start " + started + ", answer " + answer + " in " + took + " ms");
        isTrue(took < CALL_LIMIT_MS, what + ": the call took " + took + " ms");
        boolean open = kind == Kind.OPEN;
        switch (call) {
          case STOP:
            equal(0, started, what + ": the start");
            if (open) {
              // Before the voice start: nothing to stop yet, the dialog ends as after a cancel.
              equal(STOP_REFUSED, answer, what);
              endsWithoutEvent(app, what);
            } else {
              equal(0, answer, what);
              endsWithItsResult(app, what);
            }
            states(app, what, STATE_OPEN, STATE_PAUSE);
            break;
          case CANCEL:
            equal(open ? ILLEGAL_STATE : 0, started, what + ": the start");
            equal(0, answer, what);
            endsWithoutEvent(app, what);
            states(app, what, STATE_OPEN, STATE_PAUSE);
            break;
          case START:
            equal(0, started, what + ": the start");
            equal(NO_DIALOG, answer, what + ": one dialog at a time");
            running(app, what);
            stopEndsIt(app, what);
            states(app, what, STATE_OPEN, STATE_PAUSE);
            break;
          default:
            equal(open ? ILLEGAL_STATE : 0, started, what + ": the start");
            equal(0, answer, what);
            synchronized (app) {
              // The close came before the release returned: it was seen then.
              equal(Arrays.asList(STATE_OPEN, STATE_PAUSE, STATE_CLOSE), app.states, what + ": the audio states");
              equal(0, app.finishing.size(), what + ": no finishing event; " + app.seen());
            }
            Thread.sleep(500);
            synchronized (app) {
              equal(new ArrayList<String>(), app.afterRelease, what + ": callbacks after the release returned");
              for (String seen : app.threads) {
                boolean audio = !seen.startsWith("event");
                isTrue(seen.endsWith(audio ? "@audio_callback_thread" : "@event_callback_thread"), what + ": " + seen);
              }
            }
            break;
        }
      }
      // Initialised again, the next dialog runs as ever.
      synchronized (app) {
        app.released = false;
      }
      equal(0, orv.native_init(init, 3, false), "init after the release");
      if (kind == Kind.OPEN) {
        // From the pause of the application's own stop: the start runs once
        // that stop has ended the dialog.
        String what = "PAUSE START";
        app.arm(Kind.PAUSE, Call.START);
        equal(0, orv.native_start_dialog(0, null), what + ": the start");
        running(app, what);
        int stopped = Check.within(what + ": the main stop", WAIT_MS, () -> orv.native_cancel_dialog(false));
        isTrue(waitUntil(app::done, WAIT_MS), what + ": the call returned; " + app.seen());
        synchronized (app) {
          System.out.println(what + ": stop " + stopped + ", answer " + app.answer + " in " + app.tookMs + " ms");
          isTrue(app.tookMs < CALL_LIMIT_MS, what + ": the call took " + app.tookMs + " ms");
          equal(0, app.answer, what);
        }
        equal(0, stopped, what + ": the main stop");
        // The next dialog runs: its events follow the first one's result
        // (that dialog's EVENT_DIALOG_EX may come later).
        isTrue(waitUntil(() -> app.partialAfterResult(), WAIT_MS), what + ": the next dialog runs; " + app.seen());
        equal(0, Check.within(what + ": the next stop", WAIT_MS, () -> orv.native_cancel_dialog(false)),
            what + ": the next stop");
        isTrue(waitUntil(() -> app.finishes() == 2, WAIT_MS), what + ": both dialogs ended; " + app.seen());
        synchronized (app) {
          equal(Arrays.asList(EVENT_DIALOG_RESULT, EVENT_DIALOG_RESULT), app.finishing,
              what + ": the finishing events; " + app.seen());
        }
        states(app, what, STATE_OPEN, STATE_PAUSE, STATE_OPEN, STATE_PAUSE);
        return;
      }
      app.arm(kind, null);
      equal(0, orv.native_start_dialog(0, null), "the next start");
      running(app, "the next dialog");
      stopEndsIt(app, "the next dialog");
      states(app, "the next dialog", STATE_OPEN, STATE_PAUSE);
    } finally {
      orv.native_release();
    }
  }

  /** The listener's restart from inside {@code kind}'s callback meets the main thread's release. */
  private static void meetRow(Kind kind, boolean mainFirst, String init) throws Exception {
    final String what = kind + (mainFirst ? ", main release first" : ", listener's release first");
    App app = new App();
    NativeOrv orv = new NativeOrv(app);
    app.orv = orv;
    app.init = init;
    equal(0, orv.native_init(init, 3, false), "init");
    try {
      app.arm(kind, Call.RESTART);
      synchronized (app) {
        app.mainFirst = mainFirst;
      }
      // The start returns once the dialog runs; the open comes inside it.
      Thread starter = new Thread(() -> orv.native_start_dialog(0, null), "starter");
      starter.setDaemon(true);
      starter.start();
      isTrue(waitUntil(app::calling, WAIT_MS), what + ": the listener's call began; " + app.seen());
      if (!mainFirst) {
        isTrue(waitUntil(() -> app.done() || orv.native_resume_dialog() == NOT_INITIALISED, WAIT_MS),
            what + ": the listener's release began");
      }
      long at = System.nanoTime();
      int mainRelease = Check.within(what + ": the main release", WAIT_MS, orv::native_release);
      long mainMs = Check.elapsedMs(at);
      synchronized (app) {
        app.released = true;
      }
      isTrue(waitUntil(app::done, WAIT_MS), what + ": the listener's calls returned; " + app.seen());
      starter.join(WAIT_MS);
      isTrue(!starter.isAlive(), what + ": the start returned");
      synchronized (app) {
        System.out.println(what + ": main release " + mainRelease + " in " + mainMs + " ms, listener's release "
            + app.answer + " in " + app.tookMs + " ms, its init " + app.initAnswer);
        equal(0, mainRelease, what + ": the main release");
        isTrue(mainMs < CALL_LIMIT_MS, what + ": the main release took " + mainMs + " ms");
        equal(0, app.answer, what + ": the listener's release");
        isTrue(app.tookMs < CALL_LIMIT_MS, what + ": the listener's release took " + app.tookMs + " ms");
        equal(0, app.initAnswer, what + ": the listener's init");
        equal(Arrays.asList(STATE_OPEN, STATE_PAUSE, STATE_CLOSE), app.statesAtInit,
            what + ": the audio states before the listener's init; " + app.seen());
      }
      // Whichever release came last, the next init leaves the SDK initialised.
      int again = orv.native_init(init, 3, false);
      isTrue(again == 0 || again == ALREADY_INITIALISED, what + ": the next init answered " + again);
      synchronized (app) {
        equal(new ArrayList<String>(), app.afterRelease, what + ": callbacks after the main release answered");
        equal(0, app.finishing.size(), what + ": the released dialog ended with no event; " + app.seen());
        app.released = false;
      }
      app.arm(kind, null);
      equal(0, Check.within(what + ": the next start", WAIT_MS, () -> orv.native_start_dialog(0, null)),
          what + ": the next start");
      running(app, what + ": the next dialog");
      stopEndsIt(app, what + ": the next dialog");
    } finally {
      orv.native_release();
    }
  }

  /**
   * Rounds of a cancel or a release from inside onAudioState(0), in vad
   * mode {@code vad}: in every round the start answers 240013 and the
   * dialog sends nothing (in vad modes 1 and 2 nothing of the start waits
   * once the audio has opened, so it meets the listener's call at once).
   */
  private static void openRounds(int vad, Call call, String init) throws Exception {
    final String what = "vad " + vad + " " + call + " from onAudioState(0)";
    String env = System.getenv("ORV_JVM_OPEN_ROUNDS");
    int rounds = env != null ? Integer.parseInt(env) : call == Call.CANCEL ? 300 : 100;
    App app = new App();
    NativeOrv orv = new NativeOrv(app);
    app.orv = orv;
    equal(0, orv.native_init(init, 3, false), "init");
    try {
      int wrong = 0;
      String first = null;
      for (int round = 0; round < rounds; round++) {
        app.arm(Kind.OPEN, call);
        int started = Check.within(what + ": the start", WAIT_MS, () -> orv.native_start_dialog(vad, null));
        isTrue(waitUntil(app::done, WAIT_MS), what + ": round " + round + ": the call returned; " + app.seen());
        int answer;
        synchronized (app) {
          answer = app.answer;
          app.released = false;
        }
        if (started != ILLEGAL_STATE || answer != 0) {
          wrong++;
          if (first == null) first = "round " + round + ": start " + started + ", call " + answer;
        }
        if (call == Call.RELEASE) equal(0, orv.native_init(init, 3, false), what + ": init, round " + round);
      }
      System.out.println(what + ": " + rounds + " rounds, " + wrong + " answered otherwise");
      equal(0, wrong, what + ": rounds in which the start did not answer 240013 (or the call 0); " + first);
      synchronized (app) {
        equal(0, app.finishing.size(), what + ": no finishing event; " + app.seen());
      }
    } finally {
      orv.native_release();
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String url = Check.standinBase() + "/cloud";
    final String init = Check.initFor("orv-callback-calls", url);
    Check.run("calls from inside onNeedAudio answer within their bounds", () -> row(Kind.NEED_AUDIO, init));
    Check.run("calls from inside onEvent answer within their bounds", () -> row(Kind.EVENT, init));
    Check.run("calls from inside onAudioState answer within their bounds", () -> row(Kind.OPEN, init));
    for (int vad : new int[] {0, 1, 2}) {
      for (Call call : new Call[] {Call.CANCEL, Call.RELEASE}) {
        Check.run("the start answers 240013 after a " + call + " from onAudioState(0) in vad mode " + vad,
            () -> openRounds(vad, call, init));
      }
    }
    for (Kind kind : new Kind[] {Kind.NEED_AUDIO, Kind.OPEN, Kind.VOICE_START, Kind.EVENT}) {
      for (boolean mainFirst : new boolean[] {true, false}) {
        Check.run("a restart from inside " + kind + " meets the main thread's release"
            + (mainFirst ? ", main first" : ", listener first"), () -> meetRow(kind, mainFirst, init));
      }
    }
    Check.finish();
  }
}
