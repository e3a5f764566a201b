package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import com.corvane.xelt.orv.demo.Demo;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;

/** liborv.so itself, as an application loads it: registration and the real C-level API's answers. */
public final class BindingTests {
  private BindingTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    // A workspace for the real engines; initialising them makes no connection.
    java.nio.file.Path workspace = Files.createTempDirectory("orv-binding");
    final String url = "ws://127.0.0.1:9/cloud";
    Demo.writeWorkspace(workspace, url);
    final String init = Demo.initParams(workspace, url);

    Check.run("all 27 natives are bound; the fixed ones answer their values", () -> {
      int natives = 0;
      for (Method m : NativeOrv.class.getDeclaredMethods()) {
        if (Modifier.isNative(m.getModifiers())) natives++;
      }
      equal(27, natives, "native methods declared");
      NativeOrv orv = new NativeOrv();
      isTrue(orv.native_get_version().startsWith("V2."), "version " + orv.native_get_version());
      equal(false, orv.native_monkey_test_start("a", "b", "c", "d", "e", null, 1, 2), "monkey start");
      equal(true, orv.native_monkey_test_stop(), "monkey stop");
      equal(0, orv.native_vpr_register_user("a", "b", "c"), "vpr register");
      equal(0, orv.native_vpr_update_user("a", "b", "c"), "vpr update");
      equal(0, orv.native_vpr_delete_user("a", "b", "c"), "vpr delete");
      equal(0, orv.native_vpr_enable(), "vpr enable");
      equal(0, orv.native_vpr_disable(), "vpr disable");
      equal(0, orv.native_vpr_register_cancel(), "vpr register cancel");
      equal(0, orv.native_file_trans_start("f", new byte[0]), "file trans start");
      equal(0, orv.native_file_trans_cancel("f"), "file trans cancel");
    });

    Check.run("the C-level API's codes reach Java; null strings are answered, not read", () -> {
      NativeOrv orv = new NativeOrv();
      // A failed init ends the threads it started at once (the wait for
      // each is 5000 ms).
      equal(240003, Check.within("init with null parameters", 3000, () -> orv.native_init(null, 2, false)),
          "init with null parameters");
      equal(240003, Check.within("init without a workspace", 3000, () -> orv.native_init("{}", 2, false)),
          "init without a workspace");
      equal(240003, Check.within("init with a text that is not JSON", 3000, () -> orv.native_init("not json", 2, false)),
          "init with a text that is not JSON");
      equal(0, Check.callbackThreads(), "a failed init leaves no thread");
      equal(240005, orv.native_start_text_dialog(true, null, null, null), "text dialog without text");
      equal(240005, orv.native_set_param(null, "v"), "set param without key");
      equal(240005, orv.native_set_param("k", null), "set param without value");
      equal(240005, orv.native_set_params(null), "set params without text");
      equal(0, orv.native_release(), "release when not initialised");
      equal(140100, orv.native_tts_play(null, "t", "x"), "play without priority");
      equal(140100, orv.native_tts_play("1", null, "x"), "play without task id");
      equal(140100, orv.native_tts_play("1", "t", null), "play without text");
      equal(null, orv.native_tts_get_param(null), "get param without name");
      equal(140100, orv.native_tts_init(null, 2, false), "tts init with null parameters");
      equal(240005, orv.native_tts_set_param(null, "1"), "tts set param without name");
      equal(240005, orv.native_tts_set_param("speed", null), "tts set param without value");
      equal(140001, orv.native_tts_release(), "tts release when not initialised");
      equal(140001, orv.native_tts_pause(), "tts pause when not initialised");
      equal(0, Check.callbackThreads(), "no callback thread is left");
    });

    Check.run("init with a workspace; a second init is refused and adds no thread", () -> {
      NativeOrv orv = new NativeOrv();
      equal(0, orv.native_init(init, 3, false), "init");
      final int threads = 3 + Check.SDK_AUDIO_THREADS;
      equal(threads, Check.callbackThreads(), "the dialog side's three threads and the SDK's audio thread");
      equal(240012, orv.native_init(init, 3, false), "a second init");
      equal(threads, Check.callbackThreads(), "a second init adds no thread");
      // The idle threads end at once (the wait for each is 5000 ms).
      equal(0, Check.within("release", 3000, orv::native_release), "release");
      isTrue(waitUntil(() -> Check.callbackThreads() == 0, 5000), "no thread after release");
    });

    Check.finish();
  }
}
