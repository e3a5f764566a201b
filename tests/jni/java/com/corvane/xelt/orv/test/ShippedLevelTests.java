package com.corvane.xelt.orv.test;

import static com.corvane.xelt.orv.test.Check.equal;
import static com.corvane.xelt.orv.test.Check.isTrue;
import static com.corvane.xelt.orv.test.Check.waitUntil;

import com.corvane.xelt.orv.NativeOrv;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Pattern;

/**
 * liborv.so with the real engines against the stand-in, at the log level a
 * shipped application uses (3, warning): a voice dialog and a text dialog
 * whose starts the service answers with TaskFailed carrying free values
 * under no credential's name (its "plantfree" option: words in the status
 * text, a header member of its own, unnamed coordinates, a count and texts
 * in the payload) and a payload keyed by names the service chose (its
 * "plantnames" option: an e-mail address, a phone number, a JWT,
 * "token=...", "Bearer ...", a contacts map and personal names of an
 * ordinary word's shape). The error and warning lines that report the failure
 * are written with the message by its shape: its free texts and every name
 * the service chose as their lengths, its name, status, task id and the
 * protocol's member names kept. No planted value, and no four bytes in a row of
 * a planted name, is in the debug log, nor in logcat (this program's
 * standard error, which the test's entry checks); Java gets the service's
 * text as it came.
 */
public final class ShippedLevelTests {
  /** What the stand-in plants at level 3: "Fr3y" + 0..6 + "Zk" and the numbers. */
  private static final Pattern PLANTED = Pattern.compile("Fr[0-9]y[0-9]Zk|58\\.76543[0-9]1|11\\.98765[0-9]3|4242[0-9]4242");
  private static final Pattern TASK_ID = Pattern.compile("\"task_id\":\"[0-9a-f]{32}\"");
  /** The names the stand-in keys the payload with at level 3, and the value under the contact's name. */
  private static final String[] PLANTED_NAMES = {"zq3m.k@vw3j.xq", "+33 6 73 94 58 82",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.Zq3JWvK", "token=Zq3TKvK", "Bearer Zq3BRvK", "+33612345803", "Zq3NmvK"};
  /** Those names as the lines show them. */
  private static final String NAMES_SHOWN = "\"<name, 14 bytes>\":\"<number, 1 chars>\","
      + "\"<name, 17 bytes>\":\"<number, 1 chars>\",\"<name, 44 bytes>\":\"<number, 1 chars>\","
      + "\"<name, 13 bytes>\":\"<hidden>\",\"<name, 14 bytes>\":\"<hidden>\","
      + "\"<name, 8 bytes>\":{\"<name, 12 bytes>\":{\"name\":\"<7 bytes>\"},\"<name, 5 bytes>\":\"<number, 1 chars>\",";
  /**
   * The personal names of an ordinary word's shape the stand-in keys the payload with (its PERSONAL_CONTACTS and
   * PERSONAL_NAMES): no line holds four bytes in a row of any (nor the shorter one as a JSON name).
   */
  private static final String[] PERSONAL_NAMES = {"Alice", "john_smith", "mom", "Grandma-Rose", "Paris",
      "Lyon_Part_Dieu", "Rue.Lepic", "jdupont", "maria.garcia", "alice_w", "bob-laptop", "Pixel-7-of-Bob",
      "livingroom_speaker", "pizza", "remind_dentist", "user.alice.home", "Margaret_Anne_Thompson_Birthday_Party_24",
      "flat482913", "Dr_Nguyen", "Kowalski", "Sophie", "Oslo", "grandpa.joe", "Tokyo_Office"};
  private static final int LEVEL_WARNING = 3;
  private static final int VAD_MODE_AT_START = 0;
  private static final long WAIT_MS = 10000;

  private ShippedLevelTests() {}

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("orv.library"));
    final String cloud = Check.standinBase() + "/cloud";
    final Path workspace = Files.createTempDirectory("orv-shipped-level");
    com.corvane.xelt.orv.demo.Demo.writeWorkspace(workspace, cloud);
    final Path debugLog = workspace.resolve("debug/debug.log");

