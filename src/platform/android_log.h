// The Android log interface the SDK writes to.
//
// On Android this is the system's log library. Elsewhere (Linux hosts, where
// the SDK is built and tested) a small stand-in of ours provides the same two
// functions and priority numbers: each entry becomes one logcat-shaped line on
// standard error, and a test can install a sink that sees every entry.
//
// Thread-safety: every function may be called from any thread at any time.
#ifndef ORV_PLATFORM_ANDROID_LOG_H_
#define ORV_PLATFORM_ANDROID_LOG_H_

#ifdef __ANDROID__
#include <android/log.h>
#else

#ifdef __cplusplus
extern "C" {
#endif

// Priorities, with the numbers the Android log uses.
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
} android_LogPriority;

// Writes one entry. Returns the number of bytes of text written.
int __android_log_write(int prio, const char* tag, const char* text);

// Formats and writes one entry.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace orv::platform {

// Receives every entry, after it is written to standard error (when that is
// on). Called on the logging thread; must not log itself.
using LogSink = void (*)(void* user, int prio, const char* tag, const char* text);

// Installs (or, with a null sink, removes) the one sink of the process.
// Returns only after no call of the previous sink is still running.
void SetLogSink(LogSink sink, void* user);

// Turns the standard-error copy of each entry on (the default) or off.
void SetLogToStderr(bool on);

}  // namespace orv::platform
#endif

#endif  // __ANDROID__
#endif  // ORV_PLATFORM_ANDROID_LOG_H_
