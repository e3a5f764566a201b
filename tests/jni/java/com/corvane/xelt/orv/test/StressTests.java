package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.util.Random;

/**
 * Random init, start, cancel, stop and release cycles of both sides while the
 * engine keeps calling back (dialog events, need audio, levels, synthesis
 * events, audio and volume). Afterwards the process must be back where it was:
 * the same threads, no live message, no extra global reference.
 *
 * <p>ORV_JVM_STRESS_CYCLES sets the number of operations (default 300),
 * ORV_JVM_STRESS_SEED the seed (default: the time; printed either way).
 */
public final class StressTests {
  private static final String INIT = "{\"workspace\":\"/tmp\",\"device_id\":\"d\"}";

  private StressTests() {}

  private static long envLong(String name, long fallback) {
    String value = System.getenv(name);
    return value == null || value.isEmpty() ? fallback : Long.parseLong(value);
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final long cycles = envLong("ORV_JVM_STRESS_CYCLES", 300);
    final long seed = envLong("ORV_JVM_STRESS_SEED", System.nanoTime());
    System.out.println("lifecycle stress: " + cycles + " operations, seed " + seed);
    Probe.setNeedAudioWaitMs(50);
    final long refsAfterLoad = Probe.globalRefs();

    Check.run("lifecycle stress with callbacks running", () -> {
      // A warm-up cycle brings up whatever the JVM starts on first use.
      Recorder warm = new Recorder();
      NativeOrv warmOrv = new NativeOrv(warm);
      Probe.startPump();
      warmOrv.native_init(INIT, 2, false);
      warmOrv.native_tts_init(INIT, 2, false);
      isTrue(waitUntil(() -> warm.eventCount() > 10 && warm.ttsEventCount() > 10, 5000), "warm-up callbacks");
      warmOrv.native_release();
      warmOrv.native_tts_release();
      Probe.stopPump();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, 5000), "no callback thread after warm-up");
      System.gc();
      final int baseline = Check.threads("");
      final java.util.List<String> baselineNames = Check.threadNames();

      Random random = new Random(seed);
      Recorder recorder = new Recorder();
      NativeOrv[] objects = {new NativeOrv(recorder), new NativeOrv(recorder)};
      Probe.startPump();
      for (long i = 0; i < cycles; i++) {
        NativeOrv orv = objects[random.nextInt(objects.length)];
        switch (random.nextInt(8)) {
          case 0:
            orv.native_init(INIT, 2, false);
            break;
          case 1:
            orv.native_start_dialog(1, null);
            break;
          case 2:
            orv.native_cancel_dialog(true);
            break;
          case 3:
            orv.native_cancel_dialog(false);
            break;
          case 4:
            orv.native_release();
            break;
          case 5:
            orv.native_tts_init(INIT, 2, false);
            break;
          case 6:
            orv.native_tts_play("1", "task" + i, "text " + i);
            break;
          default:
            orv.native_tts_release();
            break;
        }
      }
      long pumped = Probe.stopPump();
      objects[0].native_release();
      objects[0].native_tts_release();
      System.out.println("callbacks sent " + pumped + ", events " + recorder.eventCount() + ", synthesis events "
          + recorder.ttsEventCount());
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, 5000), "no callback thread after the last release");
      isTrue(waitUntil(() -> Check.threads("") == baseline, 5000),
          "threads back to " + baselineNames + ": " + Check.threadNames());
      // What is still queued (nobody consumes after a release) goes with the
      // next init's drain.
      NativeOrv last = new NativeOrv();
      last.native_init(INIT, 2, false);
      last.native_tts_init(INIT, 2, false);
      last.native_release();
      last.native_tts_release();
      isTrue(waitUntil(() -> Probe.liveMessages() == 0, 5000), "live messages: " + Probe.liveMessages());
      equal(refsAfterLoad, Probe.globalRefs(), "global references back to their after-load count");
    });
    Check.finish();
  }
}
