/*
 * Holds a fixed table of audio formats, looked up by name or index, and forwards recognizer
 * callbacks to the engine's listener. A name is first turned into an index, which the accessors
 * then use to read single values from the table. The adapter methods share one atomic listener
 * pointer and drop the event when it is null.
 */
#include "rukcei/audio_format.h"

#include <strings.h>

#include "pemb/logger.h"

namespace rukcei {
namespace {

constexpr const char* kAdapterTag = "RukCei::SdkListener";

// A row's position must equal its first number, since Row indexes by position while FormatIndexOf
// returns the stored number. Block sizes cover 20 ms over all channels: row 9 has 16000 * 0.02 * 8
// = 2560 samples, at 4 bytes each 10240 bytes.
const CeiAudioFormat kFormats[kAudioFormatCount] = {
    {0, "8K16BitMono", 1, 8000, 16, 160, 320, 0},
    {1, "16K16BitMono", 1, 16000, 16, 320, 640, 0},
    {2, "16K16BitStereo_1Ref_2Mic", 2, 16000, 16, 640, 1280, 0},
    {3, "16K16BitStereo_1Mic_2Ref", 2, 16000, 16, 640, 1280, 0},
    {4, "16K16BitStereo_12Mic_3Ref", 3, 16000, 16, 960, 1920, 0},
    {5, "16K16BitStereo_12Mic_34Ref", 4, 16000, 16, 1280, 2560, 0},
    {6, "16K16BitStereo_4Mic", 4, 16000, 16, 1280, 2560, 0},
    {7, "16K16BitStereo_6Mic", 6, 16000, 16, 1920, 3840, 0},
    {8, "16K16BitStereo_1To6Mic_78Ref", 8, 16000, 16, 2560, 5120, 0},
    {9, "16K32BitStereo_1To6Mic_78Ref", 8, 16000, 32, 2560, 10240, 0},
    {10, "32K16BitStereo_8Mic", 8, 32000, 16, 5120, 10240, 0},
    {11, "48K16BitStereo_8Mic", 8, 48000, 16, 7680, 15360, 0},
    {12, "16K16BitStereo_10Mic", 10, 16000, 16, 3200, 6400, 0},
    {13, "32K16BitStereo_10Mic", 10, 32000, 16, 6400, 12800, 0},
    {14, "16K16BitStereo_12Mic", 12, 16000, 16, 3840, 7680, 0},
    {15, "16K32BitStereo_12Mic", 12, 16000, 32, 3840, 15360, 0},
};

const CeiAudioFormat* Row(int32_t index) {
  return index >= 0 && index < kAudioFormatCount ? &kFormats[index] : nullptr;
}

}  // namespace

// Letter case is ignored, so "16k16bitmono" gives 1. The -1 for a null or unknown name can go
// straight to the accessors, which answer it with null or -1.
int32_t FormatIndexOf(const char* name) {
  if (name == nullptr) return -1;
  for (const CeiAudioFormat& f : kFormats) {
    if (strcasecmp(name, f.name) == 0) return f.index;
  }
  return -1;
}

const char* FormatName(int32_t index) { return Row(index) ? Row(index)->name : nullptr; }
int32_t FormatChannels(int32_t index) { return Row(index) ? Row(index)->channels : -1; }
int32_t FormatSampleRate(int32_t index) { return Row(index) ? Row(index)->sample_rate : -1; }
int32_t FormatBits(int32_t index) { return Row(index) ? Row(index)->bits : -1; }
int32_t FormatSamplesPerBlock(int32_t index) { return Row(index) ? Row(index)->samples_per_block : -1; }

// Storage is counted in 16-bit units, rounded up: 2560 samples of 32 bits take (10240 + 1) / 2 =
// 5120 zeroed units. A count of zero or less allocates none, yet sample_count keeps it as given.
AudioFrame::AudioFrame(int32_t count, int32_t frame_bits, int32_t frame_channels)
    : samples(static_cast<size_t>(count > 0 ? (count * (frame_bits / 8) + 1) / 2 : 0), 0),
      sample_count(count),
      bits(frame_bits),
      bytes_per_sample(frame_bits / 8),
      channels(frame_channels) {
  channel_gains.fill(1.0f);
}

void SdkSrListener::OnVoiceStart() {
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the listener in between.
  AsrCeiListener* listener = listener_.load();
  if (listener == nullptr) return;
  pemb::LogInfo(kAdapterTag, "%s", "OnVoiceStart");
  listener->OnVoiceStart();
}

void SdkSrListener::OnVoiceData(const unsigned char* data, int length) {
  AsrCeiListener* listener = listener_.load();
  if (listener == nullptr) return;
  pemb::LogVerbose(kAdapterTag, "%s: %d bytes", "OnVoiceData", length);
  listener->OnVoiceData(data, length);
  pemb::LogVerbose(kAdapterTag, "%s: %d bytes finished", "OnVoiceData", length);
}

void SdkSrListener::OnVoiceEnd() {
  AsrCeiListener* listener = listener_.load();
  if (listener == nullptr) return;
  pemb::LogInfo(kAdapterTag, "%s", "OnVoiceEnd");
  listener->OnVoiceEnd();
}

void SdkSrListener::OnSrResult(const char* text, int state) {
  AsrCeiListener* listener = listener_.load();
  if (listener == nullptr) return;
  pemb::LogInfo(kAdapterTag, "%s: state %d", "OnSrResult", state);
  // States other than 1 and 2 collapse to 0, and null text becomes empty, so the listener needs no
  // null check.
  listener->OnSrResult(text != nullptr ? text : "", state == 2 || state == 1 ? state : 0);
}

void SdkSrListener::OnDebugWavPath(const char* path) {
  AsrCeiListener* listener = listener_.load();
  if (listener == nullptr) return;
  pemb::LogInfo(kAdapterTag, "%s: %s", "OnDebugWavPath", path != nullptr ? path : "");
  listener->OnDebugWavPath(kCeiDebugWavTypeRecognizer, path != nullptr ? path : "");
}

}  // namespace rukcei
