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
import java.util.regex.Pattern;

/**
 * liborv.so with the real engines against the stand-in, whose every event
 * carries a token, a password, an Authorization line and an IMEI (its
 * "plant" option): at the log levels 0 to 2, where the binding writes each
 * result it hands to Java ("event %d asrresult %s"), a voice dialog (failed
 * by the service at its end on even levels, answered on odd ones) and a text
 * dialog leave none of them in the debug log, and logcat (this program's
 * standard error, which the test's entry checks) holds none either; the
 * lines are still written, the values hidden, and Java gets the service's
 * texts as they came.
 */
public final class ServiceTextTests {
  /** What the stand-in plants: "Pl" + level + "x" + 0..5 + "Qz". */
  private static final Pattern PLANTED = Pattern.compile("Pl[0-9]x[0-9]Qz");
  private static final int VAD_MODE_LOCAL = 1;
  private static final int FRAMES_BEFORE_STOP = 40;
  private static final long WAIT_MS = 10000;

  private ServiceTextTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String cloud = Check.standinBase() + "/cloud";
    final Path workspace = Files.createTempDirectory("orv-service-text");
    com.corvane.xelt.orv.demo.Demo.writeWorkspace(workspace, cloud);
    final Path debugLog = workspace.resolve("debug/debug.log");

    for (int level = 0; level <= 2; level++) {
      final int at = level;
      Check.run("level " + level + ": the service's texts reach Java whole and no log line", () -> {
        final String options = (at % 2 == 0 ? "/failend=40000001" : "") + "/plant=" + at;
        final String init = com.corvane.xelt.orv.demo.Demo.initParams(workspace, cloud + options);
        final long logBefore = Files.exists(debugLog) ? Files.size(debugLog) : 0;
        Recorder recorder = new Recorder();
        NativeOrv orv = new NativeOrv(recorder);
        equal(0, orv.native_init(init, at, true), "init");
        try {
          voiceDialog(orv, recorder);
          final int before = recorder.eventCount();
          equal(0, orv.native_start_text_dialog(true, "how are you", null, null), "text dialog start");
          isTrue(waitUntil(() -> finishes(recorder, before) >= 1, WAIT_MS), "the text dialog finished");
        } finally {
          Check.within("release", 8000, orv::native_release);
        }
        // Java: the service's payload token, as the service wrote it, in
        // results of both dialogs.
        final String token = "\"token\": \"Pl" + at + "x2Qz\"";
        int whole = 0;
        synchronized (recorder) {
          for (Recorder.Event e : recorder.events) {
            if (e.asr != null && e.asr.text.contains(token)) whole++;
          }
        }
        isTrue(whole >= 2, "results with the service's token as it sent it: " + whole);

        final List<String> lines = linesFrom(debugLog, logBefore);
        int callbackLines = 0;
        for (String line : lines) {
          isTrue(!PLANTED.matcher(line).find(), "a planted value in the debug log (line of " + line.length() + " bytes)");
          if (line.contains("[Xelt::NativeOrv] event ") && line.contains(" asrresult ")
              && line.contains("\"token\":\"<hidden>\"")) {
            callbackLines++;
          }
        }
        isTrue(callbackLines >= 2, "callback lines written with the token hidden: " + callbackLines);
      });
    }
    Check.finish();
  }

  /** A voice dialog stopped once audio has flowed for a while; until it finishes. */
  private static void voiceDialog(NativeOrv orv, Recorder recorder) throws Exception {
    final int first = recorder.eventCount();
    final int asked;
    synchronized (recorder) {
      asked = recorder.needAudioCalls;
    }
    equal(0, orv.native_start_dialog(VAD_MODE_LOCAL, null), "voice dialog start");
    isTrue(waitUntil(() -> {
      synchronized (recorder) {
        return recorder.needAudioCalls >= asked + FRAMES_BEFORE_STOP;
      }
    }, WAIT_MS), "audio asked for");
    equal(0, orv.native_cancel_dialog(false), "voice dialog stop");
    isTrue(waitUntil(() -> finishes(recorder, first) >= 1, WAIT_MS), "the voice dialog finished");
  }

  private static int finishes(Recorder recorder, int from) {
    synchronized (recorder) {
      int n = 0;
      for (int i = from; i < recorder.events.size(); i++) n += recorder.events.get(i).finish ? 1 : 0;
      return n;
    }
  }

  /** The lines of the file after its first {@code from} bytes. */
  private static List<String> linesFrom(Path file, long from) throws java.io.IOException {
    byte[] all = Files.readAllBytes(file);
    String text = new String(all, (int) from, all.length - (int) from, StandardCharsets.UTF_8);
    List<String> lines = new ArrayList<>();
    for (String line : text.split("\n")) lines.add(line);
    return lines;
  }
}
