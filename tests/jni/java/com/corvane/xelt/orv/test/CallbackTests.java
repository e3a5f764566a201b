package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.bytes;
import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.utf8;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.concurrent.CountDownLatch;
import java.util.function.IntSupplier;

/**
 * The binding over the recording C-level API of the probe library: what
 * crosses each way, the callback threads, their queues and lifecycle.
 */
public final class CallbackTests {
  private static final String INIT = "{\"workspace\":\"/tmp\",\"device_id\":\"d\"}";
  private static final int WAIT_MS = 5000;
  // The release's wait for each thread (5000 ms in the product): the idle
  // threads here end at once, so one that does not shows in a second.
  private static final int RELEASE_WAIT_MS = 1000;
  private static final int RELEASE_MS = 2000; // a whole release

  private CallbackTests() {}

  /** A fresh NativeOrv with both sides initialised over the fake API. */
  static final class Sdk implements AutoCloseable {
    final Recorder recorder = new Recorder();
    final NativeOrv orv = new NativeOrv(recorder);

    Sdk(boolean dialog, boolean tts) {
      if (dialog) equal(0, orv.native_init(INIT, 2, false), "native_init");
      if (tts) equal(0, orv.native_tts_init(INIT, 2, false), "native_tts_init");
    }

    @Override
    public void close() {
      // Idle callback threads end at once: a release that waits out its
      // bounds on them fails here, not cases later.
      Check.within("native_release", RELEASE_MS, orv::native_release);
      Check.within("native_tts_release", RELEASE_MS, orv::native_tts_release);
    }
  }

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    Probe.setNeedAudioWaitMs(300);
    Probe.setReleaseWaitMs(RELEASE_WAIT_MS);
    final long refsAfterLoad = Probe.globalRefs();
    final long messagesAfterLoad = Probe.liveMessages();

    Check.run("all 27 natives are bound and the fixed ones answer their values", () -> {
      int natives = 0;
      for (Method m : NativeOrv.class.getDeclaredMethods()) {
        if (Modifier.isNative(m.getModifiers())) natives++;
      }
      equal(27, natives, "native methods declared");
      NativeOrv orv = new NativeOrv();
      equal(false, orv.native_monkey_test_start("a", "b", "c", "d", "e", null, 1, 2), "monkey start");
      equal(true, orv.native_monkey_test_stop(), "monkey stop");
      equal(0, orv.native_vpr_register_user("a", "b", "c"), "vpr register");
      equal(0, orv.native_vpr_update_user("a", "b", "c"), "vpr update");
      equal(0, orv.native_vpr_delete_user("a", "b", "c"), "vpr delete");
      equal(0, orv.native_vpr_enable(), "vpr enable");
      equal(0, orv.native_vpr_disable(), "vpr disable");
      equal(0, orv.native_vpr_register_cancel(), "vpr register cancel");
      equal(0, orv.native_file_trans_start("f", new byte[] {1, 2}), "file trans start");
      equal(0, orv.native_file_trans_cancel("f"), "file trans cancel");
      equal("2.5.6 \uD83D\uDE00", orv.native_get_version(), "version text, with a character outside the BMP");
    });

