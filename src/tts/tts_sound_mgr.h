// The audio path of one synthesis handle between the synthesizer and the
// application: the effect chain around libsox (TtsEffectorItf) and the sound
// manager that applies effects, gain control and the volume factor to each
// block of a task.
//
// Only 16-bit PCM ("pcm") is processed; audio in any other format (mp3, wav,
// alaw, ...) passes through byte for byte. A block may end in the middle of a
// sample: the odd byte is carried to the next block, so the output does not
// depend on how the audio is cut. The output buffer grows to fit whatever a
// block produces. Log tag "TtsSoundMgr".
//
// Thread-safety: a TtsSoundMgr is used by one thread at a time (the thread
// that delivers the task's audio). TtsEffectorItf may be stopped from
// another thread: its lock guards the chain, and Process and Drain hold it
// while a block runs through the chain.
#ifndef ORV_TTS_TTS_SOUND_MGR_H_
#define ORV_TTS_TTS_SOUND_MGR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_safety.h"
#include "tts/effector/effect_chain.h"

class TtsParams;

// Where a task's audio comes from (the synthesizer sets it).
enum TtsDataSource { kTtsDataSourceLocal = 0, kTtsDataSourceCloud = 2 };

enum TtsSoundFlag {
  kSoundFlagVolume = 4,
  kSoundFlagEffector = 8,
  kSoundFlagDecode = 32,
  kSoundFlagAgc = 64,
};

struct TtsSoundParams {
  std::string format = "pcm";
  int sample_rate = 16000;
  float pitch = 1.0f;
  float speed = 1.0f;
  float volume = 1.0f;
  bool agc = true;
  std::string highpass;
  int bgm_flag = 0;  // carried, not used here
  float bgm_volume = 1.0f;
  std::string bgm_file;

  // The task's values from the handle's parameters.
  static TtsSoundParams FromParams(const TtsParams& params);
};

class TtsEffectorItf {
 public:
  TtsEffectorItf() = default;
  ~TtsEffectorItf();
  TtsEffectorItf(const TtsEffectorItf&) = delete;
  TtsEffectorItf& operator=(const TtsEffectorItf&) = delete;

  // Replaces any chain by a new one built from `effect`. Always true.
  bool Start(const std::string& effect, int sample_rate);
  // Appends the chain's output for the block; returns the number appended
  // (0 without samples or chain).
  int Process(const int16_t* samples, int count, std::vector<int16_t>* destination);
  // Appends the chain's tails and destroys the chain; returns the number
  // appended.
  int Drain(std::vector<int16_t>* destination);
  void Stop();

 private:
  orv::Mutex mutex_;
  std::unique_ptr<corv_effector::EffectChain> chain_ GUARDED_BY(mutex_);
};

class TtsSoundMgr {
 public:
  // The output buffer's first size; it grows when a block needs more.
  static constexpr size_t kOutputBufferBytes = 24000;
  // The effect chain always runs at this rate.
  static constexpr int kEffectRate = 16000;

  TtsSoundMgr();
  ~TtsSoundMgr();
  TtsSoundMgr(const TtsSoundMgr&) = delete;
  TtsSoundMgr& operator=(const TtsSoundMgr&) = delete;

  // A new task: copies its parameters; not started, no flags.
  bool SetParams(const TtsSoundParams& params);
  // One block of the task's audio (bytes). The answer points at the output
  // buffer, valid until the next call; *out_length its byte count.
  const char* Process(int data_source, const char* samples, int length, int* out_length);
  // The end of the task: the effect tails. Null, with *out_length 0, when the
  // module never started.
  const char* Drain(int* out_length);
  // Each sample times `factor` (single precision), truncated toward zero
  // and clamped to -32767 .. 32767.
  static void MdifyAmpitude(int16_t* samples, int count, float factor);

  int flags() const { return flags_; }
  const std::string& effect_string() const { return effect_; }

 private:
  bool StartModule(int data_source);
  const char* ProcessData(const char* samples, int length, int* out_length, bool drain);
  void GainAndVolume(int16_t* samples, int count);
  bool IsPcm() const;

  int flags_ = 0;
  bool started_ = false;
  bool agc_ready_ = false;  // nothing sets it: gain control never changes samples
  TtsSoundParams params_;
  std::string effect_;
  std::vector<char> output_;
  std::vector<int16_t> samples_;  // work area of one block
  bool has_odd_byte_ = false;     // first byte of a sample split across blocks
  char odd_byte_ = 0;
  TtsEffectorItf effector_;
};

#endif  // ORV_TTS_TTS_SOUND_MGR_H_
