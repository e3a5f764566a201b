// AsrDebugOutput: the speech engine's debug output. The two debug logs in
// the save path ("kws_orvsdk.log": a line per spotted keyword with its
// recording; "asr_orvsdk.log": a line per final result with the session's
// recording) and the speech debug file (the voice sent to the cloud, one
// fresh file per voice start).
//
// Thread-safety: one lock, held for each write and each open or close. The
// logs are opened by Initialize and closed by the release; their lines are
// written on the local engine's callback thread and the cloud's receive
// threads, which read Enabled() first without the lock. The speech debug
// file is opened at a voice start ("cei_callback_thread"), written with the
// voice data and closed at its end, by a cancel ("asr_thread") or when the
// cloud ended the speech.
#ifndef ORV_ENGINE_ASR_DEBUG_OUTPUT_H_
#define ORV_ENGINE_ASR_DEBUG_OUTPUT_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/thread_safety.h"

namespace orv {

class AsrDebugOutput {
 public:
  AsrDebugOutput() = default;
  ~AsrDebugOutput();
  AsrDebugOutput(const AsrDebugOutput&) = delete;
  AsrDebugOutput& operator=(const AsrDebugOutput&) = delete;

  // Opens the two logs in `save_path` (closing any open ones); none when the
  // path is empty or `save_logs` is off.
  void Open(const std::string& save_path, bool save_logs) EXCLUDES(mutex_);
  void Close() EXCLUDES(mutex_);
  // The two debug logs are open.
  bool Enabled() const { return enabled_.load(); }

  // A final recognition result: a line of the asr log.
  void WriteAsrResult(const std::string& text) EXCLUDES(mutex_);
  // A spotted keyword: its line follows with its recording's path.
  void NoteKeyword(const std::string& keyword) EXCLUDES(mutex_);
  // A recording's path from the local engine: above 2 the session's (for
  // the asr log), 0 to 2 a keyword's (its kws log line is written).
  void OnDebugWavPath(int32_t type, const std::string& path) EXCLUDES(mutex_);

  // The speech debug file: a fresh one in `save_path` (the one still open
  // is closed first); written with the voice; closed.
  void OpenSrDebugFile(const std::string& save_path) EXCLUDES(mutex_);
  void WriteSrVoice(const uint8_t* data, int32_t length) EXCLUDES(mutex_);
  void CloseSrDebugFile() EXCLUDES(mutex_);

 private:
  void CloseLogsLocked() REQUIRES(mutex_);
  void CloseSrDebugFileLocked() REQUIRES(mutex_);
  void WriteAsrLogLocked() REQUIRES(mutex_);

  // Read on the local engine's callback thread and the cloud's receive
  // threads, written (with the logs, under mutex_) by Open and Close.
  std::atomic<bool> enabled_{false};
  // The debug texts, the two debug logs and the speech debug file.
  orv::Mutex mutex_;
  std::string save_path_ GUARDED_BY(mutex_);
  std::string kws_debug_time_ GUARDED_BY(mutex_);
  std::string kws_debug_word_ GUARDED_BY(mutex_);
  std::string kws_debug_path_ GUARDED_BY(mutex_);
  std::string asr_debug_time_ GUARDED_BY(mutex_);
  std::string asr_debug_text_ GUARDED_BY(mutex_);
  std::string sr_wav_path_ GUARDED_BY(mutex_);
  std::FILE* sr_debug_file_ GUARDED_BY(mutex_) = nullptr;
  std::string sr_debug_path_ GUARDED_BY(mutex_);
  std::FILE* kws_log_ GUARDED_BY(mutex_) = nullptr;
  std::FILE* asr_log_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace orv

#endif  // ORV_ENGINE_ASR_DEBUG_OUTPUT_H_
