/*
 * Writes the keyword log, the result log and the voice file, all under one lock. A log line is
 * gathered over two calls: one stores its part, and the one that follows adds the rest and writes
 * the line. A file pointer is null while its file is closed and the writers test it, so a write
 * before an open, after a close or after a failed write does nothing.
 */
#include "engine/asr_debug_output.h"

#include "core/log.h"
#include "core/private_file.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/write_failure.h"

namespace orv {
namespace {

constexpr const char* kTag = "AsrEngine";

// Appends one line to a debug log and hands it to the system; a log that
// cannot take it is closed, and that is said once.
void AppendDebugLine(std::FILE** file, const std::string& path, const std::string& line) {
  const int error = WriteToFile(*file, line.data(), line.size(), true);
  if (error == 0) return;
  LogE(kTag, "%s", WriteFailureText(path, error).c_str());
  std::fclose(*file);
  *file = nullptr;
}

}  // namespace

AsrDebugOutput::~AsrDebugOutput() {
  orv::MutexLock lock(mutex_);
  CloseLogsLocked();
  CloseSrDebugFileLocked();
}

void AsrDebugOutput::Open(const std::string& save_path, bool save_logs) {
  orv::MutexLock lock(mutex_);
  CloseLogsLocked();
  save_path_ = save_path;
  if (save_path.empty()) {
    LogI(kTag, "save path is empty disable orvsdk log");
    enabled_ = false;
    return;
  }
  // CloseLogsLocked above has already cleared enabled_, so returning here leaves the logs off.
  if (!save_logs) {
    LogI(kTag, "disable orvsdk log");
    return;
  }
  LogI(kTag, "enable orvsdk log");
  // The logs hold the cloud's recognition results: owner only.
  WarnIfOpenToOthers(save_path, kTag);
  kws_log_ = OpenPrivateFile(save_path + "/kws_orvsdk.log", "a");
  if (kws_log_ == nullptr) {
    LogE(kTag, "cannot open kws_orvsdk.log");
    enabled_ = false;
    return;
  }
  LogI(kTag, "open %s/kws_orvsdk.log", save_path.c_str());
  enabled_ = true;
  asr_log_ = OpenPrivateFile(save_path + "/asr_orvsdk.log", "a");
  // Open ends with both logs open or with neither: when this one fails, the first is closed again
  // and the flag taken back.
  if (asr_log_ == nullptr) {
    LogE(kTag, "cannot open asr_orvsdk.log");
    enabled_ = false;
    std::fclose(kws_log_);
    kws_log_ = nullptr;
    return;
  }
  LogI(kTag, "open %s/asr_orvsdk.log", save_path.c_str());
}

void AsrDebugOutput::Close() {
  // A local engine's or cloud callback still running may be writing a line.
  orv::MutexLock lock(mutex_);
  CloseLogsLocked();
}

void AsrDebugOutput::CloseLogsLocked() {
  if (kws_log_ != nullptr) std::fclose(kws_log_);
  if (asr_log_ != nullptr) std::fclose(asr_log_);
  kws_log_ = nullptr;
  asr_log_ = nullptr;
  enabled_ = false;
}

void AsrDebugOutput::WriteAsrResult(const std::string& text) {
  orv::MutexLock lock(mutex_);
  asr_debug_time_ = TextUtils::GetTimeString();
  asr_debug_text_ = LoggablePeerText(text);
  WriteAsrLogLocked();
}

void AsrDebugOutput::WriteAsrLogLocked() {
  if (asr_log_ == nullptr) return;
  // The path is the one OnDebugWavPath stored last, so a recording's path has to arrive before its
  // result to stand in the same line.
  const std::string line = asr_debug_time_ + "    " + asr_debug_text_ + "    " + sr_wav_path_ + "\n";
  AppendDebugLine(&asr_log_, save_path_ + "/asr_orvsdk.log", line);
}

void AsrDebugOutput::NoteKeyword(const std::string& keyword) {
  orv::MutexLock lock(mutex_);
  kws_debug_path_.clear();
  kws_debug_time_ = TextUtils::GetTimeString();
  kws_debug_word_ = keyword;
}

void AsrDebugOutput::OnDebugWavPath(int32_t type, const std::string& path) {
  orv::MutexLock lock(mutex_);
  // Type 3 stores the session's path, drops the previous result's time and text and writes
  // nothing; 0, 1 and 2 complete the line NoteKeyword began; -1 is ignored.
  if (type > 2) {
    asr_debug_time_.clear();
    asr_debug_text_.clear();
    sr_wav_path_ = path;
    return;
  }
  if (type < 0) return;
  kws_debug_path_ = path;
  if (kws_log_ == nullptr) return;
  const std::string line = kws_debug_time_ + "    " + kws_debug_word_ + "    wakeup" + kws_debug_path_ + "\n";
  AppendDebugLine(&kws_log_, save_path_ + "/kws_orvsdk.log", line);
}

void AsrDebugOutput::OpenSrDebugFile(const std::string& save_path) {
  const std::string path = save_path + "/" + TextUtils::GetTimeString() + "_sr_debug";
  orv::MutexLock lock(mutex_);
  CloseSrDebugFileLocked();
  WarnIfOpenToOthers(save_path, kTag);
  sr_debug_file_ = OpenPrivateFile(path, "wbx");  // the voice sent to the cloud, a fresh file
  sr_debug_path_ = path;
  LogI(kTag, "save sr to %s", path.c_str());
}

void AsrDebugOutput::WriteSrVoice(const uint8_t* data, int32_t length) {
  orv::MutexLock lock(mutex_);
  // With no open file the error counts as 0 and the voice is dropped. Unlike a log line, the data
  // is not handed to the system at each write, so a failure may first show when the file is
  // closed.
  const int error =
      sr_debug_file_ != nullptr ? WriteToFile(sr_debug_file_, data, static_cast<size_t>(length), false) : 0;
  if (error != 0) {
    // Said once: the file is closed and the voice goes on without it.
    LogE(kTag, "%s", WriteFailureText(sr_debug_path_, error).c_str());
    std::fclose(sr_debug_file_);
    sr_debug_file_ = nullptr;
  }
}

void AsrDebugOutput::CloseSrDebugFile() {
  orv::MutexLock lock(mutex_);
  CloseSrDebugFileLocked();
}

void AsrDebugOutput::CloseSrDebugFileLocked() {
  if (sr_debug_file_ == nullptr) return;
  // Closing writes out what is still buffered and can fail as well, so its error is reported like
  // that of a write.
  const int error = CloseFile(sr_debug_file_);
  if (error != 0) LogE(kTag, "%s", WriteFailureText(sr_debug_path_, error).c_str());
  sr_debug_file_ = nullptr;
}

}  // namespace orv
