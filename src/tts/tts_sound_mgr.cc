/*
 * Turns a task's parameters into a set of flags and a SoX-style effect string, then runs each
 * block of audio through the steps those flags select. SetParams must come first for each task;
 * the first Process call then decides the flags and starts the chain, later calls reuse that
 * decision, and Drain closes the task. Inside ProcessData, bytes become samples, pass through the
 * effect chain, get the volume factor and are written back as bytes. The sound manager's buffers
 * belong to one thread, while the effector's chain is shared under its own lock.
 */
#include "tts/tts_sound_mgr.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "tts/effector/effects.h"
#include "tts/tts_params.h"

namespace {

const char kTag[] = "TtsSoundMgr";
const char kEffectorTag[] = "TtsEffectorItf";
const char kPcm[] = "pcm";
const char kMp3[] = "mp3";
// Smaller differences from the neutral value count as none.
constexpr double kNeutralTolerance = 0.000001;
// `outside_bgm` lowers the pitch by this many cents.
constexpr float kOutsideBgmPitchDrop = 30.0f;
constexpr float kMaxAmplitude = 32767.0f;

// Six significant digits hide the noise of widening a float: 1.2f becomes 1.2000000476 as a double
// but is written as "1.2".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

TtsSoundParams TtsSoundParams::FromParams(const TtsParams& params) {
  TtsSoundParams sound;
  sound.format = params.encode_type;
  sound.sample_rate = 16000;
  sound.pitch = params.pitch_level;
  if (params.outside_bgm) {
    // Subtracted from the task's own pitch, so a pitch of 0 becomes -30 and is no longer neutral:
    // StartModule then adds a pitch effect.
    sound.pitch -= kOutsideBgmPitchDrop;
    LogI(kTag, "open outside bgm.(pitch-30)");
  }
  sound.speed = params.speed_level;
  sound.volume = params.volume;
  sound.agc = params.agc;
  if (!params.highpass.empty()) {
    sound.highpass = params.highpass;
  } else {
    LogI(kTag, "default highpass");
  }
  sound.bgm_flag = params.bgm.on ? 1 : 0;
  sound.bgm_volume = params.bgm.volume;
  sound.bgm_file = params.bgm.file;
  return sound;
}

// ---------------------------------------------------------------- TtsEffectorItf

TtsEffectorItf::~TtsEffectorItf() { Stop(); }

bool TtsEffectorItf::Start(const std::string& effect, int sample_rate) {
  LogI(kEffectorTag, "start ..");
  // Built before the lock is taken, so a block running in another thread is not held up by the
  // construction.
  auto chain = std::make_unique<corv_effector::EffectChain>(effect, sample_rate);
  orv::MutexLock lock(mutex_);
  chain_ = std::move(chain);
  return true;
}

int TtsEffectorItf::Process(const int16_t* samples, int count, std::vector<int16_t>* destination) {
  if (samples == nullptr || count <= 0 || destination == nullptr) return 0;
  // Under the lock that Stop swaps the chain under: a chain is never torn
  // down while a block runs through it.
  orv::MutexLock lock(mutex_);
  if (!chain_) return 0;
  return static_cast<int>(chain_->Process(samples, static_cast<size_t>(count), destination));
}

int TtsEffectorItf::Drain(std::vector<int16_t>* destination) {
  LogI(kEffectorTag, "drain ..");
  int count = 0;
  {
    orv::MutexLock lock(mutex_);
    // Without a destination the tail is not computed, but the chain is still destroyed below.
    if (destination != nullptr && chain_) {
      std::vector<int16_t> tail = chain_->Drain();
      LogI(kEffectorTag, "results.size = %d", static_cast<int>(tail.size()));
      destination->insert(destination->end(), tail.begin(), tail.end());
      count = static_cast<int>(tail.size());
    }
  }
  // Stop takes the same mutex, so it is called only after the locked scope has ended.
  Stop();
  LogI(kEffectorTag, "drain done");
  return count;
}

void TtsEffectorItf::Stop() {
  std::unique_ptr<corv_effector::EffectChain> old;
  {
    orv::MutexLock lock(mutex_);
    old = std::move(chain_);
  }
  // Destroyed outside the lock: tearing down the SoX effects takes a while.
}

// ---------------------------------------------------------------- TtsSoundMgr

TtsSoundMgr::TtsSoundMgr() : output_(kOutputBufferBytes) {}

TtsSoundMgr::~TtsSoundMgr() {
  LogI(kTag, "destructor ...");
  effector_.Stop();
}

bool TtsSoundMgr::SetParams(const TtsSoundParams& params) {
  params_ = params;
  flags_ = 0;
  started_ = false;
  // StartModule appends to the string and ORs into the flags, so both must be empty here or the
  // previous task's effects would carry over. A chain left from an undrained task stays until
  // Start replaces it; without the effector flag it is not used.
  effect_.clear();
  has_odd_byte_ = false;
  return true;
}

bool TtsSoundMgr::IsPcm() const { return params_.format == kPcm; }

bool TtsSoundMgr::StartModule(int data_source) {
  LogI(kTag, "pitch=%f; speed=%f", params_.pitch, params_.speed);
  // Neutral is 0 for pitch but 1 for speed. A pitch of -30 with speed 1.2 gives "pitch -30 tempo
  // -s 1.2"; with both neutral the string stays empty.
  bool pitch_counts = std::fabs(static_cast<double>(params_.pitch)) >= kNeutralTolerance;
  bool speed_counts =
      static_cast<float>(std::fabs(static_cast<double>(params_.speed) - 1.0)) >= static_cast<float>(kNeutralTolerance);
  if (pitch_counts || speed_counts) {
    LogI(kTag, "effector ...");
    if (pitch_counts) effect_ += "pitch " + Number(params_.pitch);
    if (speed_counts) effect_ += " tempo -s " + Number(params_.speed);
    LogI(kTag, "effector ->%s", effect_.c_str());
    flags_ |= kSoundFlagEffector;
  }
  if (params_.agc) flags_ |= kSoundFlagAgc;
  if (std::fabs(params_.volume - 1.0) > kNeutralTolerance) {
    flags_ |= kSoundFlagVolume;
    LogI(kTag, "modi volume ->%f", params_.volume);
  }
  if (params_.format == kMp3) {
    flags_ |= kSoundFlagDecode;
    LogI(kTag, "decode ...");
  }
  // Only local audio gets the highpass. A refused value is left out of the effect string, and the
  // task goes on with its other effects.
  if (data_source == kTtsDataSourceLocal && !params_.highpass.empty() &&
      !corv_effector::IsFilterValue(params_.highpass, kEffectRate)) {
    LogW(kTag, "refused highpass=%s: not a filter value", LogExcerpt(params_.highpass).c_str());
  } else if (data_source == kTtsDataSourceLocal && !params_.highpass.empty()) {
    LogI(kTag, "highpass:%s", params_.highpass.c_str());
    effect_ += " highpass " + params_.highpass;
    flags_ |= kSoundFlagEffector;
  }
  if (flags_ & kSoundFlagAgc) LogI(kTag, "open agc");
  // The effector flag may already be set here, but no chain is started for it: ProcessData checks
  // the format before it looks at any flag.
  if (!IsPcm()) {
    // Gain and effects work on 16-bit samples only.
    LogI(kTag, "format %s passes unchanged", params_.format.c_str());
    return true;
  }
  if (flags_ & kSoundFlagEffector) {
    LogI(kTag, "effector_param:%s", effect_.c_str());
    return effector_.Start(effect_, kEffectRate);
  }
  return true;
}

const char* TtsSoundMgr::Process(int data_source, const char* samples, int length, int* out_length) {
  if (!started_) {
    LogW(kTag, "data source:%d", data_source);
    if (!StartModule(data_source)) LogW(kTag, "start module failed.");
    // Set even after a failed start, so that StartModule runs once per task and does not append
    // its effects again. The data source of later blocks has no influence.
    started_ = true;
  }
  return ProcessData(samples, length, out_length, false);
}

const char* TtsSoundMgr::Drain(int* out_length) {
  if (!started_) {
    LogE(kTag, "started=false");
    if (out_length != nullptr) *out_length = 0;
    return nullptr;
  }
  return ProcessData(nullptr, 0, out_length, true);
}

const char* TtsSoundMgr::ProcessData(const char* samples, int length, int* out_length, bool drain) {
  size_t bytes = (samples != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
  // No samples are formed on this path, so an odd length needs no carrying over.
  if (!IsPcm() || flags_ == 0) {
    if (output_.size() < bytes) output_.resize(bytes);
    if (bytes > 0) std::memcpy(output_.data(), samples, bytes);
    if (out_length != nullptr) *out_length = static_cast<int>(bytes);
    return output_.data();
  }
  // Little-endian 16-bit samples, with a byte left over from the last block
  // in front.
  samples_.clear();
  size_t pos = 0;
  // An empty block leaves the carried byte waiting and never reads samples[0].
  if (has_odd_byte_ && bytes > 0) {
    auto lo = static_cast<uint8_t>(odd_byte_);
    auto hi = static_cast<uint8_t>(samples[0]);
    samples_.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    has_odd_byte_ = false;
    pos = 1;
  }
  // A block of 5 bytes gives two samples and leaves one byte; a following block of 3 completes
  // that sample and adds one more. The unsigned casts keep a low byte of 0x80 or above from
  // sign-extending over the high byte.
  for (; pos + 1 < bytes; pos += 2) {
    auto lo = static_cast<uint8_t>(samples[pos]);
    auto hi = static_cast<uint8_t>(samples[pos + 1]);
    samples_.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
  }
  if (pos < bytes) {
    odd_byte_ = samples[pos];
    has_odd_byte_ = true;
  }
  if (drain && has_odd_byte_) {
    LogD(kTag, "drop the odd last byte of the task");
    has_odd_byte_ = false;
  }
  if (flags_ & kSoundFlagEffector) {
    std::vector<int16_t> processed;
    if (!samples_.empty()) {
      LogV(kTag, "effector:ptrlen=%d", static_cast<int>(samples_.size()));
      effector_.Process(samples_.data(), static_cast<int>(samples_.size()), &processed);
      LogV(kTag, "effector:outlen=%d", static_cast<int>(processed.size()));
    }
    // Comes after Process so that the tail follows the block's own output. The tail also gets the
    // volume factor below. The chain is gone afterwards, so a task with effects yields no more
    // samples until SetParams and a new start.
    if (drain) effector_.Drain(&processed);
    samples_.swap(processed);
  }
  size_t n = samples_.size();
  if (n > 0) GainAndVolume(samples_.data(), static_cast<int>(n));
  // The buffer never shrinks, so bytes past *out_length can be left over from an earlier block.
  if (output_.size() < 2 * n) output_.resize(2 * n);
  for (size_t i = 0; i < n; ++i) {
    auto value = static_cast<uint16_t>(samples_[i]);
    output_[2 * i] = static_cast<char>(value & 0xff);
    output_[2 * i + 1] = static_cast<char>(value >> 8);
  }
  if (out_length != nullptr) *out_length = static_cast<int>(2 * n);
  return output_.data();
}

void TtsSoundMgr::GainAndVolume(int16_t* samples, int count) {
  if (flags_ & kSoundFlagAgc) {
    LogV(kTag, "do agc.");
    if (!agc_ready_) {
      LogW(kTag, "agc uninitialized");
    }
  }
  if (flags_ & kSoundFlagVolume) MdifyAmpitude(samples, count, params_.volume);
}

void TtsSoundMgr::MdifyAmpitude(int16_t* samples, int count, float factor) {
  LogI(kTag, "MdifyAmpitude ...");
  for (int i = 0; i < count; ++i) {
    // With factor 2, 20000 becomes 40000 and is clamped to 32767; with factor 1.5, -3 becomes -4.5
    // and is stored as -4.
    float v = static_cast<float>(samples[i]) * factor;
    // Clamped before the conversion, so that no factor can overflow it.
    if (std::isnan(v)) v = 0;
    if (v > kMaxAmplitude) v = kMaxAmplitude;
    if (v < -kMaxAmplitude) v = -kMaxAmplitude;
    samples[i] = static_cast<int16_t>(v);
  }
}
