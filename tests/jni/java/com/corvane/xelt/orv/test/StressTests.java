package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import com.corvane.xelt.orv.demo.Demo;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Random;

/**
 * Random init, start, cancel, stop and release cycles of both sides while
 * callbacks keep coming. Afterwards the process must be back where it was: the
 * same threads and, with the probe library, no live message and no extra
 * global reference.
 *
 * <p>Two modes. Over the probe library (the binding over a recording C-level
 * API) native threads keep calling back: dialog events, need audio, levels,
 * synthesis events, audio and volume. With ORV_STANDIN_URL set, over liborv.so
 * itself with the real engines against the stand-in, a synthesis plays
 * throughout.
 *
 * <p>ORV_JVM_STRESS_CYCLES sets the number of operations (default 300),
 * ORV_JVM_STRESS_SEED the seed (default: the time; printed either way).
 */
public final class StressTests {
  private StressTests() {}

  private static long envLong(String name, long fallback) {
    String value = System.getenv(name);
    return value == null || value.isEmpty() ? fallback : Long.parseLong(value);
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String url = System.getenv("ORV_STANDIN_URL");
    final boolean real = url != null && !url.isEmpty();
    final long cycles = envLong("ORV_JVM_STRESS_CYCLES", 300);
    final long seed = envLong("ORV_JVM_STRESS_SEED", System.nanoTime());
    System.out.println("lifecycle stress over " + (real ? "liborv.so and the stand-in" : "the probe") + ": "
        + cycles + " operations, seed " + seed);
    final String init;
    if (real) {
      Path workspace = Files.createTempDirectory("orv-stress");
      Demo.writeWorkspace(workspace, url);
      init = Demo.initParams(workspace, url);
    } else {
      init = "{\"workspace\":\"/tmp\",\"device_id\":\"d\"}";
      Probe.setNeedAudioWaitMs(50);
    }
    final long refsAfterLoad = real ? 0 : Probe.globalRefs();

    Check.run("lifecycle stress with callbacks running", () -> {
      // A warm-up cycle brings up whatever the JVM and the SDK start once.
      Recorder warm = new Recorder();
      NativeOrv warmOrv = new NativeOrv(warm);
      if (!real) Probe.startPump();
      equal(0, warmOrv.native_init(init, 3, false), "warm-up init");
      equal(0, warmOrv.native_tts_init(init, 3, false), "warm-up synthesis init");
      if (real) {
        equal(0, warmOrv.native_tts_play("1", "warm", "warming up"), "warm-up play");
        isTrue(waitUntil(() -> warm.ttsEventCount() >= 2, 20000), "warm-up synthesis events");
      } else {
        isTrue(waitUntil(() -> warm.eventCount() > 10 && warm.ttsEventCount() > 10, 5000), "warm-up callbacks");
      }
      // Each side's threads end at once (the wait for each is 5000 ms): a
      // release that waits them out fails the run here.
      Check.within("warm-up release", 3000, warmOrv::native_release);
      Check.within("warm-up synthesis release", 3000, warmOrv::native_tts_release);
      if (!real) Probe.stopPump();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, 5000), "no callback thread after warm-up");
      final java.util.List<String> baselineNames = Check.threadNames();
      final int baseline = baselineNames.size();

      Random random = new Random(seed);
      Recorder recorder = new Recorder();
      NativeOrv[] objects = {new NativeOrv(recorder), new NativeOrv(recorder)};
      if (!real) Probe.startPump();
      for (long i = 0; i < cycles; i++) {
        NativeOrv orv = objects[random.nextInt(objects.length)];
        switch (random.nextInt(8)) {
          case 0:
            orv.native_init(init, 3, false);
            break;
          case 1:
            orv.native_start_dialog(2, null);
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
            orv.native_tts_init(init, 3, false);
            break;
          case 6:
            orv.native_tts_play("1", "task" + i, "a sentence to speak while the dialog side comes and goes");
            break;
          default:
            orv.native_tts_release();
            break;
        }
      }
      long pumped = real ? 0 : Probe.stopPump();
      objects[0].native_release();
      objects[0].native_tts_release();
      System.out.println("callbacks sent " + pumped + ", events " + recorder.eventCount() + ", synthesis events "
          + recorder.ttsEventCount());
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, 5000), "no callback thread after the last release");
      isTrue(waitUntil(() -> Check.threads("") == baseline, 10000),
          "threads back to " + baselineNames + ": " + Check.threadNames());
      if (!real) {
        // What is still queued (nobody consumes after a release) goes with
        // the next init's drain.
        NativeOrv last = new NativeOrv();
        last.native_init(init, 3, false);
        last.native_tts_init(init, 3, false);
        last.native_release();
        last.native_tts_release();
        isTrue(waitUntil(() -> Probe.liveMessages() == 0, 5000), "live messages: " + Probe.liveMessages());
        equal(refsAfterLoad, Probe.globalRefs(), "global references back to their after-load count");
      }
    });
    Check.finish();
  }
}
