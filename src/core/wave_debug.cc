/*
 * Turns blocks of audio into numbered WAV files, with a recorder on top, a file writer below it
 * and path helpers between them. A start composes the path, closes the previous file, makes the
 * folders and creates the writer, which puts down a header with zero sizes. Blocks are converted
 * into a reused buffer and appended while a byte count grows, and destroying the writer puts that
 * count into the header. A failed write closes the file for good, and the recorder then drops its
 * writer until the next start.
 */
#include "core/wave_debug.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/private_file.h"
#include "core/wav_header.h"

namespace orv {
namespace {

constexpr const char* kTag = "WaveDebug";
constexpr mode_t kDebugDirMode = 0700;  // the recordings hold the user's voice
constexpr size_t kBufferSlack = 15;
constexpr size_t kBufferAlignMask = ~static_cast<size_t>(7);
constexpr int kSampleScale8Bit = 256;
constexpr int kSilence8Bit = 128;

}  // namespace

uint8_t* WavFileBase::GetConversionBuffer(size_t bytes) {
  if (bytes > capacity_) {
    // A request for 10 bytes gives (10 + 15) & ~7 = 24: a multiple of 8, and at least 8 bytes more
    // than was asked for.
    const size_t capacity = (bytes + kBufferSlack) & kBufferAlignMask;
    // The old contents are not carried over, since callers fill the buffer anew for each block.
    // Without memory this yields null instead of throwing, and the capacity of 0 makes the next
    // call try again.
    buffer_.reset(new (std::nothrow) uint8_t[capacity]);
    capacity_ = buffer_ ? capacity : 0;
  }
  return buffer_.get();
}

std::unique_ptr<WavOutFile> WavOutFile::Create(const std::string& path, int sample_rate, int bits, int channels,
                                               std::string* error) {
  FILE* file = OpenPrivateFile(path, "wb");
  if (file == nullptr) {
    if (error != nullptr) *error = "Error : Unable to open file \"" + path + "\" for writing.";
    return nullptr;
  }
  return std::unique_ptr<WavOutFile>(new WavOutFile(file, sample_rate, bits, channels));
}

WavOutFile::WavOutFile(FILE* file, int sample_rate, int bits, int channels)
    : file_(file), bits_(bits), sample_rate_(sample_rate), channels_(channels) {
  block_align_ = static_cast<uint32_t>(bits * channels / 8) & 0xFFFF;
  FillWavHeader(header_, sample_rate_, bits_, channels_, 0, false);
  WriteHeader();
}

// After an earlier failure the file is already closed: WriteHeader then does nothing, and the
// header on disk keeps its zero sizes.
WavOutFile::~WavOutFile() {
  FillWavHeader(header_, sample_rate_, bits_, channels_, data_bytes_, true);
  WriteHeader();
  Close();
}

void WavOutFile::WriteHeader() {
  if (file_ == nullptr) return;
  // The new header overwrites the old one in place. The seek to the end afterwards is what makes
  // the next samples land behind the data instead of over it.
  std::fseek(file_, 0, SEEK_SET);
  if (std::fwrite(header_, 1, sizeof(header_), file_) != sizeof(header_)) {
    Close();
    return;
  }
  std::fseek(file_, 0, SEEK_END);
}

namespace {
constexpr const char* kClosedError = "Error: the wav file was closed after an earlier failure.";
// The text of a failed write, with the system's reason (a full disk).
std::string WriteError() { return std::string("Error while writing to a wav file: ") + std::strerror(errno); }
}  // namespace

void WavOutFile::Close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

bool WavOutFile::Write(const int16_t* samples, int count, std::string* error) {
  // Checked before the file's state, so an empty block succeeds even on a closed file.
  if (count <= 0 || samples == nullptr) return true;
  const size_t n = static_cast<size_t>(count);
  if (bits_ == 16) {
    if (file_ == nullptr) return Failed(kClosedError, error);
    uint8_t* bytes = GetConversionBuffer(n * 2);
    if (bytes == nullptr) return Failed("Error: no memory for the samples of a wav file.", error);
    // Storing byte by byte keeps the file little-endian on any host: 0x1234 is written as 34 12.
    for (size_t i = 0; i < n; ++i) PutLe16(bytes + 2 * i, static_cast<uint16_t>(samples[i]));
    // The error text is built from errno before Failed closes the file, so fclose cannot replace
    // the reason.
    if (std::fwrite(bytes, 2, n, file_) != n) return Failed(WriteError(), error);
    data_bytes_ += static_cast<uint32_t>(n * 2);
    return true;
  }
  if (bits_ == 8) {
    if (file_ == nullptr) return Failed(kClosedError, error);
    uint8_t* bytes = GetConversionBuffer(n);
    if (bytes == nullptr) return Failed("Error: no memory for the samples of a wav file.", error);
    for (size_t i = 0; i < n; ++i) {
      // Moves the signed range to unsigned with silence at 128: -32768 gives -128 + 128 = 0, and
      // 32767 gives 127 + 128 = 255.
      bytes[i] = static_cast<uint8_t>((samples[i] / kSampleScale8Bit + kSilence8Bit) & 0xFF);
    }
    // WriteBytes adds to data_bytes_ itself, so this branch must not count the block as well.
    return WriteBytes(bytes, count, error);
  }
  Close();
  if (error != nullptr) {
    *error =
        "\nOnly 8/16 bit sample WAV files supported in integer compilation. Can't open WAV file with " +
        std::to_string(bits_) + " bit sample format.";
  }
  return false;
}

bool WavOutFile::WriteBytes(const uint8_t* bytes, int count, std::string* error) {
  if (count <= 0 || bytes == nullptr) return true;
  if (bits_ != 8) {
    Close();
    return true;
  }
  if (file_ == nullptr) return Failed(kClosedError, error);
  const size_t n = static_cast<size_t>(count);
  if (std::fwrite(bytes, 1, n, file_) != n) return Failed(WriteError(), error);
  data_bytes_ += static_cast<uint32_t>(n);
  return true;
}

bool WavOutFile::Failed(const std::string& why, std::string* error) {
  Close();
  if (error != nullptr) *error = why;
  return false;
}

void NormalisePath(std::string* path) {
  for (size_t i = 1; i < path->size(); ++i) {
    if ((*path)[i] == '\\') (*path)[i] = '/';
  }
  size_t end = path->size();
  while (end > 0 && std::isspace(static_cast<unsigned char>((*path)[end - 1]))) --end;
  size_t begin = 0;
  while (begin < end && std::isspace(static_cast<unsigned char>((*path)[begin]))) ++begin;
  *path = path->substr(begin, end - begin);
}

void SetTrailingSlash(std::string* path, bool want_slash) {
  NormalisePath(path);
  const bool has_slash = !path->empty() && path->back() == '/';
  if (want_slash && !has_slash) {
    path->push_back('/');
  } else if (!want_slash && has_slash) {
    path->pop_back();
  }
}

std::string DirName(const std::string& path) {
  std::string copy = path;
  NormalisePath(&copy);
  const size_t slash = copy.rfind('/');
  if (slash == std::string::npos) return std::string();
  // For "rec/t/p_0.wav" this is "rec/t/"; keeping the slash lets MakeDirs take the whole result as
  // its directory part.
  return copy.substr(0, slash + 1);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  std::string dir = directory;
  std::string file = name;
  // Both parts lose a final slash first, so "rec/" and "./t/p_0.wav" join to "rec/t/p_0.wav" with
  // a single slash between them.
  SetTrailingSlash(&dir, false);
  SetTrailingSlash(&file, false);
  if (dir.empty()) return file;
  if (file.compare(0, 2, "./") == 0) file.erase(0, 2);
  return dir + "/" + file;
}

int MakeDirs(const std::string& path) {
  std::string dir = path;
  NormalisePath(&dir);
  const size_t last = dir.rfind('/');
  if (last == std::string::npos) return 1;
  dir.resize(last);
  // mkdir makes one level at a time, so parents come first: for "/a/b/c.wav" the loop makes "/a"
  // and the call after it "/a/b". Starting at 1 passes over the root, and a slash behind a dot is
  // skipped so that "./" and "../" are not asked for.
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' && dir[i - 1] != '.') {
      // Failures (mostly: the directory exists) are left to the final open.
      mkdir(dir.substr(0, i).c_str(), kDebugDirMode);
    }
  }
  if (!dir.empty()) mkdir(dir.c_str(), kDebugDirMode);
  return 1;
}

