package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.utf8;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * Release, and init again, from inside the SDK's own callbacks, as an
 * application does when it restarts the SDK on an error event: afterwards each
 * queue has one thread, a following dialog's events arrive in order, and the
 * last release leaves nothing behind. Over the probe library.
 */
public final class ReentryTests {
  private static final String INIT = "{\"workspace\":\"/tmp\",\"device_id\":\"d\"}";
  private static final int WAIT_MS = 5000;
  private static final int THREAD_WAIT_MS = 2000;
  private static final int EVENTS = 1000;

  private ReentryTests() {}

  /** Runs a hook once, from inside the first dialog or synthesis event; records the later ones' codes. */
  static final class Restarter implements NativeOrv.Listener {
    final NativeOrv orv = new NativeOrv(this);
    final List<Integer> codes = new ArrayList<>();
    final List<Integer> ttsCodes = new ArrayList<>();
    final CountDownLatch hookDone = new CountDownLatch(1);
    volatile Runnable hook = null;

    private boolean runHook() {
      Runnable once = hook;
      if (once == null) return false;
      hook = null;
      once.run();
      hookDone.countDown();
      return true;
    }

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      if (runHook()) return;
      synchronized (this) {
        codes.add(code);
      }
    }

    @Override
    public void onTtsEvent(int event, byte[] taskId, int code) {
      if (runHook()) return;
      synchronized (this) {
        ttsCodes.add(code);
      }
    }

    synchronized int count(List<Integer> list) {
      return list.size();
    }

