/*
 * Encodes samples into WAV files and writes raw blocks to data files. Samples go from WaveDebug to
 * a WavOutFile, which converts them in a reused scratch buffer and appends them, counting the
 * bytes; destroying it rewrites the header with that count. A failed write closes the file and
 * throws; WaveDebug catches this, logs it and drops the writer until the next Open. DebugDataFile
 * writes its blocks directly and logs failures itself. Configure has to come before Open, which
 * does nothing while the dump is disabled.
 */
#include "pemb/debug_dump.h"

#include <cstring>
#include <stdexcept>

#include "core/private_file.h"
#include "core/wav_header.h"
#include "core/write_failure.h"
#include "pemb/logger.h"
#include "pemb/utils.h"

namespace pemb {
namespace {

constexpr const char* kTag = "Pemb::WaveDebug";
// Scratch growth: the request plus this much, cut to a multiple of 8 bytes.
constexpr size_t kScratchSlack = 15;

// Thrown alone by Append once an earlier failure has closed the file; the failure itself carries
// the system's reason too.
const char* kWriteError = "Error while writing to a wav file.";

// The write failure's text with the system's reason (a full disk).
std::string WriteErrorText(int error) { return std::string(kWriteError) + " " + std::strerror(error); }

}  // namespace

char* WavFileBase::Scratch(size_t bytes) {
  // The buffer only grows, to at least 8 bytes above the request: 10 bytes give (10 + 15) & ~7 =
  // 24. Growing may move it, so a pointer from an earlier call must not be kept.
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
  const int error = orv::FlushFile(file_);
  if (error != 0) {
    // The destructor does not run when a constructor throws, so the handle would leak if it were
    // not closed here.
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(WriteErrorText(error));
  }
}

// Writes at the current file position, so the caller must be at the start of the file. On failure
// file_ becomes null, which the destructor relies on.
void WavOutFile::WriteHeader() {
  uint8_t header[kWavHeaderBytes];
  orv::FillWavHeader(header, sample_rate_, bits_, channels_, data_bytes_, data_bytes_ > 0);
  const int error = orv::WriteToFile(file_, header, sizeof(header), false);
  if (error != 0) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(WriteErrorText(error));
  }
}

WavOutFile::~WavOutFile() {
  if (file_ == nullptr) return;
  // The position is behind the last sample; without the seek the final header would land after the
  // audio. After a failed write file_ is null, and the header keeps its opening sizes.
  if (std::fseek(file_, 0, SEEK_SET) == 0) {
    // An exception leaving a destructor would end the process.
    try {
      WriteHeader();
    } catch (...) {
      // A failed header rewrite is not reported; the file is closed below.
    }
  }
  // Null when WriteHeader failed and closed the file already; the test prevents a second close.
  if (file_ != nullptr) std::fclose(file_);
}

void WavOutFile::Append(const void* data, size_t bytes) {
  if (file_ == nullptr) throw std::runtime_error(kWriteError);
  const int error = orv::WriteToFile(file_, data, bytes, false);
  if (error != 0) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(WriteErrorText(error));
  }
  // Counted only after a successful write, because the final header states this number.
  data_bytes_ += static_cast<uint32_t>(bytes);
}

void WavOutFile::Write(const int16_t* samples, int count) {
  if (count <= 0 || samples == nullptr) return;
  const size_t n = static_cast<size_t>(count);
  if (bits_ == 16) {
    uint8_t* out = reinterpret_cast<uint8_t*>(Scratch(n * 2));
    for (size_t i = 0; i < n; ++i) orv::PutLe16(out + 2 * i, static_cast<uint16_t>(samples[i]));
    Append(out, n * 2);
  } else if (bits_ == 8) {
    // The cast wraps modulo 256, so subtracting 128 equals adding it: 0 gives -128, stored as 128;
    // 32767 gives 127 - 128 = -1, stored as 255; -32768 gives -256, stored as 0.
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

// The depth is tested before the count, so a file that is not 8-bit is closed and the call throws
// even for an empty block.
void WavOutFile::WriteBytes(const uint8_t* bytes, int count) {
  if (bits_ != 8) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error("Error: WavOutFile::write, accepts only 8bit samples.");
  }
  if (count <= 0 || bytes == nullptr) return;
  Append(bytes, static_cast<size_t>(count));
}

// Stores 4 bytes per element without looking at bits_; the header still states the depth given to
// the constructor.
void WavOutFile::WriteRaw32(const int32_t* samples, int count) {
  if (count <= 0 || samples == nullptr) return;
  const size_t n = static_cast<size_t>(count);
  uint8_t* out = reinterpret_cast<uint8_t*>(Scratch(n * 4));
  for (size_t i = 0; i < n; ++i) orv::PutLe32(out + 4 * i, static_cast<uint32_t>(samples[i]));
  Append(out, n * 4);
}

std::string DumpNaming::Next(const std::string& dir, const std::string& dump_name, const std::string& module,
                             const std::string& ext) {
  // Only the last name is remembered: for module m, the names a, a, b, a give a/m_0, a/m_1, b/m_0
  // and a/m_0 again.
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
  // The old writer must finish before the new one opens: its destructor rewrites a header, and
  // both may have the same path. If opening then fails, writer_ stays null and writes are skipped.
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
  // The append modes keep what the file holds and write at its end; "wb" and "w" empty it first.
  const char* mode = binary_ ? (append_ ? "ab+" : "wb") : (append_ ? "a+" : "w");
  file_ = orv::OpenPrivateFile(current_path_, mode);
  if (file_ == nullptr) LogWarning(kTag, "create debug file %s failed", current_path_.c_str());
}

void DebugDataFile::Write(const void* data, int length) {
  if (!enabled_ || file_ == nullptr || !binary_ || data == nullptr || length <= 0) return;
  const int error = orv::WriteToFile(file_, data, static_cast<size_t>(length), false);
  if (error != 0) {
    // Said once: the dump goes on without its file until the next Open.
    LogWarning(kTag, "%s", orv::WriteFailureText(current_path_, error).c_str());
    std::fclose(file_);
    file_ = nullptr;
  }
}

void DebugDataFile::Close() {
  if (file_ != nullptr) {
    // Buffered bytes may reach the disk only at closing, so a full disk can first show here.
    const int error = orv::CloseFile(file_);
    if (error != 0) LogWarning(kTag, "%s", orv::WriteFailureText(current_path_, error).c_str());
    file_ = nullptr;
  }
  LogInfo(kTag, "close debug file %s", current_path_.c_str());
}

}  // namespace pemb
