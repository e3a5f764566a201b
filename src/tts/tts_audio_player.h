// The audio output of one synthesis handle. No audio device is opened: each
// block the synthesizer delivers runs through the sound manager (effects,
// gain control, volume factor) and reaches the application's data callback
// with its information text and task id; volume levels computed from the
// output reach the volume callback. With `callback_raw_data` the cloud has
// already applied pitch, speed and volume, and the application receives the
// cloud audio unchanged (the sound manager still runs, keeping its state).
//
// States: idle -> Start -> busy -> (completion or failure event, Cancel,
// Reset) -> idle; Start on a busy player fails.
//
// Threads: Init, Start, Join and Reset run on the handle's routine thread;
// Distribute runs on the thread that delivers audio (the cloud receive
// thread); Cancel, SetStateId, Pause and Resume on the controlling threads.
// No worker thread is ever started. The cancelled, completed and idle flags
// are atomic; one mutex serialises the shaping of a block with Start and
// Release. The data and volume callbacks run after it, with no lock held, on
// a copy of the shaped block; a data callback must still not call Start or
// Release of its own player.
#ifndef ORV_TTS_TTS_AUDIO_PLAYER_H_
#define ORV_TTS_TTS_AUDIO_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/thread_safety.h"
#include "tts/tts_listener.h"
#include "tts/tts_sound_mgr.h"

class TtsParams;

// Events the synthesizer hands to Distribute.
enum TtsPlayEvent { kTtsPlayData = 2, kTtsPlayCompleted = 3, kTtsPlayFailed = 4 };

// Every kVolumeWindow samples of output give one level, from their last
// kVolumeTail samples: 10 x log10(1e-6 + sum of squares), at least 0.
class TtsVolumeMeter {
 public:
  static constexpr size_t kVolumeWindow = 10000;
  static constexpr size_t kVolumeTail = 100;

  // Feeds little-endian 16-bit bytes (an odd byte waits for the next call);
  // calls `report` with each level.
  template <typename Report>
  void Feed(const char* bytes, size_t length, Report report);
  size_t fill() const { return samples_.size(); }

 private:
  int Level() const;
  std::vector<int16_t> samples_;
  bool has_odd_byte_ = false;
  char odd_byte_ = 0;
};

class TtsAudioPlayer {
 public:
  // The audio buffer's first capacity and growth step: rate x kBufferSeconds
  // bytes.
  static constexpr int kBufferSeconds = 10;

  TtsAudioPlayer(int64_t handle, CorvTts::TextToSpeechListener* listener, int sample_rate);
  ~TtsAudioPlayer();
  TtsAudioPlayer(const TtsAudioPlayer&) = delete;
  TtsAudioPlayer& operator=(const TtsAudioPlayer&) = delete;

  // smart_engine <= 0: audio and volume buffers; 1: volume buffer only;
  // 2 or more: neither, so no volume levels. Always true.
  bool Init(int smart_engine);
  // A new task. `data_source` is the player's value that the synthesizer
  // fills (kTtsDataSourceCloud or kTtsDataSourceLocal); it must outlive the
  // task. False when the previous task has not ended.
  bool Start(const std::atomic<int>* data_source, const TtsParams* params);
  // One event of the synthesizer: data (audio and/or information text),
  // completed or failed. `buffered` appends data events to the audio buffer
  // instead of playing them. Always true.
  bool Distribute(bool buffered, int event, const char* task_id, const char* info, int info_len, const char* audio,
                  int audio_len);
  void Join();
  void Reset();
  bool Cancel();
  bool Release();
  void SetStateId(int state_id);
  bool Pause() { return true; }
  bool Resume() { return true; }

  bool idle() const { return idle_.load(); }
  bool completed() const { return completed_.load(); }
  bool cancelled() const { return cancelled_.load(); }
  int last_event() const { return last_event_.load(); }
  int state_id() const { return state_id_.load(); }

 private:
  void Play(int event, const char* task_id, const char* info, int info_len, const char* audio, int audio_len);
  void JoinWorker();

  const int64_t handle_;
  CorvTts::TextToSpeechListener* const listener_;
  const int sample_rate_;
  const std::atomic<int>* data_source_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> idle_{true};
  bool raw_ = false;
  bool pcm_ = true;
  std::atomic<int> state_id_{2};
  std::atomic<int> last_event_{0};

  orv::Mutex play_mutex_;  // serialises shaping with Start and Release
  std::unique_ptr<TtsVolumeMeter> volume_ GUARDED_BY(play_mutex_);
  orv::Mutex audio_buffer_mutex_;
  std::unique_ptr<std::vector<char>> audio_buffer_ GUARDED_BY(audio_buffer_mutex_);

  orv::Mutex worker_mutex_;
  orv::CondVar worker_cv_;
  std::thread worker_;  // never started in this system

  TtsSoundMgr sound_ GUARDED_BY(play_mutex_);
};

template <typename Report>
void TtsVolumeMeter::Feed(const char* bytes, size_t length, Report report) {
  size_t pos = 0;
  auto take = [&](uint8_t lo, uint8_t hi) {
    samples_.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    if (samples_.size() == kVolumeWindow) {
      report(Level());
      samples_.clear();
    }
  };
  if (has_odd_byte_ && length > 0) {
    take(static_cast<uint8_t>(odd_byte_), static_cast<uint8_t>(bytes[0]));
    has_odd_byte_ = false;
    pos = 1;
  }
  for (; pos + 1 < length; pos += 2) take(static_cast<uint8_t>(bytes[pos]), static_cast<uint8_t>(bytes[pos + 1]));
  if (pos < length) {
    odd_byte_ = bytes[pos];
    has_odd_byte_ = true;
  }
}

#endif  // ORV_TTS_TTS_AUDIO_PLAYER_H_