    Check.run("level 3: the failure lines show the service's free texts by their length", () -> {
      final String init = com.corvane.xelt.orv.demo.Demo.initParams(workspace,
          cloud + "/fail=40000001/plantfree=" + LEVEL_WARNING + "/plantnames=" + LEVEL_WARNING);
      Recorder recorder = new Recorder();
      NativeOrv orv = new NativeOrv(recorder);
      equal(0, orv.native_init(init, LEVEL_WARNING, true), "init");
      try {
        final int first = recorder.eventCount();
        orv.native_start_dialog(VAD_MODE_AT_START, null);
        isTrue(waitUntil(() -> finishes(recorder, first) >= 1, WAIT_MS), "the voice dialog finished");
        final int before = recorder.eventCount();
        orv.native_start_text_dialog(true, "how are you", null, null);
        isTrue(waitUntil(() -> finishes(recorder, before) >= 1, WAIT_MS), "the text dialog finished");
      } finally {
        Check.within("release", 8000, orv::native_release);
      }
      // Java: the service's status text, as the service wrote it.
      final String statusText = "Failed. for Fr3y0Zk at Fr3y1Zk";
      int whole = 0;
      synchronized (recorder) {
        for (Recorder.Event e : recorder.events) {
          if (e.asr != null && e.asr.text != null && e.asr.text.contains(statusText)) whole++;
        }
      }
      isTrue(whole >= 1, "failure texts with the service's status text as it sent it: " + whole);
      // And the names it keyed the payload with, as it wrote them.
      int named = 0;
      synchronized (recorder) {
        for (Recorder.Event e : recorder.events) {
          if (e.asr != null && e.asr.text != null && e.asr.text.contains("\"zq3m.k@vw3j.xq\": 1")
              && e.asr.text.contains("\"+3361234580" + LEVEL_WARNING + "\"")) {
            named++;
          }
        }
      }
      isTrue(named >= 1, "failure texts with the service's names as it sent them: " + named);

      int shapedLines = 0;
      for (String line : new String(Files.readAllBytes(debugLog), StandardCharsets.UTF_8).split("\n")) {
        isTrue(!PLANTED.matcher(line).find(), "a planted value in the debug log (line of " + line.length() + " bytes)");
        final String nameBytes = nameBytesIn(line);
        isTrue(nameBytes.isEmpty(), "bytes of a planted name in the debug log: " + nameBytes);
        final boolean failureLine = line.contains("[Xelt::KIV] Kiv::kiv response {")
            || line.contains("[Xelt::KivDA] dialog assistant occur operation failed {");
        if (failureLine && line.contains("\"name\":\"TaskFailed\"") && line.contains("\"status_text\":\"<30 bytes>\"")
            && line.contains("\"<name, 5 bytes>\":\"<7 bytes>\"")
            && line.contains("\"<name, 3 bytes>\":\"<array, 2 items>\"")
            && line.contains("\"<name, 5 bytes>\":\"<number, 9 chars>\"") && line.contains(NAMES_SHOWN)
            && TASK_ID.matcher(line).find()) {
          shapedLines++;
        }
      }
      // The voice dialog's error line, the text dialog's error and warning lines.
      isTrue(shapedLines >= 3, "failure lines written by their shape: " + shapedLines);
    });
    Check.finish();
  }

  /**
   * The first four bytes in a row of a planted name that `line` holds, or ""; runs of small letters alone are not
   * looked for (the SDK's own words, such as "cannot find token in params", hold them too), nor runs of digits alone
   * shorter than eight (times, thread ids and ports hold them too). Of a personal name every run is looked for in the
   * message the line shows (from its first "{"), and before it those with a capital, a digit, "." or "-" (runs of
   * digits alone nowhere).
   */
  private static String nameBytesIn(String line) {
    for (String name : PLANTED_NAMES) {
      for (int i = 0; i + 4 <= name.length(); i++) {
        String run = name.substring(i, i + 4);
        if (run.chars().allMatch(c -> c >= 'a' && c <= 'z')) continue;
        if (run.chars().allMatch(Character::isDigit)) {
          int end = i;
          while (end < name.length() && end - i < 8 && Character.isDigit(name.charAt(end))) end++;
          if (end - i < 8) continue;
          run = name.substring(i, i + 8);
        }
        if (line.contains(run)) return run + " of " + name;
      }
    }
    final int brace = line.indexOf('{');
    final String message = brace < 0 ? "" : line.substring(brace);
    for (String name : PERSONAL_NAMES) {
      if (name.length() < 4 && line.contains("\"" + name + "\"")) return name;
      for (int i = 0; i + 4 <= name.length(); i++) {
        final String run = name.substring(i, i + 4);
        // Digits alone are in times, thread ids, ports and ids too; the name's other runs hold its digits.
        if (run.chars().allMatch(Character::isDigit)) continue;
        final boolean plain = run.chars().allMatch(c -> (c >= 'a' && c <= 'z') || c == '_');
        if ((plain ? message : line).contains(run)) return run + " of " + name;
      }
    }
    return "";
  }

  private static int finishes(Recorder recorder, int from) {
    synchronized (recorder) {
      int n = 0;
      for (int i = from; i < recorder.events.size(); i++) n += recorder.events.get(i).finish ? 1 : 0;
      return n;
    }
  }
}
