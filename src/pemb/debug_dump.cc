#include "pemb/debug_dump.h"

#include <cstring>
#include <stdexcept>

#include "core/private_file.h"
#include "pemb/logger.h"
#include "pemb/utils.h"

namespace pemb {
namespace {

constexpr const char* kTag = "Pemb::WaveDebug";
// Bytes the RIFF size counts besides the data: the header minus "RIFF" and
// the size field itself.
constexpr uint32_t kRiffOverhead = kWavHeaderBytes - 8;
constexpr uint16_t kFormatPcm = 1;
constexpr uint32_t kFmtChunkBytes = 16;
constexpr uint32_t kFactChunkBytes = 4;
// Scratch growth: the request plus this much, cut to a multiple of 8 bytes.
constexpr size_t kScratchSlack = 15;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xff);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

const char* kWriteError = "Error while writing to a wav file.";

}  // namespace

char* WavFileBase::Scratch(size_t bytes) {
  if (scratch_.size() < bytes) scratch_.resize((bytes + kScratchSlack) & ~static_cast<size_t>(7));
  return scratch_.data();
}

WavOutFile::WavOutFile(const std::string& path, int sample_rate, int bits, int channels)
    : sample_rate_(sample_rate), bits_(bits), channels_(channels) {
  file_ = orv::OpenPrivateFile(path, "wb");
  if (file_ == nullptr) throw std::runtime_error("Error : Unable to open file \"" + path + "\" for writing.");
  WriteHeader();
  // The header reaches the disk at once, so a turn cut short leaves a file
  // that tools can still open.
  std::fflush(file_);
}

void WavOutFile::WriteHeader() {
  uint8_t header[kWavHeaderBytes];
  const uint32_t block_align = static_cast<uint32_t>(bits_ * channels_ / 8);
  const bool closing = data_bytes_ > 0;
  std::memcpy(header, "RIFF", 4);
  Put32(header + 4, closing ? data_bytes_ + kRiffOverhead : 0);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  Put32(header + 16, kFmtChunkBytes);
  Put16(header + 20, kFormatPcm);
  Put16(header + 22, static_cast<uint16_t>(channels_));
  Put32(header + 24, static_cast<uint32_t>(sample_rate_));
  Put32(header + 28, static_cast<uint32_t>(sample_rate_) * block_align);
  Put16(header + 32, static_cast<uint16_t>(block_align));
  Put16(header + 34, static_cast<uint16_t>(bits_));
  std::memcpy(header + 36, "fact", 4);
  Put32(header + 40, kFactChunkBytes);
  Put32(header + 44, closing && block_align > 0 ? data_bytes_ / block_align : 0);
  std::memcpy(header + 48, "data", 4);
  Put32(header + 52, data_bytes_);
  if (std::fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(kWriteError);
  }
}

WavOutFile::~WavOutFile() {
  if (file_ == nullptr) return;
  if (std::fseek(file_, 0, SEEK_SET) == 0) {
    try {
      WriteHeader();
    } catch (...) {
      // A failed header rewrite is not reported; the file is closed below.
    }
  }
  if (file_ != nullptr) std::fclose(file_);
}

void WavOutFile::Append(const void* data, size_t bytes) {
  if (file_ == nullptr) throw std::runtime_error(kWriteError);
  if (std::fwrite(data, 1, bytes, file_) != bytes) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(kWriteError);
  }
  data_bytes_ += static_cast<uint32_t>(bytes);
}

void WavOutFile::Write(const int16_t* samples, int count) {
  if (count <= 0 || samples == nullptr) return;
  const size_t n = static_cast<size_t>(count);
  if (bits_ == 16) {
    uint8_t* out = reinterpret_cast<uint8_t*>(Scratch(n * 2));
    for (size_t i = 0; i < n; ++i) Put16(out + 2 * i, static_cast<uint16_t>(samples[i]));
    Append(out, n * 2);
  } else if (bits_ == 8) {
    uint8_t* out = reinterpret_cast<uint8_t*>(Scratch(n));
    // Truncating division, then the offset: the 8-bit WAV sample is unsigned.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(samples[i] / 256 - 128);
    Append(out, n);
  } else {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(
        "\nOnly 8/16 bit sample WAV files supported in integer compilation. Can't open WAV file with " +
        std::to_string(bits_) + " bit sample format.");
  }
}

