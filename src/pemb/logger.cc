/*
 * Filters log lines by level, formats them and sends them to the Android log and, if the switch is
 * on and a file is open, to that file. A printer checks the level, VPrint formats the text, and
 * PrintLine writes it, starting a new file after kLinesPerFile lines. One mutex guards the file
 * state, while level and switch are atomics read without it. SetFileSwitch(true) must come before
 * OpenFile, which otherwise does nothing. LogMessage gathers streamed text and logs it when
 * destroyed.
 */
#include "pemb/logger.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/log.h"
#include "core/private_file.h"
#include "core/thread_safety.h"
#include "core/write_failure.h"
#include "pemb/utils.h"
#include "platform/android_log.h"

namespace pemb {
namespace {

// Both tables are indexed by a line's position, 0 to 4, and must keep the same order: position 0
// is V and verbose, 4 is E and error.
constexpr char kLevelLetters[] = "VDIWE";
constexpr int kAndroidPriorities[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ANDROID_LOG_WARN,
                                      ANDROID_LOG_ERROR};
constexpr const char* kLogMessageTag = "Pemb::LogMessage";

std::atomic<int> g_level{0};
std::atomic<bool> g_file_switch{false};

// The file state; made on first use, its file closed at library unload.
struct FileState {
  orv::Mutex mutex;
  // Continuation names are built from this base, not from `path`, so suffixes do not pile up: log,
  // log_1, log_2.
  std::string file_name GUARDED_BY(mutex);
  int lines GUARDED_BY(mutex) = 0;
  int continuation GUARDED_BY(mutex) = 1;
  std::FILE* file GUARDED_BY(mutex) = nullptr;
  std::string path GUARDED_BY(mutex);  // of the open file
  ~FileState() {
    if (file != nullptr) std::fclose(file);
  }
};

FileState& State() {
  static FileState state;
  return state;
}

std::string TimeText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return text;
}

// The file could not take a line (a full disk): said once, to the Android
// log only, and the lines after it go there alone until a file is opened
// again.
void WriteFailedLocked(FileState& state, int error) REQUIRES(state.mutex) {
  const std::string line = orv::WriteFailureText(state.path, error);
  // LogError would lead back to PrintLine, which locks the mutex this thread already holds.
  __android_log_write(ANDROID_LOG_ERROR, "Pemb::Logger", line.c_str());
  std::fclose(state.file);
  state.file = nullptr;
}

void CloseLocked(FileState& state) REQUIRES(state.mutex) {
  if (state.file == nullptr) return;
  const int error = orv::FlushFile(state.file);
  if (error != 0) {
    // This closes the file too, so falling through to the fclose below would close it twice.
    WriteFailedLocked(state, error);
    return;
  }
  std::fclose(state.file);
  state.file = nullptr;
}

// Replaces the handle without closing the old one, so callers run CloseLocked first. "a+" keeps
// existing content, but `lines` counts only what is written after opening.
void OpenLocked(FileState& state, const std::string& path) REQUIRES(state.mutex) {
  state.path = path;
  state.file = orv::OpenPrivateFile(path, "a+");
}

void ReopenLocked(FileState& state) REQUIRES(state.mutex) {
  CloseLocked(state);
  OpenLocked(state, state.file_name);
  // One retry after creating directories; if that fails too, lines go to the Android log alone.
  if (state.file == nullptr) {
    MakeDirs(state.file_name);
    OpenLocked(state, state.file_name);
  }
}

std::string Format(const char* fmt, va_list args) {
  va_list copy;
  // vsnprintf uses up its argument list, and two passes are needed: the first measures, the second
  // writes. For "%d" with 42 it measures 2, and the buffer takes 3 for the final null.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), fmt, args);
  return std::string(text.data(), static_cast<size_t>(needed));
}

void PrintLine(int position, const char* tag, const std::string& message) {
  if (tag == nullptr) tag = "";
  __android_log_write(kAndroidPriorities[position], tag, message.c_str());
  FileState& state = State();
  orv::MutexLock lock(state.mutex);
  // Read under the lock, so lines stand in the file in time order unless the system clock is set
  // back.
  const std::string time_text = TimeText();
  if (!g_file_switch.load(std::memory_order_relaxed) || state.file == nullptr) return;
  // Tested before writing, so the line after a full file is the first of the next. If that file
  // cannot be opened, the counters stay and file output stops until OpenFile.
  if (state.lines >= Logger::kLinesPerFile) {
    CloseLocked(state);
    OpenLocked(state, state.file_name + "_" + std::to_string(state.continuation));
    if (state.file == nullptr) return;
    state.lines = 0;
    ++state.continuation;
  }
  // Cleared so that a failure that sets no errno is reported as EIO rather than with a stale
  // reason.
  errno = 0;
  if (std::fprintf(state.file, "%c %s [%s] %s\n", kLevelLetters[position], time_text.c_str(), tag,
                   message.c_str()) < 0) {
    WriteFailedLocked(state, errno != 0 ? errno : EIO);
    return;
  }
  ++state.lines;
}

// The engine's level, and the SDK's process-wide level above it: a line the
// SDK's level drops is dropped here too (level 5: none is written).
bool Prints(int position) {
  // With g_level 2, positions 0 and 1 are dropped and 2 to 4 go on to the SDK's check.
  return g_level.load(std::memory_order_relaxed) <= position && IsLogWritten(position);
}

void VPrint(int position, const char* tag, const char* fmt, va_list args) {
  if (!Prints(position) || fmt == nullptr) return;
  PrintLine(position, tag, Format(fmt, args));
}

}  // namespace

