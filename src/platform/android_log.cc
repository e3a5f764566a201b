#include "platform/android_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/thread_safety.h"

namespace {

// One lock orders the stderr lines and the sink calls, so a sink sees entries
// in the order they were written and SetLogSink can wait out a running call.
orv::Mutex g_log_mutex;
orv::platform::LogSink g_sink GUARDED_BY(g_log_mutex) = nullptr;
void* g_sink_user GUARDED_BY(g_log_mutex) = nullptr;
std::atomic<bool> g_to_stderr{true};

char PriorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

// "MM-DD HH:MM:SS.mmm  PID  TID P tag: text", as logcat prints its entries.
void WriteStderrLine(int prio, const char* tag, const char* text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s.%03ld %5d %5ld %c %s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
               static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), PriorityLetter(prio),
               tag ? tag : "", text ? text : "");
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (text == nullptr) text = "";
  orv::MutexLock lock(g_log_mutex);
  if (g_to_stderr.load(std::memory_order_relaxed)) WriteStderrLine(prio, tag, text);
  if (g_sink != nullptr) g_sink(g_sink_user, prio, tag ? tag : "", text);
  return static_cast<int>(std::char_traits<char>::length(text));
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (fmt == nullptr) return 0;
  va_list args;
  va_start(args, fmt);
  if (std::strcmp(fmt, "%s") == 0) {
    // The log's own pieces: written as they are, not formatted again.
    const char* text = va_arg(args, const char*);
    va_end(args);
    return __android_log_write(prio, tag, text != nullptr ? text : "(null)");
  }
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (needed < 0) {
    va_end(args);
    return 0;
  }
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), fmt, args);
  va_end(args);
  return __android_log_write(prio, tag, text.data());
}

namespace orv::platform {

void SetLogSink(LogSink sink, void* user) {
  orv::MutexLock lock(g_log_mutex);
  g_sink = sink;
  g_sink_user = user;
}

void SetLogToStderr(bool on) { g_to_stderr.store(on, std::memory_order_relaxed); }

}  // namespace orv::platform