void WavOutFile::WriteBytes(const uint8_t* bytes, int count) {
  if (bits_ != 8) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error("Error: WavOutFile::write, accepts only 8bit samples.");
  }
  if (count <= 0 || bytes == nullptr) return;
  Append(bytes, static_cast<size_t>(count));
}

void WavOutFile::WriteRaw32(const int32_t* samples, int count) {
  if (count <= 0 || samples == nullptr) return;
  const size_t n = static_cast<size_t>(count);
  uint8_t* out = reinterpret_cast<uint8_t*>(Scratch(n * 4));
  for (size_t i = 0; i < n; ++i) Put32(out + 4 * i, static_cast<uint32_t>(samples[i]));
  Append(out, n * 4);
}

std::string DumpNaming::Next(const std::string& dir, const std::string& dump_name, const std::string& module,
                             const std::string& ext) {
  if (has_last_ && dump_name == last_dump_name_) {
    ++count_;
  } else {
    count_ = 0;
    last_dump_name_ = dump_name;
    has_last_ = true;
  }
  const std::string relative = dump_name.empty() ? dump_name + "/" + module + "." + ext
                                                 : dump_name + "/" + module + "_" + std::to_string(count_) + "." + ext;
  return PathJoin(dir, relative);
}

WaveDebug::~WaveDebug() { writer_.reset(); }

void WaveDebug::Configure(bool enabled, const std::string& dir, const std::string& module) {
  enabled_ = enabled;
  dir_ = dir;
  module_ = module;
}

void WaveDebug::Open(const char* dump_name, int sample_rate, int bits, int channels) {
  if (!enabled_) return;
  if (dump_name == nullptr) {
    LogError(kTag, "debug start time is null");
    return;
  }
  current_path_ = naming_.Next(dir_, dump_name, module_, "wav");
  LogInfo(kTag, "open debug file %s to write", current_path_.c_str());
  writer_.reset();
  try {
    writer_ = std::make_unique<WavOutFile>(current_path_, sample_rate, bits, channels);
  } catch (const std::exception& e) {
    LogWarning(kTag, "create wavout file %s failed with msg: %s", current_path_.c_str(), e.what());
  }
}

void WaveDebug::Write(const int16_t* samples, int count) {
  if (!enabled_ || !writer_) return;
  try {
    writer_->Write(samples, count);
  } catch (const std::exception& e) {
    LogWarning(kTag, "write wavout file %s failed with msg: %s", current_path_.c_str(), e.what());
    writer_.reset();  // one line per failed file, not one per block
  }
}

void WaveDebug::WriteRaw32(const int32_t* samples, int count) {
  if (!enabled_ || !writer_) return;
  try {
    writer_->WriteRaw32(samples, count);
  } catch (const std::exception& e) {
    LogWarning(kTag, "write wavout file %s failed with msg: %s", current_path_.c_str(), e.what());
    writer_.reset();  // one line per failed file, not one per block
  }
}

void WaveDebug::Close() {
  if (!enabled_) return;
  writer_.reset();
  LogInfo(kTag, "close debug file %s", current_path_.c_str());
}

DebugDataFile::DebugDataFile(bool binary, bool append) : binary_(binary), append_(append) {}

DebugDataFile::~DebugDataFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void DebugDataFile::Configure(bool enabled, const std::string& dir, const std::string& module) {
  enabled_ = enabled;
  dir_ = dir;
  module_ = module;
}

void DebugDataFile::Open(const char* dump_name) {
  if (!enabled_) return;
  if (dump_name == nullptr) {
    LogError(kTag, "debug start time is null");
    return;
  }
  current_path_ = naming_.Next(dir_, dump_name, module_, binary_ ? "bin" : "txt");
  LogInfo(kTag, "open debug file %s to write", current_path_.c_str());
  if (file_ != nullptr) std::fclose(file_);
  const char* mode = binary_ ? (append_ ? "ab+" : "wb") : (append_ ? "a+" : "w");
  file_ = orv::OpenPrivateFile(current_path_, mode);
  if (file_ == nullptr) LogWarning(kTag, "create debug file %s failed", current_path_.c_str());
}

void DebugDataFile::Write(const void* data, int length) {
  if (!enabled_ || file_ == nullptr || !binary_ || data == nullptr || length <= 0) return;
  std::fwrite(data, 1, static_cast<size_t>(length), file_);
}

void DebugDataFile::Close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  LogInfo(kTag, "close debug file %s", current_path_.c_str());
}

}  // namespace pemb
