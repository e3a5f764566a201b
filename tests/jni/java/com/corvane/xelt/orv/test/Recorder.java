package com.corvane.xelt.orv.test;

import com.corvane.xelt.orv.AsrResult;
import com.corvane.xelt.orv.KwsResult;
import com.corvane.xelt.orv.NativeOrv;
import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** A listener that records every callback and answers as a test tells it. */
final class Recorder implements NativeOrv.Listener {
  static final class Event {
    final int event;
    final int code;
    final boolean finish;
    final KwsResult kws;
    final AsrResult asr;
    final String thread;

    Event(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
      this.event = event;
      this.code = code;
      this.finish = finish;
      this.kws = kws;
      this.asr = asr;
      this.thread = Thread.currentThread().getName();
    }
  }

  static final class TtsEvent {
    final int event;
    final byte[] taskId;
    final int code;

    TtsEvent(int event, byte[] taskId, int code) {
      this.event = event;
      this.taskId = taskId;
      this.code = code;
    }
  }

  /** What onNeedAudio does. */
  enum AudioAnswer {
    FILL, // writes byte i = (i * 3) & 0xFF and answers the length
    ZERO, // answers 0
    MORE, // fills and answers 1000
    THROW,
    BLOCK, // waits for {@link #unblock} (at most 10 s), then fills and answers the length
  }

  final List<Event> events = new ArrayList<>();
  final List<TtsEvent> ttsEvents = new ArrayList<>();
  final List<byte[]> ttsInfos = new ArrayList<>();
  final ByteArrayOutputStream ttsAudio = new ByteArrayOutputStream();
  final List<Integer> ttsVolumes = new ArrayList<>();
  final List<Integer> audioStates = new ArrayList<>();
  final List<Float> levels = new ArrayList<>();
  int ttsDataCalls = 0;
  int needAudioCalls = 0;
  int needAudioReturned = 0;

  volatile AudioAnswer audioAnswer = AudioAnswer.FILL;
  volatile boolean throwOnEvent = false;
  volatile boolean throwOnTts = false;
  volatile boolean throwOnAudioState = false;
  // When set, each event on "event_callback_thread" waits for it (at most 10 s).
  volatile CountDownLatch eventGate = null;
  volatile CountDownLatch unblock = new CountDownLatch(1);
  // When set, run by onEvent with the event, once it is recorded.
  volatile java.util.function.IntConsumer onEventDo = null;

  static byte[] pattern(int length) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) bytes[i] = (byte) (i * 3);
    return bytes;
  }

  @Override
  public void onEvent(int event, int code, boolean finish, KwsResult kws, AsrResult asr) {
    CountDownLatch gate = eventGate;
    if (gate != null && Thread.currentThread().getName().equals("event_callback_thread")) {
      try {
        gate.await(10, TimeUnit.SECONDS);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
    synchronized (this) {
      events.add(new Event(event, code, finish, kws, asr));
    }
    java.util.function.IntConsumer then = onEventDo;
    if (then != null) then.accept(event);
    if (throwOnEvent) throw new IllegalStateException("listener fails on purpose");
  }

  @Override
  public int onNeedAudio(byte[] buffer, int length) {
    synchronized (this) {
      needAudioCalls++;
    }
    try {
      switch (audioAnswer) {
        case ZERO:
          return 0;
        case THROW:
          throw new IllegalStateException("audio source fails on purpose");
        case BLOCK:
          try {
            unblock.await(10, TimeUnit.SECONDS);
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
          }
          System.arraycopy(pattern(length), 0, buffer, 0, length);
          return length;
        case MORE:
          System.arraycopy(pattern(buffer.length), 0, buffer, 0, buffer.length);
          return 1000;
        case FILL:
        default:
          System.arraycopy(pattern(length), 0, buffer, 0, length);
          return length;
      }
    } finally {
      synchronized (this) {
        needAudioReturned++;
      }
    }
  }

  @Override
  public void onAudioState(int state) {
    synchronized (this) {
      audioStates.add(state);
    }
    if (throwOnAudioState) throw new IllegalStateException("audio state fails on purpose");
  }

  @Override
  public synchronized void onRms(float level) {
    levels.add(level);
  }

  @Override
  public void onTtsEvent(int event, byte[] taskId, int code) {
    synchronized (this) {
      ttsEvents.add(new TtsEvent(event, taskId, code));
    }
    if (throwOnTts) throw new IllegalStateException("synthesis listener fails on purpose");
  }

  @Override
  public synchronized void onTtsData(byte[] info, int infoLength, byte[] audio) {
    ttsDataCalls++;
    ttsInfos.add(info);
    ttsAudio.write(audio, 0, audio.length);
  }

  @Override
  public synchronized void onTtsVolume(int volume) {
    ttsVolumes.add(volume);
  }

  synchronized int eventCount() {
    return events.size();
  }

  synchronized Event lastEvent() {
    return events.isEmpty() ? null : events.get(events.size() - 1);
  }

  synchronized int ttsEventCount() {
    return ttsEvents.size();
  }

  synchronized int volumeCount() {
    return ttsVolumes.size();
  }

  synchronized int stateCount() {
    return audioStates.size();
  }

  synchronized int levelCount() {
    return levels.size();
  }
}
