// Debug recordings of audio streams as WAV files.
//
// WaveDebug records one stream into numbered WAV files under a debug
// directory: each Start opens <directory>/<name>/<prefix>_<n>.wav (n counts
// up while the same name is started again), Write appends 16-bit samples,
// Stop closes the file with its final sizes. A recorder never fails its
// caller: a file that cannot be created or written is logged and the
// recording is dropped until the next Start.
//
// orv::WavOutFile writes one RIFF/WAVE file: a 56-byte header with a PCM
// "fmt " chunk and a "fact" chunk, all numbers little-endian, followed by the
// samples. The header is written with zero sizes when the file is created
// and again with the final sizes when the writer is destroyed:
//   0 "RIFF" | 4 data bytes + 48 | 8 "WAVE" | 12 "fmt " | 16 16 | 20 1 (PCM)
//   22 channels | 24 rate | 28 byte rate | 32 block align | 34 bits
//   36 "fact" | 40 4 | 44 samples per channel | 48 "data" | 52 data bytes
//
// The recordings hold the user's voice: the directories made for them are
// readable by the owner only.
//
// Thread-safety: none. A WaveDebug and a WavOutFile are used by one owner at
// a time.
#ifndef ORV_CORE_WAVE_DEBUG_H_
#define ORV_CORE_WAVE_DEBUG_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/private_file.h"
#include "core/wav_header.h"

namespace orv {

// Holds the conversion buffer of a WAV file writer.
class WavFileBase {
 public:
  WavFileBase() = default;
  virtual ~WavFileBase() = default;
  WavFileBase(const WavFileBase&) = delete;
  WavFileBase& operator=(const WavFileBase&) = delete;

 protected:
  // A buffer of at least `bytes` bytes, or null when no memory is left. It
  // only grows, so a stream of equal blocks allocates once.
  uint8_t* GetConversionBuffer(size_t bytes);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
};

class WavOutFile : public WavFileBase {
 public:
  static constexpr size_t kHeaderSize = kWavHeaderSize;

  // Creates the file (mode "wb") and writes the header with zero sizes.
  // Null with `error` set when the file cannot be opened.
  static std::unique_ptr<WavOutFile> Create(const std::string& path, int sample_rate, int bits, int channels,
                                            std::string* error);

  // Writes the final header and closes the file.
  ~WavOutFile() override;

  // Appends `count` samples in the file's format: 16-bit files take them as
  // they are, 8-bit files as sample / 256 + 128. False with `error` set for
  // any other bit depth (the file is then closed). A short write (a full
  // disk) or no memory for the conversion closes the file and answers false
  // with `error` set; so does every later write to the closed file.
  bool Write(const int16_t* samples, int count, std::string* error);
  // Appends raw bytes; 8-bit files only (anything else closes the file).
  bool WriteBytes(const uint8_t* bytes, int count, std::string* error);

  bool IsOpen() const { return file_ != nullptr; }
  uint32_t GetDataBytes() const { return data_bytes_; }

 private:
  WavOutFile(FILE* file, int sample_rate, int bits, int channels);
  void WriteHeader();
  void Close();
  // Closes the file, sets `error`; answers false.
  bool Failed(const std::string& why, std::string* error);

  FILE* file_;
  uint8_t header_[kHeaderSize];
  int bits_;
  int sample_rate_;
  int channels_;
  uint32_t block_align_;
  // Bytes asked to be written; 32 bits, like the header's sizes.
  uint32_t data_bytes_ = 0;
};

// Turns backslashes after the first character into slashes and strips white
// space at both ends.
void NormalisePath(std::string* path);
// Normalises, then adds a final "/" when `want_slash` and it is missing, or
// removes one when not.
void SetTrailingSlash(std::string* path, bool want_slash);
// The normalised path up to and including its last "/"; empty when none.
std::string DirName(const std::string& path);
// directory + "/" + name (both normalised without a final slash; a leading
// "./" of the name dropped), or the name alone when the directory is empty.
std::string JoinPath(const std::string& directory, const std::string& name);
// Creates every directory of the path's directory part (the text up to its
// last "/"), owner-only; existing ones are left alone. Always 1.
int MakeDirs(const std::string& path);

class WaveDebug {
 public:
  // The longest relative file name a Start composes.
  static constexpr size_t kMaxNameLength = 255;

  WaveDebug(int sample_rate, int bits, int channels);
  ~WaveDebug();
  WaveDebug(const WaveDebug&) = delete;
  WaveDebug& operator=(const WaveDebug&) = delete;

  // While disabled, every other operation does nothing.
  void Init(bool enabled, const std::string& directory, const std::string& prefix);
  // Closes any open file and opens the next one for `name` (a null name is
  // refused; an empty one gives <directory>//<prefix>.wav).
  void Start(const char* name);
  // Appends length / 2 samples to the open file.
  void Write(const int16_t* samples, int length_bytes);
  // Closes the open file with its final header.
  void Stop();

  // The current (or last) file's path; empty before the first Start.
  const std::string& GetFilePath() const { return file_path_; }

 private:
  void CloseFile();

  const int sample_rate_;
  const int bits_;
  const int channels_;
  bool enabled_ = false;
  std::string prefix_;
  std::string directory_;
  std::string file_path_;
  std::string last_name_;
  int sequence_ = 0;
  std::unique_ptr<WavOutFile> writer_;
  FolderHandle folder_;  // the current file's time-stamp folder, held while it is written
};

}  // namespace orv

#endif  // ORV_CORE_WAVE_DEBUG_H_
