/*
 * Turns the "audio_config" object of a JSON file into a list of recorder and speaker settings, one
 * record for each member it accepts. ReadAudioConfigs loads and parses the file, then hands every
 * member to ParseAudioConfig, which reads the fields, derives the stream codes, byte sizes and
 * local-engine format, and appends the record only at its very end. A refused member therefore
 * leaves nothing behind but its log lines. An unreadable or malformed file yields one built-in
 * record from AddDefaultAudioConfig instead. The functions share no mutable state; results go only
 * into the caller's vector, which is appended to and not cleared first.
 */
#include "audio/audio_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include "core/json_writer.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "AUDIO_CONFIG";

constexpr int32_t kDefaultPackageSize = 6400;  // of a record no member filled
constexpr int32_t kDefaultRate = 16000;
constexpr int32_t kDefaultBits = 16;
constexpr int32_t kDefaultMicPeriodSize = 160;
constexpr int32_t kDefaultSpeakerPeriodSize = 960;
// Upper bound of the speaker volume, and also the volume used when none is configured.
constexpr int32_t kMaxVolume = 100;
constexpr int32_t kDefaultRecordingInterval = 10;  // ms
constexpr int32_t kZeroTimeFrameLen = 640;         // a frame time of 0 means 20 ms of the default stream
constexpr int32_t kZeroTimePackageSize = 3200;     // a package time of 0 means 100 ms of the default stream
constexpr int32_t kOpenCode1 = 3;
constexpr int32_t kOpenCode2 = 2;
constexpr int kMsPerSecond = 1000;
constexpr int kBitsPerByte = 8;

// Sample-width codes.
constexpr int32_t kWidthCode8Bit = 1;
constexpr int32_t kWidthCode16Bit = 2;
constexpr int32_t kWidthCode32Bit = 6;
// Sample-rate code of any rate the table does not name (16000 Hz included).
constexpr int32_t kRateCodeOther = 4;
// Construction values of the stream codes, before a member fills them.
constexpr int32_t kUnsetWidthCode = 1;
constexpr int32_t kUnsetRateCode = 1;
constexpr int32_t kUnsetCode1 = 2;
constexpr int32_t kUnsetCode2 = 1;

// Local-engine audio formats.
constexpr int32_t kCeiFormat8K16BitMono = 0;
constexpr int32_t kCeiFormat16K16BitMono = 1;

// Any width other than 8 or 32 gets the 16-bit code, so 24 gives 2. This function refuses nothing;
// for the microphone it is SelectCeiFormat that later drops the member, since it accepts only 16
// and 32 bits.
int32_t WidthCode(int32_t bits) {
  if (bits == 8) return kWidthCode8Bit;
  if (bits == 32) return kWidthCode32Bit;
  return kWidthCode16Bit;
}

// A rate outside the table shares the code of 16000, so 22050 also gives 4. Having a code does not
// make a microphone rate usable: 44100 maps to 8 here, yet SelectCeiFormat has no entry for it and
// the member is dropped.
int32_t RateCode(int32_t rate) {
  switch (rate) {
    case 8000: return 1;
    case 24000: return 6;
    case 32000: return 7;
    case 44100: return 8;
    case 48000: return 9;
    case 96000: return 12;
    default: return kRateCodeOther;
  }
}