    Check.run("codes pass through; native_release always answers 0", () -> {
      NativeOrv orv = new NativeOrv();
      Object[][] table = {
        {"orv_initialize", (IntSupplier) () -> orv.native_init(INIT, 2, false)},
        {"orv_dialog_start", (IntSupplier) () -> orv.native_start_dialog(1, "{}")},
        {"orv_text_dialog_start", (IntSupplier) () -> orv.native_start_text_dialog(true, "hi", null, null)},
        {"orv_dialog_cancel", (IntSupplier) () -> orv.native_cancel_dialog(true)},
        {"orv_dialog_resume", (IntSupplier) () -> orv.native_resume_dialog()},
        {"orv_set_param", (IntSupplier) () -> orv.native_set_param("k", "v")},
        {"orv_set_params", (IntSupplier) () -> orv.native_set_params("{}")},
        {"orv_tts_initialize", (IntSupplier) () -> orv.native_tts_init(INIT, 2, false)},
        {"orv_tts_release", (IntSupplier) () -> orv.native_tts_release()},
        {"orv_tts_play", (IntSupplier) () -> orv.native_tts_play("1", "t", "text")},
        {"orv_tts_set_param", (IntSupplier) () -> orv.native_tts_set_param("speed", "1")},
        {"orv_tts_cancel", (IntSupplier) () -> orv.native_tts_cancel("t")},
        {"orv_tts_pause", (IntSupplier) () -> orv.native_tts_pause()},
        {"orv_tts_resume", (IntSupplier) () -> orv.native_tts_resume()},
      };
      int code = 240300;
      for (Object[] row : table) {
        String function = (String) row[0];
        Probe.setCode(function, ++code);
        equal(code, ((IntSupplier) row[1]).getAsInt(), function + "'s code");
        equal(function, Probe.lastCall(), "the C-level function called");
        if (!function.equals("orv_dialog_resume")) {
          int asyncIndex = function.endsWith("initialize") ? 2
              : function.equals("orv_dialog_start") || function.equals("orv_text_dialog_start")
                  || function.equals("orv_dialog_cancel") ? 1 : 0;
          if (function.equals("orv_set_param") || function.equals("orv_set_params")) asyncIndex = 0;
          equal(0L, Probe.lastNumber(asyncIndex), function + " is called without a completion record");
        }
      }
      Probe.setCode("orv_release", 240011);
      equal(0, orv.native_release(), "native_release");
      equal("orv_release", Probe.lastCall(), "native_release calls orv_release");
      Probe.resetCodes();
      equal(0, Check.callbackThreads(), "no callback thread is left by the failed inits");
    });

    Check.run("null strings reach the C-level API as null", () -> {
      NativeOrv orv = new NativeOrv();
      Object[][] table = {
        {"orv_initialize", 0, (Runnable) () -> orv.native_init(null, 2, false)},
        {"orv_tts_initialize", 0, (Runnable) () -> orv.native_tts_init(null, 2, false)},
        {"orv_text_dialog_start", 0, (Runnable) () -> orv.native_start_text_dialog(true, null, null, null)},
        {"orv_dialog_start", 0, (Runnable) () -> orv.native_start_dialog(1, null)},
        {"orv_set_param", 0, (Runnable) () -> orv.native_set_param(null, "v")},
        {"orv_set_param", 1, (Runnable) () -> orv.native_set_param("k", null)},
        {"orv_set_params", 0, (Runnable) () -> orv.native_set_params(null)},
        {"orv_tts_set_param", 0, (Runnable) () -> orv.native_tts_set_param(null, "v")},
        {"orv_tts_set_param", 1, (Runnable) () -> orv.native_tts_set_param("speed", null)},
        {"orv_tts_get_param", 0, (Runnable) () -> orv.native_tts_get_param(null)},
        {"orv_tts_cancel", 0, (Runnable) () -> orv.native_tts_cancel(null)},
      };
      for (Object[] row : table) {
        ((Runnable) row[2]).run();
        equal(row[0], Probe.lastCall(), "the C-level function called");
        bytes(null, Probe.lastText((Integer) row[1]), row[0] + " argument " + row[1]);
      }
      orv.native_release();
      orv.native_tts_release();
      equal("value of speed", orv.native_tts_get_param("speed"), "a parameter's value");
      // Null texts to play are refused by the binding itself, each logged.
      String[][] plays = {{null, "t", "x", "c_priority"}, {"1", null, "x", "c_taskid"}, {"1", "t", null, "c_text"}};
      for (String[] play : plays) {
        int calls = Probe.callCount();
        Probe.clearLog();
        equal(140100, orv.native_tts_play(play[0], play[1], play[2]), "play with a null " + play[3]);
        equal(calls, Probe.callCount(), "no C-level call for a null " + play[3]);
        equal(1, Probe.logCount("tts play " + play[3] + " null"), "the line for a null " + play[3]);
      }
      orv.native_start_text_dialog(false, "hi", null, null);
      bytes(null, Probe.lastText(1), "a null context stays null");
      bytes(null, Probe.lastText(2), "null dialog parameters stay null");
      equal(0L, Probe.lastNumber(0), "the new-dialog flag");
    });