WaveDebug::WaveDebug(int sample_rate, int bits, int channels)
    : sample_rate_(sample_rate), bits_(bits), channels_(channels) {}

WaveDebug::~WaveDebug() { writer_.reset(); }

void WaveDebug::Init(bool enabled, const std::string& directory, const std::string& prefix) {
  enabled_ = enabled;
  directory_ = directory;
  prefix_ = prefix;
}

void WaveDebug::Start(const char* name) {
  if (!enabled_) return;
  if (name == nullptr) {
    LogE(orv::kTag, "debug start time is null");
    return;
  }
  // Two starts in a row with the name "t" and the prefix "p" give t/p_0.wav and t/p_1.wav; a
  // different name in between sets the count back to 0.
  if (last_name_ == name) {
    ++sequence_;
  } else {
    sequence_ = 0;
    last_name_ = name;
  }
  std::string relative = last_name_ + "/" + prefix_;
  if (!last_name_.empty()) relative += "_" + std::to_string(sequence_);
  relative += ".wav";
  if (relative.size() > kMaxNameLength) relative.resize(kMaxNameLength);

  file_path_ = orv::JoinPath(directory_, relative);
  LogI(orv::kTag, "open debug file %s to write", file_path_.c_str());
  // Destroying the previous writer gives its file the final sizes. It also leaves writer_ null, so
  // if this start gives up below, Write does nothing instead of adding to the old file.
  writer_.reset();
  orv::MakeDirs(orv::DirName(file_path_));
  // The name's own folder (a time stamp) is ours: a link planted in its
  // place, or a file, is not written into; held, its files are opened
  // through its descriptor even if it is swapped for a link afterwards.
  if (!last_name_.empty()) {
    folder_ = orv::MakePrivateDir(orv::DirName(file_path_), orv::kTag);
    if (folder_ == nullptr) {
      LogW(orv::kTag, "create wavout file %s failed with msg: Error : Unable to open file \"%s\" for writing.",
           file_path_.c_str(), file_path_.c_str());
      return;
    }
  }
  orv::WarnIfOpenToOthers(orv::DirName(file_path_), orv::kTag);
  LogI(orv::kTag, "new wav out file rate %d, sample_bits %d, channel %d", sample_rate_, bits_, channels_);
  std::string error;
  writer_ = orv::WavOutFile::Create(file_path_, sample_rate_, bits_, channels_, &error);
  if (!writer_) LogW(orv::kTag, "create wavout file %s failed with msg: %s", file_path_.c_str(), error.c_str());
}

void WaveDebug::Write(const int16_t* samples, int length_bytes) {
  if (!enabled_ || !writer_) return;
  std::string error;
  // The writer counts samples, not bytes: 320 bytes are 160 samples, and an odd last byte is left
  // out.
  if (!writer_->Write(samples, length_bytes / 2, &error)) {
    LogW(orv::kTag, "write wavout file %s failed with msg: %s", file_path_.c_str(), error.c_str());
    writer_.reset();  // one line per failed file, not one per block
  }
}

void WaveDebug::Stop() {
  if (!enabled_) return;
  CloseFile();
}

void WaveDebug::CloseFile() {
  // Released before the writer is checked, because a start that got its folder but could not
  // create the file leaves a folder without a writer.
  folder_.reset();
  if (!writer_) return;
  writer_.reset();
  LogI(orv::kTag, "close debug file %s", file_path_.c_str());
}

}  // namespace orv
