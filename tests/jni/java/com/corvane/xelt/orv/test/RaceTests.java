package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import com.corvane.xelt.orv.demo.Demo;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * liborv.so as an application tears it down: init and release of one side on
 * two threads at once. Whichever comes first, "initialised" and "its callback
 * threads run" agree afterwards, and a following dialog's callbacks reach
 * Java. ORV_JVM_RACE_ROUNDS sets the number of rounds (default 200).
 */
public final class RaceTests {
  private static final int WAIT_MS = 5000;
  private static final int NOT_INITIALISED = 240011;

  private RaceTests() {}

  /** Counts the callbacks that reach Java; answers audio with silence. */
  static final class Counter implements NativeOrv.Listener {
    final AtomicInteger needAudio = new AtomicInteger();
    final AtomicInteger events = new AtomicInteger();

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      events.incrementAndGet();
    }

    @Override
    public int onNeedAudio(byte[] buffer, int length) {
      needAudio.incrementAndGet();
      return length;
    }
  }

  /** Runs {@code a} and {@code b} on two threads released at the same moment. */
  private static void atOnce(Runnable a, Runnable b) throws Exception {
    CyclicBarrier barrier = new CyclicBarrier(2);
    Thread[] threads = new Thread[2];
    Runnable[] work = {a, b};
    for (int i = 0; i < 2; i++) {
      final Runnable body = work[i];
      threads[i] = new Thread(() -> {
        try {
          barrier.await(WAIT_MS, TimeUnit.MILLISECONDS);
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
        body.run();
      });
      threads[i].start();
    }
    for (Thread thread : threads) {
      thread.join(60000);
      isTrue(!thread.isAlive(), "a racing call came back");
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    String rounds = System.getenv("ORV_JVM_RACE_ROUNDS");
    final int count = rounds == null || rounds.isEmpty() ? 200 : Integer.parseInt(rounds);
    // A workspace for the real engines; nothing listens at the URL.
    Path workspace = Files.createTempDirectory("orv-race");
    final String url = "ws://127.0.0.1:9/cloud";
    Demo.writeWorkspace(workspace, url);
    final String init = Demo.initParams(workspace, url);

    Check.run("init and release raced from two threads: initialised and its threads agree", () -> {
      Counter counter = new Counter();
      NativeOrv orv = new NativeOrv(counter);
      int initialisedRounds = 0;
      for (int round = 0; round < count; round++) {
        final String where = "round " + round + ": ";
        int before = orv.native_init(init, 3, false);
        isTrue(before == 0 || before == 240012, where + "init before the race answered " + before);
        atOnce(() -> orv.native_init(init, 3, false), () -> orv.native_release());
        final int needAudio = counter.needAudio.get();
        int start = orv.native_start_dialog(1, null);
        if (start == NOT_INITIALISED) {
          isTrue(waitUntil(() -> Check.callbackThreads() == 0, WAIT_MS),
              where + "not initialised, yet callback threads run: " + Check.threadNames());
          continue;
        }
        initialisedRounds++;
        equal(0, start, where + "dialog start");
        // A callback thread the raced release has joined can stay listed
        // under /proc for a moment.
        final boolean three = waitUntil(() -> Check.callbackThreads() == 3 + Check.SDK_AUDIO_THREADS, WAIT_MS);
        isTrue(three, where + "initialised: the dialog side's three threads and the SDK's audio thread"
            + (three ? "" : ", not " + Check.threadNames()));
        isTrue(waitUntil(() -> counter.needAudio.get() > needAudio, WAIT_MS), where + "the dialog asks Java for audio");
        orv.native_cancel_dialog(true);
      }
      orv.native_release();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, WAIT_MS), "no thread after the last release");
      System.out.println(count + " rounds, initialised after " + initialisedRounds);
    });

    Check.finish();
  }
}