    Check.run("texts cross as real UTF-8 both ways", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        String[][] table = {
          {"\uD83D\uDE00\uD840\uDC00", "F0 9F 98 80 F0 A0 80 80"},
          {"a\uD800b", "61 EF BF BD 62"},
          {"\uDC00", "EF BF BD"},
          {"h\u00E9\u4E2D", "68 C3 A9 E4 B8 AD"},
          {"", ""},
        };
        for (String[] row : table) {
          sdk.orv.native_start_text_dialog(true, row[0], null, null);
          equal(row[1], Check.hex(Probe.lastText(0)).replace("[", "").replace("]", "").trim(),
              "UTF-8 of " + row[0]);
        }
        byte[][] incoming = {
          {(byte) 0xF0, (byte) 0x9F, (byte) 0x98, (byte) 0x80, (byte) 0xF0, (byte) 0xA0, (byte) 0x80, (byte) 0x80},
          {(byte) 0xFF, 0x41},
          {(byte) 0xE4, (byte) 0xB8},
        };
        String[] expected = {"\uD83D\uDE00\uD840\uDC00", "\uFFFDA", "\uFFFD"};
        for (int i = 0; i < incoming.length; i++) {
          Probe.fireEvent(9, null, incoming[i], true, 0);
          final int n = i + 1;
          isTrue(waitUntil(() -> sdk.recorder.eventCount() == n, WAIT_MS), "event " + n + " delivered");
          equal(expected[i], sdk.recorder.lastEvent().asr.text, "text from UTF-8 " + Check.hex(incoming[i]));
        }
      }
    });

    Check.run("event objects by public event", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        // event, keyword text, recognition text, finish, code; expected kws text, asr text
        Object[][] table = {
          {3, "hello orv", null, false, 0, "hello orv", null},
          {4, "trusted", null, false, 0, "trusted", null},
          {9, null, "{\"r\":1}", true, 0, null, "{\"r\":1}"},
          {9, null, null, false, 0, null, ""},
          {8, null, "partial", false, 0, null, "partial"},
          {10, null, "err", true, 240040, null, "err"},
          {0, null, null, false, 0, null, null},
          {6, "rejected", null, false, 0, null, null},
          {7, null, "end", false, 0, null, null},
          {12, null, null, true, 0, null, null},
        };
        for (int i = 0; i < table.length; i++) {
          Object[] row = table[i];
          int event = (Integer) row[0];
          Probe.fireEvent(event, utf8((String) row[1]), utf8((String) row[2]), (Boolean) row[3], (Integer) row[4]);
          final int n = i + 1;
          isTrue(waitUntil(() -> sdk.recorder.eventCount() == n, WAIT_MS), "event " + event + " delivered");
          Recorder.Event got = sdk.recorder.lastEvent();
          equal(event, got.event, "event number");
          equal(row[4], got.code, "code of " + event);
          equal(row[3], got.finish, "finish of " + event);
          if (row[5] == null) {
            isTrue(got.kws == null, "no KwsResult for " + event);
          } else {
            isTrue(got.kws != null, "a KwsResult for " + event);
            equal(row[5], got.kws.text, "keyword text of " + event);
            equal(0, got.kws.code, "KwsResult's integer");
          }
          if (row[6] == null) {
            isTrue(got.asr == null, "no AsrResult for " + event);
          } else {
            isTrue(got.asr != null, "an AsrResult for " + event);
            equal(row[6], got.asr.text, "recognition text of " + event);
            equal(row[3], got.asr.finish, "AsrResult's finish of " + event);
            equal(0, got.asr.code, "AsrResult's integer");
          }
          equal("event_callback_thread", got.thread, "the delivering thread");
        }
      }
    });

    Check.run("every event that carries an object carries its text", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        // The keyword set and the recognition set of the binding; every
        // other event gets neither object. Each event is fired with both
        // texts, so an object built from the wrong one shows too.
        java.util.Set<Integer> keyword = java.util.Set.of(3, 4, 5);
        java.util.Set<Integer> recognition = java.util.Set.of(8, 9, 10, 11, 13, 15, 16, 17, 18, 20, 21, 24);
        for (int event = 0; event <= 29; event++) {
          final int n = event + 1;
          Probe.fireEvent(event, utf8("kws " + event), utf8("asr " + event), true, 0);
          isTrue(waitUntil(() -> sdk.recorder.eventCount() == n, WAIT_MS), "event " + event + " delivered");
          Recorder.Event got = sdk.recorder.lastEvent();
          equal(event, got.event, "event number");
          if (keyword.contains(event)) {
            isTrue(got.kws != null, "a KwsResult for " + event);
            equal("kws " + event, got.kws.text, "keyword text of " + event);
          } else {
            isTrue(got.kws == null, "no KwsResult for " + event);
          }
          if (recognition.contains(event)) {
            isTrue(got.asr != null, "an AsrResult for " + event);
            equal("asr " + event, got.asr.text, "recognition text of " + event);
            equal(true, got.asr.finish, "AsrResult's finish of " + event);
          } else if (event == 29) {
            // 29 gets an object, but its text is not taken from the engine.
            isTrue(got.asr != null, "an AsrResult for 29");
            equal("", got.asr.text, "recognition text of 29");
          } else {
            isTrue(got.asr == null, "no AsrResult for " + event);
          }
        }
      }
    });

    Check.run("1000 events keep their order; every thread handles hundreds of messages", () -> {
      try (Sdk sdk = new Sdk(true, true)) {
        isTrue(Probe.fireEvents(1000, 9), "fired");
        isTrue(waitUntil(() -> sdk.recorder.eventCount() == 1000, WAIT_MS), "1000 events delivered");
        for (int i = 0; i < 1000; i++) {
          Recorder.Event e = sdk.recorder.events.get(i);
          equal(i, e.code, "event order");
          equal(Integer.toString(i), e.asr.text, "event text");
        }
        Probe.rms(-20.5f, 300);
        isTrue(waitUntil(() -> sdk.recorder.levelCount() == 300, WAIT_MS), "300 levels delivered");
        equal(-20.5f, sdk.recorder.levels.get(299), "the level");
        for (int i = 0; i < 150; i++) equal(640, Probe.needAudio(640), "need audio " + i);
        for (int i = 0; i < 200; i++) Probe.ttsVolume(i);
        isTrue(waitUntil(() -> sdk.recorder.volumeCount() == 200, WAIT_MS), "200 volumes delivered");
        equal(199, sdk.recorder.ttsVolumes.get(199), "volume order");
      }
    });

    Check.run("need audio: Java's bytes, zeros, clamping, exceptions, blocking", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        Probe.clearNeedAudioBuffers();
        int buffer = 0;
        byte[] zeros = new byte[640];
        byte[] filler = new byte[640];
        java.util.Arrays.fill(filler, (byte) 0x5A);

        sdk.recorder.audioAnswer = Recorder.AudioAnswer.FILL;
        equal(640, Probe.needAudio(640), "Java writes 640");
        bytes(Recorder.pattern(640), Probe.needAudioBuffer(buffer++), "Java's bytes");

        Probe.clearLog();
        sdk.recorder.audioAnswer = Recorder.AudioAnswer.ZERO;
        equal(0, Probe.needAudio(640), "Java answers 0");
        bytes(zeros, Probe.needAudioBuffer(buffer++), "zeros for 0");
        equal(1, Probe.logCount("result len is 0"), "the line for 0");

        sdk.recorder.audioAnswer = Recorder.AudioAnswer.MORE;
        equal(640, Probe.needAudio(640), "Java answers 1000");
        bytes(Recorder.pattern(640), Probe.needAudioBuffer(buffer++), "640 bytes copied");

        sdk.recorder.audioAnswer = Recorder.AudioAnswer.THROW;
        equal(0, Probe.needAudio(640), "Java throws");
        bytes(zeros, Probe.needAudioBuffer(buffer++), "zeros when Java throws");
        sdk.recorder.audioAnswer = Recorder.AudioAnswer.FILL;
        equal(640, Probe.needAudio(640), "the thread goes on after an exception");
        buffer++;

        sdk.recorder.audioAnswer = Recorder.AudioAnswer.BLOCK;
        sdk.recorder.unblock = new CountDownLatch(1);
        long start = System.nanoTime();
        equal(0, Probe.needAudio(640), "Java blocks");
        long tookMs = (System.nanoTime() - start) / 1_000_000L;
        isTrue(tookMs >= 250 && tookMs < 2000, "answered within the bound (300 ms), took " + tookMs);
        int late = buffer++;
        bytes(zeros, Probe.needAudioBuffer(late), "zeros when Java blocks");
        sdk.recorder.audioAnswer = Recorder.AudioAnswer.FILL;
        sdk.recorder.unblock.countDown();
        // The next request is handled after the late one: its answer proves
        // the late answer has been dealt with.
        equal(640, Probe.needAudio(640), "the request after the late one");
        bytes(zeros, Probe.needAudioBuffer(late), "the late answer wrote nothing");
      }
      NativeOrv released = new NativeOrv(new Recorder());
      long start = System.nanoTime();
      equal(0, Probe.needAudio(640), "no callback thread: 0");
      long tookMs = (System.nanoTime() - start) / 1_000_000L;
      isTrue(tookMs < 2000, "answered within the bound, took " + tookMs);
      equal(0, released.native_release(), "release without init");
    });

    Check.run("a full audio queue answers need audio at once and warns, rate-limited", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        Probe.setNeedAudioWaitMs(5000);
        sdk.recorder.audioAnswer = Recorder.AudioAnswer.BLOCK;
        sdk.recorder.unblock = new CountDownLatch(1);
        Thread first = new Thread(() -> Probe.needAudio(640));
        first.start();
        isTrue(waitUntil(() -> sdk.recorder.needAudioCalls == 1, WAIT_MS), "the audio thread is held in Java");
        Probe.clearLog();
        Probe.rms(-1f, 1100); // 1024 fit, the rest is refused
        long start = System.nanoTime();
        equal(0, Probe.needAudio(640), "refused need audio");
        long tookMs = (System.nanoTime() - start) / 1_000_000L;
        isTrue(tookMs < 1000, "a refused request answers at once, took " + tookMs);
        int warnings = Probe.logCount("audio_queue is full");
        isTrue(warnings >= 1 && warnings <= 3, "rate-limited drop warnings: " + warnings);
        sdk.recorder.audioAnswer = Recorder.AudioAnswer.FILL;
        sdk.recorder.unblock.countDown();
        first.join(WAIT_MS);
        isTrue(waitUntil(() -> sdk.recorder.levelCount() == 1024, WAIT_MS), "the queued levels delivered");
        equal(640, Probe.needAudio(640), "need audio works again");
      } finally {
        Probe.setNeedAudioWaitMs(300);
      }
    });

    Check.run("audio state waits for Java and survives an exception", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        Probe.audioState(0);
        equal(1, sdk.recorder.stateCount(), "Java was called before the engine thread went on");
        sdk.recorder.throwOnAudioState = true;
        Probe.audioState(2);
        equal(2, sdk.recorder.stateCount(), "called again");
        sdk.recorder.throwOnAudioState = false;
        equal(640, Probe.needAudio(640), "the audio thread goes on");
        equal(2, (int) sdk.recorder.audioStates.get(1), "the state");
      }
    });

    Check.run("audio state returns as soon as Java has answered", () -> {
      try (Sdk sdk = new Sdk(true, false)) {
        // A wait far longer than Java takes: a call that waits it out fails.
        Probe.setNeedAudioWaitMs(5000);
        for (int state = 0; state <= 2; state++) {
          long start = System.nanoTime();
          Probe.audioState(state);
          long tookMs = (System.nanoTime() - start) / 1_000_000L;
          equal(state + 1, sdk.recorder.stateCount(), "Java was called before the engine thread went on");
          isTrue(tookMs < 1000, "audio state " + state + " returned after Java's answer, took " + tookMs);
        }
      } finally {
        Probe.setNeedAudioWaitMs(300);
      }
    });

    Check.run("Java exceptions are cleared and the threads go on", () -> {
      try (Sdk sdk = new Sdk(true, true)) {
        sdk.recorder.throwOnEvent = true;
        Probe.fireEvent(9, null, utf8("a"), false, 0);
        Probe.fireEvent(9, null, utf8("b"), false, 0);
        isTrue(waitUntil(() -> sdk.recorder.eventCount() == 2, WAIT_MS), "both events delivered");
        sdk.recorder.throwOnTts = true;
        Probe.ttsEvent(0, utf8("t1"), 0);
        Probe.ttsEvent(1, utf8("t1"), 0);
        isTrue(waitUntil(() -> sdk.recorder.ttsEventCount() == 2, WAIT_MS), "both synthesis events delivered");
      }
    });

    Check.run("synthesis callbacks", () -> {
      try (Sdk sdk = new Sdk(false, true)) {
        Probe.ttsData(null, 0, null);
        Probe.ttsData(utf8(""), 0, new byte[0]);
        Probe.ttsVolume(7);
        isTrue(waitUntil(() -> sdk.recorder.volumeCount() == 1, WAIT_MS), "the marker after the empty data");
        equal(0, sdk.recorder.ttsDataCalls, "no Java call for data without text and audio");
        Probe.ttsEvent(2, null, 5);
        isTrue(waitUntil(() -> sdk.recorder.ttsEventCount() == 1, WAIT_MS), "event delivered");
        bytes(new byte[0], sdk.recorder.ttsEvents.get(0).taskId, "a null task id is an empty array");
        equal(5, sdk.recorder.ttsEvents.get(0).code, "event code");
        Probe.ttsEvent(0, utf8("task-\uD83D\uDE00"), 0);
        isTrue(waitUntil(() -> sdk.recorder.ttsEventCount() == 2, WAIT_MS), "second event delivered");
        bytes(utf8("task-\uD83D\uDE00"), sdk.recorder.ttsEvents.get(1).taskId, "the task id's bytes");
        Probe.ttsData(utf8("{\"meta\":1}"), 10, null);
        isTrue(waitUntil(() -> sdk.recorder.ttsDataCalls == 1, WAIT_MS), "information delivered");
        bytes(utf8("{\"meta\":1}"), sdk.recorder.ttsInfos.get(0), "information text");
        Probe.ttsChunks(300, 640);
        isTrue(waitUntil(() -> sdk.recorder.ttsDataCalls == 301, WAIT_MS), "300 chunks delivered");
        byte[] audio = sdk.recorder.ttsAudio.toByteArray();
        equal(300 * 640, audio.length, "every audio byte");
        for (int i = 0; i < 300; i++) {
          for (int j = 0; j < 640; j += 97) {
            equal((byte) ((i * 7 + j) & 0xFF), audio[i * 640 + j], "byte " + j + " of chunk " + i);
          }
        }
      }
    });

    Check.run("each side's release leaves the other delivering", () -> {
      Recorder recorder = new Recorder();
      NativeOrv dialog = new NativeOrv(recorder);
      NativeOrv tts = new NativeOrv(recorder);
      equal(0, dialog.native_init(INIT, 2, false), "init");
      equal(0, tts.native_tts_init(INIT, 2, false), "tts init");
      tts.native_tts_release();
      Probe.fireEvent(9, null, utf8("after tts release"), false, 0);
      isTrue(waitUntil(() -> recorder.eventCount() == 1, WAIT_MS), "dialog events still delivered");
      equal(0, tts.native_tts_init(INIT, 2, false), "tts init again");
      dialog.native_release();
      Probe.ttsVolume(3);
      isTrue(waitUntil(() -> recorder.volumeCount() == 1, WAIT_MS), "synthesis still delivered");
      tts.native_tts_release();
    });

    Check.run("a second init adds no thread, a failed one leaves none, queued messages are drained", () -> {
      int before = Check.callbackThreads();
      equal(0, before, "no callback thread before init");
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(INIT, 2, false), "init");
      equal(0, orv.native_tts_init(INIT, 2, false), "tts init");
      equal(4, Check.callbackThreads(), "four callback threads");
      Probe.setCode("orv_initialize", 240012);
      Probe.setCode("orv_tts_initialize", 240012);
      equal(240012, orv.native_init(INIT, 2, false), "second init");
      equal(240012, orv.native_tts_init(INIT, 2, false), "second tts init");
      equal(4, Check.callbackThreads(), "still four callback threads");
      Probe.resetCodes();
      orv.native_release();
      orv.native_tts_release();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, WAIT_MS), "no callback thread after release");

      Probe.setCode("orv_initialize", 240003);
      Probe.setCode("orv_tts_initialize", 140100);
      equal(240003, orv.native_init(INIT, 2, false), "failed init");
      equal(140100, orv.native_tts_init(INIT, 2, false), "failed tts init");
      Probe.resetCodes();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, WAIT_MS), "a failed init leaves no thread");

      // Delivered to nobody: the dialog side is released.
      Probe.fireEvent(9, null, utf8("stale"), false, 1);
      Probe.ttsVolume(1);
      equal(0, orv.native_init(INIT, 2, false), "init");
      equal(0, orv.native_tts_init(INIT, 2, false), "tts init");
      Probe.fireEvent(9, null, utf8("fresh"), false, 2);
      Probe.ttsVolume(2);
      isTrue(waitUntil(() -> recorder.eventCount() == 1 && recorder.volumeCount() == 1, WAIT_MS), "delivered");
      equal("fresh", recorder.lastEvent().asr.text, "the stale event was drained, not delivered");
      equal(2, (int) recorder.ttsVolumes.get(0), "the stale volume was drained, not delivered");
      orv.native_release();
      orv.native_tts_release();
    });

    Check.run("release ends a thread stuck in Java within its bound, also through a full queue, and the thread"
        + " delivers the events queued for it after its callback", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(INIT, 2, false), "init");
      CountDownLatch gate = new CountDownLatch(1);
      recorder.eventGate = gate;
      Probe.clearLog();
      Probe.fireEvents(1100, 0);
      isTrue(Probe.logCount("event_queue is full") >= 1, "the drop is warned about");
      Probe.setReleaseWaitMs(300);
      long start = System.nanoTime();
      equal(0, orv.native_release(), "release");
      long tookMs = (System.nanoTime() - start) / 1_000_000L;
      Probe.setReleaseWaitMs(RELEASE_WAIT_MS);
      isTrue(tookMs < 3000, "release waited at most its bound per thread, took " + tookMs);
      equal(1, Check.threads("event_callback"), "the stuck thread is left running");
      equal(0, recorder.eventCount(), "events delivered beside the stuck callback");
      gate.countDown();
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, WAIT_MS), "the stuck thread ends by itself");
      // Its callback's event, and the queue's 1024 but the one the thread may have taken after it.
      final int delivered = recorder.eventCount();
      isTrue(delivered >= 1024, "the stuck thread delivered the events queued for it: " + delivered);
      synchronized (recorder) {
        for (Recorder.Event e : recorder.events) {
          equal("event_callback_thread", e.thread, "an event delivered on another thread");
        }
      }
      recorder.eventGate = null;
      equal(0, orv.native_init(INIT, 2, false), "init again");
      orv.native_release();
    });

    Check.run("a dialog initialised and started from the events a release from a callback delivers opens its"
        + " audio", () -> {
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(INIT, 2, false), "init");
      int[] initAgain = {-1};
      recorder.onEventDo = event -> {
        if (event == 9) {
          // A second event queued behind this callback, handed to this
          // thread by the release and delivered inside it.
          Probe.fireEvent(10, null, utf8("queued"), false, 0);
          orv.native_release();
        } else if (event == 10) {
          initAgain[0] = orv.native_init(INIT, 2, false);
          Probe.audioState(0);
        }
      };
      Probe.fireEvent(9, null, utf8("first"), false, 0);
      isTrue(waitUntil(() -> {
        synchronized (recorder) {
          return recorder.audioStates.contains(0);
        }
      }, WAIT_MS), "the new dialog's audio open reaches the listener");
      recorder.onEventDo = null;
      equal(0, initAgain[0], "init from inside the release");
      orv.native_release();
    });

    Check.run("credentials are hidden in the synthesis parameter line", () -> {
      NativeOrv orv = new NativeOrv();
      Probe.clearLog();
      orv.native_tts_set_param("token", "s3cr3t-token");
      orv.native_tts_set_param("app_key", "s3cr3t-key");
      orv.native_tts_set_param("speed", "1.5");
      equal(0, Probe.logCount("s3cr3t"), "no credential in the log");
      equal(1, Probe.logCount("tts:c_param:token; c_value=<hidden>"), "the token line");
      equal(1, Probe.logCount("tts:c_param:speed; c_value=1.5"), "a plain parameter is shown");
    });

    Check.run("no message or global reference is left", () -> {
      isTrue(waitUntil(() -> Probe.liveMessages() == messagesAfterLoad, WAIT_MS),
          "live messages " + Probe.liveMessages() + " after load " + messagesAfterLoad);
      equal(refsAfterLoad, Probe.globalRefs(), "global references");
      equal(0, Check.callbackThreads(), "callback threads");
    });

    Check.finish();
  }
}