// Variable arguments can be passed on only as a va_list, hence VPrint. Testing the level first
// spares dropped lines that work.
#define PEMB_DEFINE_PRINTER(name, position) \
  void name(const char* tag, const char* fmt, ...) {                  \
    if (!Prints(position)) return;                                    \
    va_list args;                                                     \
    va_start(args, fmt);                                              \
    VPrint((position), tag, fmt, args);                               \
    va_end(args);                                                     \
  }

PEMB_DEFINE_PRINTER(LogVerbose, kLogPositionVerbose)
PEMB_DEFINE_PRINTER(LogInfo, kLogPositionInfo)
PEMB_DEFINE_PRINTER(LogWarning, kLogPositionWarning)
PEMB_DEFINE_PRINTER(LogError, kLogPositionError)
#undef PEMB_DEFINE_PRINTER

void Logger::SetLevel(int level) { g_level.store(level, std::memory_order_relaxed); }
int Logger::GetLevel() { return g_level.load(std::memory_order_relaxed); }
// Switching off leaves an open file open, and CloseFile then returns early; to close the file,
// call CloseFile first.
void Logger::SetFileSwitch(bool on) { g_file_switch.store(on, std::memory_order_relaxed); }
bool Logger::GetFileSwitch() { return g_file_switch.load(std::memory_order_relaxed); }

void Logger::OpenFile(const std::string& path) {
  if (!GetFileSwitch()) return;
  FileState& state = State();
  orv::MutexLock lock(state.mutex);
  state.file_name = path;
  state.lines = 0;
  state.continuation = 1;
  ReopenLocked(state);
}

void Logger::CloseFile() {
  if (!GetFileSwitch()) return;
  FileState& state = State();
  orv::MutexLock lock(state.mutex);
  CloseLocked(state);
}

LogMessage::LogMessage(const char* severity, const char* function, const char* file, int line)
    : severity_(severity ? severity : "") {
  if (severity_ == "Error" || severity_ == "Warning") {
    // The file's name only: build paths stay out of the log.
    const char* name = file ? file : "";
    // Moves `name` past each slash: "a/b/c.cc" ends as "c.cc".
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p == '/') name = p + 1;
    }
    stream_ << (function ? function : "") << " " << name << " " << line << " ";
  }
}

LogMessage::~LogMessage() {
  try {
    const std::string text = stream_.str();
    if (severity_ == "Error") {
      // Passed through "%s" so that a percent sign in the text is not read as a format directive.
      LogError(kLogMessageTag, "%s", text.c_str());
    } else if (severity_ == "Verbose") {
      LogVerbose(kLogMessageTag, "%s", text.c_str());
    } else {
      LogInfo(kLogMessageTag, "%s", text.c_str());
    }
  } catch (...) {
    // A log record never throws out of its destructor.
  }
}

}  // namespace pemb
