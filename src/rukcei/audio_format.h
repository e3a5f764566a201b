// Input audio formats of the local engine, the audio frame handed to the
// recognizer, and the recognizer adapter that forwards recognizer callbacks
// to the engine's listener.
//
// Thread-safety: the format table is constant. A frame list belongs to the
// call that made it. The adapter runs on the recognizer's callback thread;
// its listener is set by the engine before each turn's threads start.
#ifndef ORV_RUKCEI_AUDIO_FORMAT_H_
#define ORV_RUKCEI_AUDIO_FORMAT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rukcei/asr_cei_listener.h"
#include "ruksdk/sr.h"

namespace rukcei {

struct CeiAudioFormat {
  int32_t index;
  const char* name;
  int32_t channels;
  int32_t sample_rate;
  int32_t bits;
  int32_t samples_per_block;  // 20 ms, all channels together
  int32_t bytes_per_block;
  int32_t reserved;
};

constexpr int32_t kAudioFormatCount = 16;
constexpr int32_t kFormat8K16BitMono = 0;
constexpr int32_t kFormat16K16BitMono = 1;

// Lookups answer -1 (or null) outside the table.
int32_t FormatIndexOf(const char* name);  // ignoring case
const char* FormatName(int32_t index);
int32_t FormatChannels(int32_t index);
int32_t FormatSampleRate(int32_t index);
int32_t FormatBits(int32_t index);
int32_t FormatSamplesPerBlock(int32_t index);

// One frame for the recognizer: an owned, zero-filled sample buffer.
struct AudioFrame {
  static constexpr int kReservedChannels = 16;
  static constexpr int kReservedBytes = 128;

  AudioFrame(int32_t sample_count, int32_t bits, int32_t channels);

  std::vector<int16_t> samples;
  int32_t sample_count;
  std::array<float, kReservedChannels> channel_gains;
  std::array<uint8_t, kReservedBytes> reserved_bytes{};
  int32_t reserved_value = -1;
  int32_t bits;
  int32_t bytes_per_sample;
  int32_t channels;
};

// The frames of one block, and the sound processor's marks.
struct AudioFrameList {
  std::vector<std::unique_ptr<AudioFrame>> frames;
  bool flag = false;
  bool speech_end = false;
  void Free() { frames.clear(); }
};

// Passes recognizer callbacks on to the engine's listener; drops them while
// no listener is set. Result states other than 1 and 2 become 0; debug WAV
// paths arrive with type 5.
class SdkSrListener : public ruksdk::SrListener {
 public:
  SdkSrListener() = default;
  ~SdkSrListener() override = default;

  void OnVoiceStart() override;
  void OnVoiceData(const unsigned char* data, int length) override;
  void OnVoiceEnd() override;
  void OnSrResult(const char* text, int state) override;
  void OnDebugWavPath(const char* path) override;
  void SetListener(AsrCeiListener* listener) { listener_.store(listener); }

 private:
  std::atomic<AsrCeiListener*> listener_{nullptr};
};

}  // namespace rukcei

#endif  // ORV_RUKCEI_AUDIO_FORMAT_H_
