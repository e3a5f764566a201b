// Audio set-ups of the device, read from the "audio_config" object of the
// SDK configuration file.
//
// An AudioConfig describes one set-up: the microphone stream the recorder
// reads (name, rate, sample width, channels, read interval, frame and package
// sizes), the local-engine audio format that fits it, and the loudspeaker
// side. It is a plain value: a recorder track keeps its own copy.
//
// Frame and package sizes of a parsed set-up are always positive and fit 32
// bits: a member whose sizes would not is refused like any unusable member.
//
// Thread-safety: a value type without shared state; the functions below may
// run on any thread.
#ifndef ORV_AUDIO_AUDIO_CONFIG_H_
#define ORV_AUDIO_AUDIO_CONFIG_H_

#include <json/value.h>

#include <cstdint>
#include <vector>

enum AMModuleType {
  kAMModuleTypeDefault = 0,
  kAMModuleTypeInternal = 1,
  kAMModuleTypeLooper = 2,
};

class AudioConfig {
 public:
  static constexpr int kNameSize = 64;  // at most 63 characters used

  AudioConfig();

  const char* GetMicName() const { return mic_name_; }
  bool IsDebugHeapPollution() const { return debug_heap_pollution_; }
  // A record with this clear counts as no configuration.
  bool IsValid() const { return valid_; }
  bool IsEnableDcdr() const { return enable_dcdr_; }
  int32_t GetId() const { return id_; }
  int32_t GetFrameLen() const { return frame_len_; }        // bytes of one local-engine frame
  int32_t GetPackageSize() const { return package_size_; }  // bytes of one audio package
  int32_t GetMicChannels() const { return mic_channels_; }
  int32_t GetSampleRate() const { return sample_rate_; }
  int32_t GetBitsPerSample() const { return bits_per_sample_; }
  int32_t GetMicMixType() const { return mic_mix_type_; }
  int32_t GetMicPeriodSize() const { return mic_period_size_; }
  int32_t GetRecordingInterval() const { return recording_interval_; }  // ms between two reads
  int32_t GetModuleType() const { return module_type_; }
  int32_t GetOpenCode0() const { return open_code0_; }
  int32_t GetSampleFormat() const { return sample_format_; }
  int32_t GetFrameSampleFormat() const { return frame_sample_format_; }
  int32_t GetSampleRateCode() const { return sample_rate_code_; }
  int32_t GetCeiAudioFormat() const { return cei_audio_format_; }
  int32_t GetOpenCode1() const { return open_code1_; }
  int32_t GetOpenCode2() const { return open_code2_; }
  const char* GetSpeakerName() const { return speaker_name_; }
  int32_t GetSpeakerChannels() const { return speaker_channels_; }
  int32_t GetSpeakerMixType() const { return speaker_mix_type_; }
  int32_t GetSpeakerPeriodSize() const { return speaker_period_size_; }
  int32_t GetSpeakerVolume() const { return speaker_volume_; }  // 0 to 100
  int32_t GetSpeakerBitsPerSample() const { return speaker_bits_per_sample_; }
  int32_t GetSpeakerSampleRate() const { return speaker_sample_rate_; }
  int32_t GetSpeakerSampleFormat() const { return speaker_sample_format_; }
  int32_t GetSpeakerSampleRateCode() const { return speaker_sample_rate_code_; }
  int32_t GetSpeakerCode1() const { return speaker_code1_; }
  int32_t GetSpeakerCode2() const { return speaker_code2_; }

  // Null in a plain record; a recorder track points its own copy at the
  // track that holds it. Not owned.
  void* GetTrack() const { return track_; }
  void SetTrack(void* track) { track_ = track; }

 private:
  friend int32_t ParseAudioConfig(int32_t id, const Json::Value& member, std::vector<AudioConfig>* configs);
  friend int32_t AddDefaultAudioConfig(std::vector<AudioConfig>* configs);

  char mic_name_[kNameSize];
  bool debug_heap_pollution_ = false;
  bool valid_ = false;
  bool enable_dcdr_ = false;
  int32_t id_ = -1;
  int32_t frame_len_ = 0;
  int32_t package_size_;
  int32_t mic_channels_ = 0;
  int32_t sample_rate_;
  int32_t bits_per_sample_;
  int32_t mic_mix_type_ = 0;
  int32_t mic_period_size_;
  int32_t recording_interval_ = 0;
  int32_t module_type_ = kAMModuleTypeDefault;
  int32_t open_code0_ = 0;
  int32_t sample_format_;
  int32_t frame_sample_format_;
  int32_t sample_rate_code_;
  int32_t cei_audio_format_;
  int32_t open_code1_;
  int32_t open_code2_;
  char speaker_name_[kNameSize];
  int32_t speaker_channels_;
  int32_t speaker_mix_type_ = 0;
  int32_t speaker_period_size_;
  int32_t speaker_volume_;
  int32_t speaker_bits_per_sample_;
  int32_t speaker_sample_rate_;
  int32_t speaker_sample_format_;
  int32_t speaker_sample_rate_code_;
  int32_t speaker_code1_;
  int32_t speaker_code2_;
  void* track_ = nullptr;
};

// Reads the SDK configuration file at `path` and appends one record per
// accepted "audio_config" member (ids: the member's position among the
// member names in byte order), or the default set-up when the file cannot be
// read or is not JSON. A file without "audio_config" appends nothing.
// Returns 0.
int32_t ReadAudioConfigs(const char* path, std::vector<AudioConfig>* configs);

// Parses one member into a record and appends it when it is accepted.
// Returns 0 in every case.
int32_t ParseAudioConfig(int32_t id, const Json::Value& member, std::vector<AudioConfig>* configs);

// Appends the default set-up: 16000 Hz, 16 bits, mono, 640-byte frames,
// 3200-byte packages, read every 10 ms. Returns 0.
int32_t AddDefaultAudioConfig(std::vector<AudioConfig>* configs);

// Bytes of one sample for a sample-width code (1 to 7); -1 for codes without
// a size.
int32_t GetBytesPerSample(int32_t code);

#endif  // ORV_AUDIO_AUDIO_CONFIG_H_
