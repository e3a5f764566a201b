#include "core/log.h"
#include "core/private_file.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/thread_safety.h"
#include "core/write_failure.h"
#include "platform/android_log.h"

namespace {

constexpr size_t kAndroidPieceBytes = 1000;  // the Android log truncates longer entries
constexpr const char* kTagPrefix = "Xelt::";
constexpr const char* kLevelLetters[] = {"V", "D", "I", "W", "E"};
constexpr int kLevelPriorities[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ANDROID_LOG_WARN,
                                    ANDROID_LOG_ERROR};

std::atomic<int> g_log_level{kLogLevelVerbose};

// The log file. `g_file_mutex` guards the stream and is held for one whole
// line, so lines never interleave and closing can never pull the stream from
// under a writer. `g_file_logging` is the cheap check made before taking it.
orv::Mutex g_file_mutex;
FILE* g_file GUARDED_BY(g_file_mutex) = nullptr;
std::string g_file_path GUARDED_BY(g_file_mutex);
std::atomic<bool> g_file_logging{false};

std::once_flag g_exit_hook_once;

void RegisterExitHook() {
  std::call_once(g_exit_hook_once, [] { std::atexit(CloseLogFile); });
}

void WriteAndroid(int priority, const char* tag, const char* text, size_t length) {
  if (length <= kAndroidPieceBytes) {
    __android_log_print(priority, tag, "%s", text);
    return;
  }
  // Cut by byte count, also inside a multi-byte character.
  char piece[kAndroidPieceBytes + 1];
  size_t offset = 0;
  while (length - offset > kAndroidPieceBytes) {
    std::copy(text + offset, text + offset + kAndroidPieceBytes, piece);
    piece[kAndroidPieceBytes] = '\0';
    __android_log_print(priority, tag, "%s", piece);
    offset += kAndroidPieceBytes;
  }
  __android_log_print(priority, tag, "%s", text + offset);
}

void WriteFileLine(int level, const char* tag, const std::string& time, const char* text) {
  orv::MutexLock lock(g_file_mutex);
  if (g_file == nullptr || !g_file_logging.load()) return;
  errno = 0;
  int error = 0;
  if (std::fprintf(g_file, "%s %s [%s] %s\n", kLevelLetters[level], time.c_str(), tag, text) < 0) {
    error = errno != 0 ? errno : EIO;
  } else {
    error = orv::FlushFile(g_file);
  }
  if (error == 0) return;
  // The file can take no more (a full disk): said once, to the Android log
  // only, and the lines after it go there alone.
  const std::string line = orv::WriteFailureText(g_file_path, error);
  WriteAndroid(ANDROID_LOG_ERROR, (std::string(kTagPrefix) + "Log").c_str(), line.c_str(), line.size());
  std::fclose(g_file);
  g_file = nullptr;
  g_file_logging.store(false);
}

// "Xelt::" and a line's tag; the tags are short names, kept off the heap.
class FullTag {
 public:
  explicit FullTag(const char* tag) {
    const size_t prefix = std::strlen(kTagPrefix);
    const size_t length = tag != nullptr ? std::strlen(tag) : 0;
    if (prefix + length < sizeof(small_)) {
      std::memcpy(small_, kTagPrefix, prefix);
      if (length > 0) std::memcpy(small_ + prefix, tag, length);
      small_[prefix + length] = '\0';
      text_ = small_;
    } else {
      large_ = std::string(kTagPrefix) + tag;
      text_ = large_.c_str();
    }
  }
  FullTag(const FullTag&) = delete;
  FullTag& operator=(const FullTag&) = delete;
  const char* c_str() const { return text_; }

 private:
  char small_[96];
  std::string large_;
  const char* text_ = nullptr;
};

void LogAt(int level, const char* tag, const char* fmt, va_list args) {
  RegisterExitHook();
  LogPrint(level, tag, fmt, args);
}

}  // namespace

void LogPrint(int level, const char* tag, const char* fmt, va_list args) {
  if (fmt == nullptr || level < g_log_level.load(std::memory_order_relaxed)) return;
  if (level < kLogLevelVerbose || level > kLogLevelError) return;

  const FullTag full_tag(tag);

  // A line that is one text (the long ones: a peer's message, a result) is
  // written as it is: formatting it would copy it twice for nothing.
  if (std::strcmp(fmt, "%s") == 0) {
    va_list text_arg;
    va_copy(text_arg, args);
    const char* text = va_arg(text_arg, const char*);
    va_end(text_arg);
    if (text == nullptr) text = "(null)";
    WriteAndroid(kLevelPriorities[level], full_tag.c_str(), text, std::strlen(text));
    if (g_file_logging.load()) WriteFileLine(level, full_tag.c_str(), GetLogTime(), text);
    return;
  }

  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed < 0) return;
  std::vector<char> text;
  try {
    text.resize(static_cast<size_t>(needed) + 1);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the line: drop it
  }
  std::vsnprintf(text.data(), text.size(), fmt, args);

  WriteAndroid(kLevelPriorities[level], full_tag.c_str(), text.data(), static_cast<size_t>(needed));
  if (g_file_logging.load()) WriteFileLine(level, full_tag.c_str(), GetLogTime(), text.data());
}

#define ORV_DEFINE_LEVEL_PRINTER(name, level)   \
  void name(const char* tag, const char* fmt, ...) { \
    va_list args;                                \
    va_start(args, fmt);                         \
    LogAt(level, tag, fmt, args);                \
    va_end(args);                                \
  }

ORV_DEFINE_LEVEL_PRINTER(LogV, kLogLevelVerbose)
ORV_DEFINE_LEVEL_PRINTER(LogD, kLogLevelDebug)
ORV_DEFINE_LEVEL_PRINTER(LogI, kLogLevelInfo)
ORV_DEFINE_LEVEL_PRINTER(LogW, kLogLevelWarning)
ORV_DEFINE_LEVEL_PRINTER(LogE, kLogLevelError)

#undef ORV_DEFINE_LEVEL_PRINTER

void SetLogLevel(int level) { g_log_level.store(level, std::memory_order_relaxed); }

int GetLogLevel() { return g_log_level.load(std::memory_order_relaxed); }

bool IsLogWritten(int level) {
  return level >= kLogLevelVerbose && level <= kLogLevelError && level >= g_log_level.load(std::memory_order_relaxed);
}

int OpenLogFile(const char* path) {
  if (path == nullptr) return -1;
  {
    orv::MutexLock lock(g_file_mutex);
    if (g_file != nullptr) {
      // Already open: the first file keeps every line of the process.
      g_file_logging.store(true);
      return 0;
    }
  }
  // Opened without the lock: a refused file is reported by a log line.
  FILE* file = orv::OpenPrivateFile(path, "a");
  if (file == nullptr) return -2;
  orv::MutexLock lock(g_file_mutex);
  if (g_file != nullptr) {
    std::fclose(file);  // another opener came first and keeps its file
  } else {
    g_file = file;
    g_file_path = path;
  }
  g_file_logging.store(true);
  return 0;
}

void SetFileLogging(bool on) {
  orv::MutexLock lock(g_file_mutex);
  g_file_logging.store(on && g_file != nullptr);
}

bool IsFileLogging() { return g_file_logging.load(); }

void CloseLogFile() {
  orv::MutexLock lock(g_file_mutex);
  g_file_logging.store(false);
  if (g_file != nullptr) {
    std::fclose(g_file);
    g_file = nullptr;
  }
}

std::string GetLogTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
  return text;
}

void LogRelease() {}