    /** The index of the first code out of order (0, 1, 2, ...), or -1. */
    synchronized int firstOutOfOrder(List<Integer> list) {
      for (int i = 0; i < list.size(); i++) {
        if (list.get(i) != i) return i;
      }
      return -1;
    }
  }

  /**
   * Waits until the callback threads are as {@code settled} says (they start
   * and end in milliseconds). A thread that does not end holds up every
   * later case too: the run then ends at once.
   */
  private static void threadsSettle(BooleanSupplier settled, String what) throws InterruptedException {
    if (!waitUntil(settled, THREAD_WAIT_MS)) Check.abort(what + ": " + Check.threadNames());
  }

  private static void awaitHook(Restarter app) throws InterruptedException {
    isTrue(app.hookDone.await(WAIT_MS, TimeUnit.MILLISECONDS), "the hook ran inside the callback");
  }

  /** Each of the dialog side's three threads runs once; the thread the release was made on has ended. */
  private static void oneThreadPerDialogQueue() throws InterruptedException {
    threadsSettle(() -> Check.threads("event_callback") == 1, "one event thread");
    equal(1, Check.threads("audio_callback"), "one audio thread");
    equal(1, Check.threads("vpr_callback_th"), "one voiceprint thread");
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final long refsAfterLoad = Probe.globalRefs();
    final long messagesAfterLoad = Probe.liveMessages();

    Check.run("release and init from inside the event callback: one thread per queue, events in order", () -> {
      Restarter app = new Restarter();
      equal(0, app.orv.native_init(INIT, 2, false), "init");
      final int[] answers = new int[2];
      app.hook = () -> {
        answers[0] = app.orv.native_release();
        answers[1] = app.orv.native_init(INIT, 2, false);
      };
      Probe.fireEvent(9, null, utf8("restart"), false, -1);
      awaitHook(app);
      equal(0, answers[0], "release inside the callback");
      equal(0, answers[1], "init inside the callback");
      oneThreadPerDialogQueue();
      Probe.fireEvents(EVENTS, 9);
      isTrue(waitUntil(() -> app.count(app.codes) == EVENTS, WAIT_MS), "events delivered: " + app.count(app.codes));
      equal(-1, app.firstOutOfOrder(app.codes), "first event out of order");
      equal(1, Check.threads("event_callback"), "still one event thread");
      app.orv.native_release();
      threadsSettle(() -> Check.callbackThreads() == 0, "no thread after the last release");
    });

    Check.run("a release from inside the event callback as the last call ends every thread", () -> {
      Restarter app = new Restarter();
      equal(0, app.orv.native_init(INIT, 2, false), "init");
      final long start = System.nanoTime();
      app.hook = () -> app.orv.native_release();
      Probe.fireEvent(0, null, null, false, -1);
      awaitHook(app);
      threadsSettle(() -> Check.callbackThreads() == 0, "no thread after the release");
      long tookMs = (System.nanoTime() - start) / 1_000_000L;
      isTrue(tookMs < 2000, "the release did not wait for its own thread: " + tookMs + " ms");
      equal(0, Probe.logCount("call Join in self"), "no join on the thread itself");
      isTrue(waitUntil(() -> Probe.globalRefs() == refsAfterLoad, WAIT_MS), "global references " + Probe.globalRefs());
    });

    Check.run("release and init from inside the synthesis callback: one thread, events in order", () -> {
      Restarter app = new Restarter();
      equal(0, app.orv.native_tts_init(INIT, 2, false), "synthesis init");
      final int[] answers = new int[2];
      app.hook = () -> {
        answers[0] = app.orv.native_tts_release();
        answers[1] = app.orv.native_tts_init(INIT, 2, false);
      };
      Probe.ttsEvent(0, utf8("restart"), -1);
      awaitHook(app);
      equal(0, answers[0], "synthesis release inside the callback");
      equal(0, answers[1], "synthesis init inside the callback");
      threadsSettle(() -> Check.threads("tts_callback_th") == 1, "one synthesis thread");
      for (int i = 0; i < 200; i++) Probe.ttsEvent(0, utf8("task"), i);
      isTrue(waitUntil(() -> app.count(app.ttsCodes) == 200, WAIT_MS), "events " + app.count(app.ttsCodes));
      equal(-1, app.firstOutOfOrder(app.ttsCodes), "first synthesis event out of order");
      equal(1, Check.threads("tts_callback_th"), "still one synthesis thread");
      app.orv.native_tts_release();
      threadsSettle(() -> Check.callbackThreads() == 0, "no thread after the last release");
    });

    Check.run("an init that finds the SDK initialised, or outlives its wait, keeps its callback threads", () -> {
      // 240012: the dialog side is initialised already (an earlier init
      // outlived its wait; a second synthesis init answers 0 instead);
      // 240088: the init may still run after the caller gave up. Rows: the
      // code, then the callback threads of the dialog side and the synthesis side.
      int[][] table = {{240012, 3, 0}, {240088, 3, 1}, {240003, 0, 0}};
      for (int[] row : table) {
        NativeOrv orv = new NativeOrv();
        Probe.setCode("orv_initialize", row[0]);
        Probe.setCode("orv_tts_initialize", row[0]);
        equal(row[0], orv.native_init(INIT, 2, false), "init");
        equal(row[0], orv.native_tts_init(INIT, 2, false), "synthesis init");
        Probe.resetCodes();
        threadsSettle(() -> Check.callbackThreads() == row[1] + row[2], "after an init answering " + row[0]);
        orv.native_release();
        orv.native_tts_release();
        threadsSettle(() -> Check.callbackThreads() == 0, "no thread after the release");
      }
    });

    Check.run("nothing is left after the last release", () -> {
      // What a release left queued goes with the next init's drain.
      NativeOrv last = new NativeOrv();
      equal(0, last.native_init(INIT, 2, false), "init");
      equal(0, last.native_tts_init(INIT, 2, false), "synthesis init");
      last.native_release();
      last.native_tts_release();
      threadsSettle(() -> Check.callbackThreads() == 0, "no thread after the release");
      isTrue(waitUntil(() -> Probe.liveMessages() == messagesAfterLoad, WAIT_MS),
          "live messages " + Probe.liveMessages() + " after load " + messagesAfterLoad);
      equal(refsAfterLoad, Probe.globalRefs(), "global references");
    });

    Check.finish();
  }
}