// The field must hold kNameSize bytes. A longer text is cut to kNameSize - 1 bytes to leave room
// for the terminator, which is written in every case, so an empty text gives an empty name.
void CopyName(char* field, const std::string& text) {
  const size_t n = std::min(text.size(), static_cast<size_t>(AudioConfig::kNameSize - 1));
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// A member's value that is present; a value of the wrong kind is reported
// and then treated as absent.
const Json::Value* Present(const Json::Value* section, const char* key) {
  // Accepting a null section lets the readers below run unchanged when "mic" or "speaker" is
  // missing: each key then simply counts as absent.
  return section == nullptr ? nullptr : orv::JsonMember(*section, key);
}

// Top-level keys are reported with an empty section name, which drops the slash: "module_type" as
// opposed to "mic/name". The section name itself must not be null.
void WrongType(const char* section_name, const char* key) {
  if (section_name[0] == '\0') {
    LogW(kTag, "%s has a wrong json type, ignored", key);
  } else {
    LogW(kTag, "%s/%s has a wrong json type, ignored", section_name, key);
  }
}

// After the fixed "cannnot find ..." line of a required number: when the key
// is there with a value that is not an integer, says so, naming the key.
void RequiredNotInt(const Json::Value* section, const char* section_name, const char* key) {
  if (Present(section, key) != nullptr) {
    LogE(kTag, "%s/%s is present but not an integer: the audio_config member is dropped", section_name, key);
  }
}

// Returns true only when an integer was stored. Absent and wrong-kind values both give false, and
// only the second is logged here, so callers treat them alike and fall back to a default or drop
// the member. ReadBool and ReadText follow the same contract.
bool ReadInt(const Json::Value* section, const char* section_name, const char* key, int32_t* out) {
  const Json::Value* value = Present(section, key);
  if (value == nullptr) return false;
  if (orv::JsonAsInt(*value, out)) return true;
  WrongType(section_name, key);
  return false;
}

bool ReadBool(const Json::Value* section, const char* section_name, const char* key, bool* out) {
  const Json::Value* value = Present(section, key);
  if (value == nullptr) return false;
  if (orv::JsonAsBool(*value, out)) return true;
  WrongType(section_name, key);
  return false;
}

bool ReadText(const Json::Value* section, const char* section_name, const char* key, std::string* out) {
  const Json::Value* value = Present(section, key);
  if (value == nullptr) return false;
  if (orv::JsonAsString(*value, out)) return true;
  WrongType(section_name, key);
  return false;
}

// Only the text is lowered, so the needle must already be lower case or it can never match.
bool ContainsNoCase(const std::string& text, const char* needle) {
  std::string lower = text;
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

// bytes/8 x rate x ms x channels / 1000, or -1 when that is not a positive
// 32-bit size (a negative time, a zero result, an overflow).
int32_t StreamBytes(int32_t bits, int32_t rate, int32_t ms, int32_t channels) {
  // Zero is not caught here but by the estimate below. The caller handles a time of 0 before
  // calling, so it never gets that far.
  if (ms < 0) return -1;
  // Whole bytes only: 16 bits give 2, and a width below 8 gives 0, which makes the result zero and
  // therefore refused.
  const int64_t bytes_per_sample = bits / kBitsPerByte;
  // The four factors fit a double exactly enough to see an overflow coming.
  const double estimate = static_cast<double>(bytes_per_sample) * rate * ms * channels / kMsPerSecond;
  // Must come before the integer product, which could overflow 64 bits with extreme configured
  // values. Once the estimate fits 32 bits, the product before the division is at most about 1000
  // times larger and fits easily.
  if (!(estimate > 0) || estimate > std::numeric_limits<int32_t>::max()) return -1;
  // Multiplying first and dividing last keeps the precision. For 16 bits, 16000 Hz, 20 ms and 1
  // channel this is 2 x 16000 x 20 x 1 / 1000 = 640 bytes; 100 ms gives 3200.
  const int64_t bytes = bytes_per_sample * rate * ms * channels / kMsPerSecond;
  // The division can still truncate to zero after a positive estimate: 8 bits at 100 Hz for 1 ms
  // on 1 channel is estimated at 0.1 byte and ends as 0.
  if (bytes <= 0 || bytes > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(bytes);
}

// The local-engine format of the stream; -1 (logged) when none fits.
int32_t SelectCeiFormat(int32_t channels, int32_t rate, int32_t bits, bool lref_rmic, bool mic12_ref34) {
  struct Choice {
    int32_t code;
    const char* name;
  };
  // Stays at -1 with a null name through every refusing branch, so the name doubles as the sign
  // that a format was found.
  Choice choice{-1, nullptr};
  switch (channels) {
    case 1:
      if (rate == 16000) {
        if (bits == 16) {
          choice = {kCeiFormat16K16BitMono, "k16K16BitMono"};
        } else {
          LogE(kTag, "not support such config mono 16k with bits %d", bits);
        }
      } else if (rate == 8000) {
        if (bits == 16) {
          choice = {kCeiFormat8K16BitMono, "k8K16BitMono"};
        } else {
          LogE(kTag, "not support such config mono 8k with bits %d", bits);
        }
      } else {
        LogE(kTag, "not support such config mono with samplerate %d", rate);
      }
      break;
    case 2:
      if (rate == 16000 && bits == 16) {
        // Without "LrefRmic" the stereo stream counts as LmicRref, so a missing or unknown channel
        // format gives code 3.
        choice = lref_rmic ? Choice{2, "k16K16BitStereoLrefRmic"} : Choice{3, "k16K16BitStereoLmicRref"};
      } else if (rate == 96000 && bits == 32) {
        choice = {13, "k16K32BitStereo12Mic"};
      } else {
        LogE(kTag, "not support such config with stereo sample rate %d bits %d", rate, bits);
      }
      break;
    case 4:
      if (rate == 16000 && bits == 16) {
        // The 4-channel counterpart: only "12mic34ref" gives code 5, anything else is taken as
        // four microphones, code 6.
        choice = mic12_ref34 ? Choice{5, "k16K16BitStereo12Mic34Ref"} : Choice{6, "k16K16BitStereo4Mic"};
      } else {
        LogE(kTag, "not support such config with 4ch sample rate %d bits %d", rate, bits);
      }
      break;
    case 8:
      if (rate == 48000) {
        if (bits == 16) {
          choice = {10, "k48K16BitStereo8Mic"};
        } else {
          LogE(kTag, "not support such config with 8ch sample rate 48k bits %d", bits);
        }
      } else if (rate == 32000) {
        if (bits == 16) {
          choice = {9, "k32K16BitStereo8Mic"};
        } else {
          LogE(kTag, "not support such config with 8ch sample rate 32k bits %d", bits);
        }
      } else if (rate == 16000) {
        // 16000 Hz is the only 8-channel rate that also takes 32-bit samples; 32000 and 48000 need
        // 16.
        if (bits == 32) {
          choice = {8, "k16K32BitStereo8mic1To6Speech78Reference"};
        } else if (bits == 16) {
          choice = {7, "k16K16BitStereo8mic1To6Speech78Reference"};
        } else {
          LogE(kTag, "not support such config with 8ch sample rate 16k bits %d", bits);
        }
      } else {
        LogE(kTag, "not support such config with 8ch sample rate %d bits %d", rate, bits);
      }
      break;
    case 10:
      if (rate == 16000) {
        if (bits == 16) {
          choice = {11, "k16K16BitStereo10mic1To8Speech910Reference"};
        } else {
          LogE(kTag, "not support such config with 10ch sample rate 16k bits %d", bits);
        }
      } else if (rate == 32000) {
        if (bits == 16) {
          choice = {12, "k32K16BitStereo10mic1To8Speech910Reference"};
        } else {
          LogE(kTag, "not support such config with 10ch sample rate 32k bits %d", bits);
        }
      } else {
        LogE(kTag, "not support such config with 10ch sample rate %d bits %d", rate, bits);
      }
      break;
    default:
      LogE(kTag, "cannot find such cei format support for mic_channles %d", channels);
      break;
  }
  if (choice.name != nullptr) LogI(kTag, "select cei audio format %s", choice.name);
  return choice.code;
}

}  // namespace

// Gives a record usable values before anything is parsed, so optional keys can be left out of the
// file. The code fields start at placeholder values, which AddDefaultAudioConfig and
// ParseAudioConfig replace before they publish a record.
AudioConfig::AudioConfig()
    : package_size_(kDefaultPackageSize),
      sample_rate_(kDefaultRate),
      bits_per_sample_(kDefaultBits),
      mic_period_size_(kDefaultMicPeriodSize),
      sample_format_(kUnsetWidthCode),
      // Same as sample_format_, so a record that was never parsed still
      // answers a sample size.
      frame_sample_format_(kUnsetWidthCode),
      sample_rate_code_(kUnsetRateCode),
      cei_audio_format_(kCeiFormat16K16BitMono),
      open_code1_(kUnsetCode1),
      open_code2_(kUnsetCode2),
      speaker_channels_(1),
      speaker_period_size_(kDefaultSpeakerPeriodSize),
      speaker_volume_(kMaxVolume),
      speaker_bits_per_sample_(kDefaultBits),
      speaker_sample_rate_(kDefaultRate),
      speaker_sample_format_(kUnsetWidthCode),
      speaker_sample_rate_code_(kUnsetRateCode),
      speaker_code1_(kUnsetCode1),
      speaker_code2_(kUnsetCode2) {
  // Both names must be terminated from the start: the speaker name is optional, and a record
  // without one then reads as an empty string.
  mic_name_[0] = '\0';
  speaker_name_[0] = '\0';
}

// Bytes of one sample for a sample-width code, the reverse of WidthCode for the codes that one
// produces: 1 gives 1, 2 gives 2 and 6 gives 4. Codes 3 and 5 and anything outside 1 to 7 give -1,
// so callers must check before multiplying by it.
int32_t GetBytesPerSample(int32_t code) {
  static constexpr int32_t kBytes[] = {1, 2, -1, 3, -1, 4, 8};
  if (code < 1 || code > 7) return -1;
  return kBytes[code - 1];
}

// Appends one 16000 Hz, 16-bit, mono record with id 0. The rates, widths and speaker values not
// set here come from the constructor, so changing its defaults also changes this record. The codes
// and byte sizes are written out by hand and must be kept in step with them.
int32_t AddDefaultAudioConfig(std::vector<AudioConfig>* configs) {
  AudioConfig config;
  CopyName(config.mic_name_, "default");
  CopyName(config.speaker_name_, "default");
  config.valid_ = true;
  config.id_ = 0;
  config.frame_len_ = kZeroTimeFrameLen;
  // Replaces the constructor's 6400, so this record pushes 100 ms at a time: 2 x 16000 x 100 /
  // 1000 = 3200 bytes.
  config.package_size_ = kZeroTimePackageSize;
  config.mic_channels_ = 1;
  config.recording_interval_ = kDefaultRecordingInterval;
  config.sample_format_ = kWidthCode16Bit;
  config.frame_sample_format_ = kWidthCode16Bit;
  config.sample_rate_code_ = kRateCodeOther;
  config.cei_audio_format_ = kCeiFormat16K16BitMono;
  config.open_code1_ = kOpenCode1;
  config.open_code2_ = kOpenCode2;
  config.speaker_sample_format_ = kWidthCode16Bit;
  config.speaker_sample_rate_code_ = kRateCodeOther;
  config.speaker_code1_ = kOpenCode1;
  config.speaker_code2_ = kOpenCode2;
  configs->push_back(config);
  return 0;
}

// Returns 0 whether the member was accepted or refused; the only sign of acceptance is that the
// vector has grown. Required are the microphone's name, sample_rate, bits_per_sample, channels and
// cei_frame_time_len; every other key is optional. The vector pointer must not be null.
int32_t ParseAudioConfig(int32_t id, const Json::Value& member, std::vector<AudioConfig>* configs) {
  if (member.isNull()) {
    LogE(kTag, "cannot find recorder_config!");
    return 0;
  }
  if (!member.isObject()) {
    LogW(kTag, "this json object type is not orvjson::objectValue.");
    return 0;
  }
  // Filled as a local copy, so an early return at any point discards a half-read record.
  AudioConfig config;
  config.id_ = id;
  LogD(kTag, "id = %d", id);

  std::string module;
  if (!ReadText(&member, "", "module_type", &module)) {
    LogW(kTag, "cannnot find module_type, use default kAMModuleTypeDefault");
    config.module_type_ = kAMModuleTypeDefault;
  } else if (module.empty()) {
    LogW(kTag, "use default module_type kAMModuleTypeDefault");
    config.module_type_ = kAMModuleTypeDefault;
  } else if (ContainsNoCase(module, "default")) {
    LogD(kTag, "set module_type kAMModuleTypeDefault");
    config.module_type_ = kAMModuleTypeDefault;
  } else if (ContainsNoCase(module, "internal")) {
    LogD(kTag, "set module_type kAMModuleTypeInternal");
    config.module_type_ = kAMModuleTypeInternal;
  } else if (ContainsNoCase(module, "loop")) {
    LogD(kTag, "set module_type kAMModuleTypeLooper");
    config.module_type_ = kAMModuleTypeLooper;
  } else {
    LogD(kTag, "use default module_type kAMModuleTypeDefault");
    config.module_type_ = kAMModuleTypeDefault;
  }

  const Json::Value* mic = orv::JsonMember(member, "mic");
  const Json::Value* speaker = orv::JsonMember(member, "speaker");
  if (mic != nullptr && !mic->isObject()) {
    WrongType("", "mic");
    // A "mic" of the wrong kind counts as missing, which then refuses the member for lack of a
    // name. A bad "speaker" below costs only the speaker settings, all of which are optional.
    mic = nullptr;
  }
  if (speaker != nullptr && !speaker->isObject()) {
    WrongType("", "speaker");
    speaker = nullptr;
  }

  std::string name;
  // Checked before the other microphone keys. A null section cannot yield a name, so past this
  // point mic is known to be non-null.
  if (!ReadText(mic, "mic", "name", &name)) {
    LogE(kTag, "no mic name specific for audio_config");
    return 0;
  }
  if (name.empty()) {
    LogE(kTag, "audio_config mic_name is empty!");
    return 0;
  }
  CopyName(config.mic_name_, name);
  // Logs the stored field, so a name that was cut shows as it will be used.
  LogI(kTag, "set audio_config mic_name %s.", config.mic_name_);

  name.clear();
  if (!ReadText(speaker, "speaker", "name", &name)) {
    LogW(kTag, "no speaker name specific for audio_config");
  } else if (name.empty()) {
    LogW(kTag, "audio_config speaker_name is empty!");
  } else {
    CopyName(config.speaker_name_, name);
    LogI(kTag, "set audio_config speaker_name %s.", config.speaker_name_);
  }

  if (!ReadBool(mic, "mic", "debug_heap_pollution", &config.debug_heap_pollution_)) {
    LogW(kTag, "cannnot find debug_heap_pollution, use default false.");
  } else {
    LogD(kTag, "debug_heap_pollution = %d", config.debug_heap_pollution_ ? 1 : 0);
  }

  bool lref_rmic = false;
  bool mic12_ref34 = false;
  std::string channel_format;
  if (ReadText(mic, "mic", "channel_format", &channel_format) && !channel_format.empty()) {
    if (channel_format == "LrefRmic") {
      lref_rmic = true;
    } else if (channel_format == "12mic34ref") {
      // The names are compared exactly, including case. "LmicRref" and "Mic4" need no flag because
      // they are what SelectCeiFormat assumes when both flags are false; any other text is only
      // warned about.
      mic12_ref34 = true;
    } else if (channel_format != "LmicRref" && channel_format != "Mic4") {
      LogW(kTag, "cannot parse channel format %s", channel_format.c_str());
    }
  }

  if (!ReadBool(mic, "mic", "enable_dcdr", &config.enable_dcdr_)) {
    LogW(kTag, "cannnot find enable_dcdr, use default false.");
  } else {
    LogD(kTag, "dcdr = %d", config.enable_dcdr_ ? 1 : 0);
  }

  if (!ReadInt(mic, "mic", "sample_rate", &config.sample_rate_)) {
    LogE(kTag, "cannnot find recorder_sample_rate.");
    RequiredNotInt(mic, "mic", "sample_rate");
    return 0;
  }
  config.sample_rate_code_ = RateCode(config.sample_rate_);
  LogD(kTag, "recorder_sample_rate = %d", config.sample_rate_);

  // Shared by the speaker reads below. Each uses it only in the branch where its own read
  // succeeded, so a number left over from an earlier key is never applied.
  int32_t value = 0;
  if (!ReadInt(speaker, "speaker", "sample_rate", &value)) {
    LogW(kTag, "cannnot find player_sample_rate.");
  } else {
    config.speaker_sample_rate_code_ = RateCode(value);
    LogD(kTag, "player_sample_rate = %d", value);
  }

  // Rate, width and channel count must all be read before the frame and package sizes and the
  // format are worked out, since those are computed from the three together.
  if (!ReadInt(mic, "mic", "bits_per_sample", &config.bits_per_sample_)) {
    LogE(kTag, "cannnot find recorder_bits_per_sample");
    RequiredNotInt(mic, "mic", "bits_per_sample");
    return 0;
  }
  config.sample_format_ = WidthCode(config.bits_per_sample_);
  config.frame_sample_format_ = config.sample_format_;
  LogD(kTag, "recorder_bits_per_sample = %d", config.bits_per_sample_);

  if (!ReadInt(speaker, "speaker", "bits_per_sample", &value)) {
    LogW(kTag, "cannnot find player_bits_per_sample");
  } else {
    config.speaker_sample_format_ = WidthCode(value);
    LogD(kTag, "player_bits_per_sample = %d", value);
  }

  if (!ReadInt(mic, "mic", "channels", &config.mic_channels_)) {
    LogE(kTag, "cannnot find mic_channels");
    RequiredNotInt(mic, "mic", "channels");
    return 0;
  }
  LogD(kTag, "mic_channels = %d", config.mic_channels_);

  if (!ReadInt(speaker, "speaker", "channels", &config.speaker_channels_)) {
    LogW(kTag, "cannnot find speaker_channels");
  } else {
    LogD(kTag, "speaker_channels = %d", config.speaker_channels_);
  }

  if (!ReadInt(mic, "mic", "mix_type", &config.mic_mix_type_)) {
    LogW(kTag, "cannnot find mic_mix_type, use default 0");
  } else {
    LogD(kTag, "mic_mix_type = %d", config.mic_mix_type_);
  }
  if (!ReadInt(speaker, "speaker", "mix_type", &config.speaker_mix_type_)) {
    LogW(kTag, "cannnot find speaker_mix_type, use default 0");
  } else {
    LogD(kTag, "speaker_mix_type = %d", config.speaker_mix_type_);
  }

  if (!ReadInt(mic, "mic", "period_size", &config.mic_period_size_)) {
    LogW(kTag, "cannnot find mic_period_size, use default 160");
  } else {
    LogD(kTag, "mic_period_size = %d", config.mic_period_size_);
  }
  if (!ReadInt(speaker, "speaker", "period_size", &config.speaker_period_size_)) {
    LogW(kTag, "cannnot find speaker_period_size, use default 960");
  } else {
    LogD(kTag, "speaker_period_size = %d", config.speaker_period_size_);
  }

  if (!ReadInt(speaker, "speaker", "volume", &value)) {
    LogW(kTag, "cannnot find speaker_volume, use default");
    config.speaker_volume_ = kMaxVolume;
  } else {
    LogD(kTag, "speaker_volume = %d", value);
    // Clamped into 0 to 100 and not refused: 150 becomes 100 and -5 becomes 0. The log line above
    // shows the value as configured.
    config.speaker_volume_ = std::max(0, std::min(kMaxVolume, value));
  }

  if (!ReadInt(mic, "mic", "recording_interval", &config.recording_interval_)) {
    LogW(kTag, "cannnot find recording_interval, use default 10.");
    config.recording_interval_ = kDefaultRecordingInterval;
  } else {
    LogD(kTag, "recording_interval = %d", config.recording_interval_);
  }

  int32_t ms = 0;
  if (!ReadInt(mic, "mic", "cei_frame_time_len", &ms)) {
    LogE(kTag, "cannnot find cei_frame_time_len");
    RequiredNotInt(mic, "mic", "cei_frame_time_len");
    return 0;
  }
  LogD(kTag, "cei_frame_time_len = %d", ms);
  if (ms == 0) {
    // A time of 0 bypasses the calculation, so the size is fixed whatever rate, width and channel
    // count were read.
    config.frame_len_ = kZeroTimeFrameLen;
  } else {
    // The recorder allocates frames of this size: refuse what is no size.
    config.frame_len_ = StreamBytes(config.bits_per_sample_, config.sample_rate_, ms, config.mic_channels_);
    if (config.frame_len_ < 0) {
      LogE(kTag, "invalid cei_frame_time_len %d", ms);
      return 0;
    }
  }

  // This key sits at the top level of the member, not under "mic", though its size is computed
  // from the microphone's stream. For 16 bits, 16000 Hz and 2 channels, 40 ms gives 2 x 16000 x 40
  // x 2 / 1000 = 2560 bytes.
  if (!ReadInt(&member, "", "push_frame_time_len", &ms)) {
    LogW(kTag, "cannnot find push_frame_time_len, use default 100ms");
  } else {
    LogD(kTag, "push_frame_time_len = %d", ms);
    if (ms == 0) {
      config.package_size_ = kZeroTimePackageSize;
    } else {
      config.package_size_ = StreamBytes(config.bits_per_sample_, config.sample_rate_, ms, config.mic_channels_);
      // A bad push time refuses the whole member, just as a bad frame time does; only a key that
      // could not be read is passed over.
      if (config.package_size_ < 0) {
        LogE(kTag, "invalid push_frame_time_len %d", ms);
        return 0;
      }
    }
  }

  config.cei_audio_format_ =
      SelectCeiFormat(config.mic_channels_, config.sample_rate_, config.bits_per_sample_, lref_rmic, mic12_ref34);
  // Last reason to refuse: a stream can have valid sizes and still no engine format, such as 1
  // channel at 44100 Hz.
  if (config.cei_audio_format_ < 0) return 0;

  config.open_code0_ = 0;
  config.open_code1_ = kOpenCode1;
  config.speaker_code1_ = kOpenCode1;
  config.open_code2_ = kOpenCode2;
  config.speaker_code2_ = kOpenCode2;
  // Set only once every check has passed, directly before the record is copied into the vector.
  config.valid_ = true;
  LogI(kTag, "frame_len = %d bytes", config.frame_len_);
  LogI(kTag, "audio package_size = %d bytes", config.package_size_);
  configs->push_back(config);
  return 0;
}

// Returns 0 in every case, so callers must look at the vector. A null path adds nothing, an
// unreadable or malformed file adds the default record, and a well-formed file without a usable
// "audio_config" object adds nothing. The default is also not added when every member is refused,
// so the vector can stay empty.
int32_t ReadAudioConfigs(const char* path, std::vector<AudioConfig>* configs) {
  if (path == nullptr) {
    LogE(kTag, "workspace path is nullptr!");
    return 0;
  }
  std::string text;
  if (access(path, R_OK) != 0 || !orv::ReadTextFile(path, &text)) {
    LogI(kTag, "%s cannot read or not exists, use default.", path);
    return AddDefaultAudioConfig(configs);
  }
  LogI(kTag, "Json path is %s.", path);
  Json::Value root;
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &root)) {
    LogE(kTag, "wrong json format in %s , use default.\n", path);
    return AddDefaultAudioConfig(configs);
  }
  const Json::Value* audio = orv::JsonMember(root, "audio_config");
  if (audio != nullptr && !audio->isObject()) {
    WrongType("", "audio_config");
    // A wrong kind is handled as a missing section, so it leads to no records and not to the
    // default one.
    audio = nullptr;
  }
  if (audio == nullptr) {
    LogD(kTag, "audio_config has %d members.", 0);
    return 0;
  }
  // Member names come in ascending byte order; a refused member still
  // takes up its position.
  const Json::Value::Members names = audio->getMemberNames();
  LogD(kTag, "audio_config has %d members.", static_cast<int>(names.size()));
  // Becomes the record's id, which is not its index in the vector: if the second of three members
  // is refused, the two records carry ids 0 and 2.
  int32_t position = 0;
  for (const std::string& name : names) {
    LogI(kTag, "audio_config member_name %s.", name.c_str());
    // The result is not checked because it is 0 either way; one bad member does not stop the ones
    // after it.
    ParseAudioConfig(position, (*audio)[name], configs);
    ++position;
  }
  return 0;
}
