package com.corvane.xelt.orv.demo;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * The Orv SDK as an application uses it, through NativeOrv only: a voice
 * dialog (speech handed over frame by frame when the SDK asks for audio, the
 * end of speech detected by the cloud), a text dialog and a synthesis,
 * against the cloud service at the given URL.
 *
 * <pre>
 *   java -Dorv.library=liborv.so -cp ... com.corvane.xelt.orv.demo.Demo WS_URL SPEECH.raw SENTENCE WORKSPACE
 * </pre>
 *
 * SPEECH.raw is 16 kHz mono 16-bit little-endian PCM of SENTENCE. The
 * program writes its workspace (orv.json, cei.json, tts/parameter.cfg, the
 * language folder), prints every dialog event (public name, code, finish,
 * text) and the synthesis's WAV file, releases the SDK and ends with "demo
 * finished". Exit status 0 when every step worked. {@link #writeWorkspace}
 * and {@link #initParams} also serve the JVM tests that run the SDK against
 * the stand-in.
 */
public final class Demo {
  private static final int RATE = 16000;
  private static final long DIALOG_WAIT_MS = 20000;
  private static final long SYNTHESIS_WAIT_MS = 30000;
  private static final String APP_KEY = "demo-appkey";
  private static final String TOKEN = "demo-token";
  private static final String TEXT_QUERY = "what is the weather like today";
  private static final String SYNTHESIS_TEXT = "Your battery is charged. The route to the office takes twelve minutes.";
  private static final String SYNTHESIS_TASK = "demo-synthesis";
  // The SDK's log level (0 verbose to 5 none; -Dorv.log_level), warnings by default.
  private static final int LOG_LEVEL = Integer.getInteger("orv.log_level", 3);
  // Vad mode 1: the local engine reports the voice start, no wake word is
  // needed (vad mode 2 waits for one, and this SDK spots none).
  private static final int VAD_MODE = 1;
  // How long after the speech the cloud may take to end the dialog.
  private static final long END_OF_SPEECH_WAIT_MS = 5000;
  // The public events a voice dialog shows: voice start, a partial result,
  // the final result and the dialog result.
  private static final int[] VOICE_EVENTS = {0, 8, 9, 13};

  /** The application's side of the SDK: audio source, events, synthesis output. */
  private static final class App implements NativeOrv.Listener {
    private final byte[] speech;
    private int speechOffset = 0;
    private int framesAsked = 0;
    private boolean finished = false;
    private int errors = 0; // error events of the current dialog
    private final java.util.Set<Integer> seen = new java.util.HashSet<>(); // events of the current dialog
    private final ByteArrayOutputStream audio = new ByteArrayOutputStream();
    private int ttsEnd = -1; // 1 end, 2 cancel, 5 error
    private int ttsCode = 0;
    private int volumes = 0;

    App(byte[] speech) {
      this.speech = speech;
    }

    @Override
    public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      String text = kws != null ? kws.text : asr != null ? asr.text : "";
      String line = String.format("  event %-28s code %-6d finish %-5b text %s", NativeOrv.eventName(event), code,
          finish, text.trim());
      synchronized (this) {
        System.out.println(line);
        if (event == 10 || event == 11 || event == 17 || event == 19) errors++;
        seen.add(event);
        if (finish) finished = true;
        notifyAll();
      }
    }

    /** One frame of the speech, then silence. */
    @Override
    public synchronized int onNeedAudio(byte[] buffer, int length) {
      framesAsked++;
      int n = Math.max(0, Math.min(length, speech.length - speechOffset));
      System.arraycopy(speech, speechOffset, buffer, 0, n);
      java.util.Arrays.fill(buffer, n, length, (byte) 0);
      speechOffset += n;
      notifyAll();
      return length;
    }

    @Override
    public void onAudioState(int state) {
      System.out.println("  audio source " + (state == 0 ? "open" : state == 1 ? "pause" : "close"));
    }

    @Override
    public synchronized void onTtsEvent(int event, byte[] taskId, int code) {
      if (event == 1 || event == 2 || event == 5) {
        ttsEnd = event;
        ttsCode = code;
        notifyAll();
      }
    }

    @Override
    public synchronized void onTtsData(byte[] info, int infoLength, byte[] pcm) {
      audio.write(pcm, 0, pcm.length);
    }

    @Override
    public synchronized void onTtsVolume(int volume) {
      volumes++;
    }

    synchronized void startDialog() {
      finished = false;
      errors = 0;
      seen.clear();
    }

    /** The events of the current dialog that it should have shown and did not. */
    synchronized String missing(int[] events) {
      StringBuilder out = new StringBuilder();
      for (int event : events) {
        if (!seen.contains(event)) out.append(out.length() == 0 ? "" : ", ").append(NativeOrv.eventName(event));
      }
      return out.toString();
    }

    /** Waits on this object until {@code done} holds, at most {@code timeoutMs}. */
    synchronized boolean waitFor(java.util.function.BooleanSupplier done, long timeoutMs) throws InterruptedException {
      long deadline = System.currentTimeMillis() + timeoutMs;
      while (!done.getAsBoolean()) {
        long left = deadline - System.currentTimeMillis();
        if (left <= 0) return false;
        wait(left);
      }
      return true;
    }

    boolean waitFinish(long timeoutMs) throws InterruptedException {
      return waitFor(() -> finished, timeoutMs);
    }

    boolean waitSynthesis(long timeoutMs) throws InterruptedException {
      return waitFor(() -> ttsEnd >= 0, timeoutMs);
    }
  }

  private static String quote(String text) {
    return "\"" + text.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
  }

  private static void write(Path path, String text) throws IOException {
    Files.createDirectories(path.getParent());
    Files.write(path, text.getBytes(StandardCharsets.UTF_8));
  }

  /** The SDK's workspace: product configuration, local engine, synthesis parameters. */
  public static void writeWorkspace(Path workspace, String url) throws IOException {
    writeWorkspace(workspace, url, false);
  }

  /**
   * The workspace; with {@code cloudVad} the cloud detects the end of speech
   * (the product's "force_cloud_vad"), so a voice dialog ends by itself.
   */
  public static void writeWorkspace(Path workspace, String url, boolean cloudVad) throws IOException {
    String mic = "{\"name\":\"builtin\",\"sample_rate\":16000,\"bits_per_sample\":16,\"channels\":1,"
        + "\"cei_frame_time_len\":20,\"recording_interval\":10}";
    String speaker = "{\"name\":\"spk\",\"sample_rate\":16000,\"bits_per_sample\":16,\"channels\":1,\"volume\":80}";
    write(workspace.resolve("orv.json"), "{\"orv_config\":{\"service_mode\":\"kModeFullCloud\",\"force_cloud_vad\":" + cloudVad
        + "},\"audio_config\":{\"a16k\":{\"module_type\":\"internal\","
        + "\"push_frame_time_len\":100,\"mic\":" + mic + ",\"speaker\":" + speaker + "}},"
        + "\"kiv_config\":{\"url\":" + quote(url) + ",\"key\":" + quote(APP_KEY) + ",\"token\":" + quote(TOKEN)
        + "}}\n");
    write(workspace.resolve("cei.json"), "{\"cei\":{\"cei_param_audio_format_str\":\"16K16bitMono\","
        + "\"cei_param_device_type\":\"car\"}}\n");
    write(workspace.resolve("tts/parameter.cfg"), "{\"mode_type\":2,\"encode_type\":\"pcm\",\"smart_engine\":1,"
        + "\"common_info\":{\"pitch_level\":0.0,\"speed_level\":1.0,\"volume\":1.0,\"sample_rate\":16000,"
        + "\"play_audio\":1,\"callback_raw_data\":0,\"agc\":0,\"font_name\":\"sorwin\"},"
        + "\"debug_info\":{\"debug_path\":" + quote(workspace.resolve("debug").toString())
        + ",\"save_wav\":false}}\n");
    Files.createDirectories(workspace.resolve("mandarin/grammar"));
    // The debug folder holds the dumps of the voice and the speech: owner-only.
    final Path debug = Files.createDirectories(workspace.resolve("debug"));
    Files.setPosixFilePermissions(debug, PosixFilePermissions.fromString("rwx------"));
  }

  /** The initialisation parameters of both sides for a workspace and the cloud's URL. */
  public static String initParams(Path workspace, String url) {
    return "{\"workspace\":" + quote(workspace.toString()) + ",\"device_id\":\"demo-device\",\"url\":"
        + quote(url) + ",\"app_key\":" + quote(APP_KEY) + ",\"token\":" + quote(TOKEN)
        + ",\"debug_path\":" + quote(workspace.resolve("debug").toString()) + ",\"sample_rate\":\"16000\"}";
  }

  private static void writeWav(Path path, byte[] pcm) throws IOException {
    ByteBuffer header = ByteBuffer.allocate(44).order(ByteOrder.LITTLE_ENDIAN);
    header.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + pcm.length);
    header.put("WAVEfmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16).putShort((short) 1).putShort((short) 1);
    header.putInt(RATE).putInt(RATE * 2).putShort((short) 2).putShort((short) 16);
    header.put("data".getBytes(StandardCharsets.US_ASCII)).putInt(pcm.length);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    out.write(header.array());
    out.write(pcm);
    Files.write(path, out.toByteArray());
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 4) {
      System.err.println("usage: Demo WS_URL SPEECH.raw SENTENCE WORKSPACE");
      System.exit(2);
    }
    String url = args[0];
    byte[] speech = Files.readAllBytes(Paths.get(args[1]));
    String sentence = args[2];
    Path workspace = Paths.get(args[3]).toAbsolutePath();
    writeWorkspace(workspace, url, true);

    String library = System.getProperty("orv.library");
    System.load(library);
    App app = new App(speech);
    NativeOrv orv = new NativeOrv(app);
    System.out.println("Orv SDK " + orv.native_get_version() + " loaded from " + new File(library).getName());
    String params = initParams(workspace, url);
    boolean ok = true;

    // The dialog side.
    int init = orv.native_init(params, LOG_LEVEL, false);
    if (init != 0) {
      System.out.println("dialog initialisation: FAILED with " + init);
      ok = false;
    } else {
      System.out.println("voice dialog: \"" + sentence + "\", " + speech.length / 32
          + " ms of speech, the cloud detects its end");
      app.startDialog();
      int start = orv.native_start_dialog(VAD_MODE, null);
      if (start != 0) {
        System.out.println("voice dialog: FAILED to start, " + start);
        ok = false;
      } else {
        // The cloud ends the speech: the dialog finishes by itself.
        boolean finished = app.waitFinish(speech.length / 32 + END_OF_SPEECH_WAIT_MS);
        boolean byItself = finished;
        if (!finished) {
          // A cloud that detects no end: the application's stop ends the
          // turn, and its results follow.
          System.out.println("  no end of speech from the cloud: the application stops the dialog");
          orv.native_cancel_dialog(false);
          finished = app.waitFinish(DIALOG_WAIT_MS);
        }
        String missing = app.missing(VOICE_EVENTS);
        boolean good = byItself && finished && app.errors == 0 && missing.isEmpty();
        System.out.println("voice dialog: " + (good ? "ok" : "FAILED") + ", " + app.framesAsked + " frames asked for"
            + (byItself ? ", ended by itself" : ", stopped") + (missing.isEmpty() ? "" : ", no " + missing));
        ok &= good;
      }

      System.out.println("text dialog: \"" + TEXT_QUERY + "\"");
      app.startDialog();
      int text = orv.native_start_text_dialog(true, TEXT_QUERY, null, null);
      boolean finished = text == 0 && app.waitFinish(DIALOG_WAIT_MS);
      boolean good = finished && app.errors == 0;
      System.out.println("text dialog: " + (good ? "ok" : "FAILED (" + text + ")"));
      ok &= good;
    }

    // The synthesis side.
    int ttsInit = orv.native_tts_init(params, LOG_LEVEL, false);
    if (ttsInit != 0) {
      System.out.println("synthesis initialisation: FAILED with " + ttsInit);
      ok = false;
    } else {
      System.out.println("synthesis: \"" + SYNTHESIS_TEXT + "\"");
      int play = orv.native_tts_play("1", SYNTHESIS_TASK, SYNTHESIS_TEXT);
      boolean ended = play == 0 && app.waitSynthesis(SYNTHESIS_WAIT_MS);
      byte[] pcm;
      synchronized (app) {
        pcm = app.audio.toByteArray();
      }
      Path wav = workspace.resolve("synthesis.wav");
      writeWav(wav, pcm);
      boolean good = ended && app.ttsEnd == 1 && pcm.length > 0;
      System.out.println("synthesis: " + (good ? "ok" : "FAILED (play " + play + ", end event " + app.ttsEnd
          + ", code " + app.ttsCode + ")") + ", " + pcm.length / 32 + " ms of audio, " + app.volumes
          + " volume levels");
      System.out.println("  wav " + wav);
      ok &= good;
    }

    orv.native_release();
    orv.native_tts_release();
    System.out.println("demo finished");
    System.out.flush();
    System.exit(ok ? 0 : 1);
  }
}
