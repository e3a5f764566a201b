// Debug output of the local engine: a WAV file writer and the per-turn dumps
// built on it.
//
// `WavOutFile` writes the 56-byte header (RIFF, fmt, fact, data chunks; all
// sizes 0 until the file is closed) and the samples; its constructor and
// writers throw std::runtime_error with the texts below. `WaveDebug` and
// `DebugDataFile` are the dumps the engine and the recognizer open per turn,
// named "<dir>/<dump name>/<module>_<count>.<ext>"; they never throw.
//
// Thread-safety: none; each object has one owner at a time.
#ifndef ORV_PEMB_DEBUG_DUMP_H_
#define ORV_PEMB_DEBUG_DUMP_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/wav_header.h"

namespace pemb {

// Size of the WAV header this writer produces.
constexpr int kWavHeaderBytes = static_cast<int>(orv::kWavHeaderSize);

class WavFileBase {
 public:
  WavFileBase() = default;
  virtual ~WavFileBase() = default;
  WavFileBase(const WavFileBase&) = delete;
  WavFileBase& operator=(const WavFileBase&) = delete;

 protected:
  // A scratch buffer of at least `bytes` bytes.
  char* Scratch(size_t bytes);

 private:
  std::vector<char> scratch_;
};

class WavOutFile : public WavFileBase {
 public:
  WavOutFile(const std::string& path, int sample_rate, int bits, int channels);
  // Writes the final sizes into the header and closes the file.
  ~WavOutFile() override;

  void Write(const int16_t* samples, int count);
  void WriteBytes(const uint8_t* bytes, int count);
  void WriteRaw32(const int32_t* samples, int count);

 private:
  void WriteHeader();
  void Append(const void* data, size_t bytes);

  std::FILE* file_ = nullptr;
  int sample_rate_;
  int bits_;
  int channels_;
  uint32_t data_bytes_ = 0;
};

// Shared naming of both dumps: the repeat count per dump name.
class DumpNaming {
 public:
  // "<dump>/<module>_<count>.<ext>" (or "<dump>/<module>.<ext>" for an empty
  // dump name), joined to `dir`.
  std::string Next(const std::string& dir, const std::string& dump_name, const std::string& module,
                   const std::string& ext);

 private:
  std::string last_dump_name_;
  int count_ = 0;
  bool has_last_ = false;
};

class WaveDebug {
 public:
  WaveDebug() = default;
  ~WaveDebug();
  WaveDebug(const WaveDebug&) = delete;
  WaveDebug& operator=(const WaveDebug&) = delete;

  void Configure(bool enabled, const std::string& dir, const std::string& module);
  void Open(const char* dump_name, int sample_rate, int bits, int channels);
  void Write(const int16_t* samples, int count);
  void WriteRaw32(const int32_t* samples, int count);
  void Close();
  // Path of the current (or last) dump file; "" when none was opened.
  const std::string& CurrentPath() const { return current_path_; }
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = false;
  std::string module_;
  std::string dir_;
  std::string current_path_;
  DumpNaming naming_;
  std::unique_ptr<WavOutFile> writer_;
};

class DebugDataFile {
 public:
  DebugDataFile(bool binary, bool append);
  ~DebugDataFile();
  DebugDataFile(const DebugDataFile&) = delete;
  DebugDataFile& operator=(const DebugDataFile&) = delete;

  void Configure(bool enabled, const std::string& dir, const std::string& module);
  void Open(const char* dump_name);
  void Write(const void* data, int length);
  void Close();
  const std::string& CurrentPath() const { return current_path_; }

 private:
  bool enabled_ = false;
  bool binary_;
  bool append_;
  std::string module_;
  std::string dir_;
  std::string current_path_;
  DumpNaming naming_;
  std::FILE* file_ = nullptr;
};

}  // namespace pemb

#endif  // ORV_PEMB_DEBUG_DUMP_H_
