// The SDK's log printers.
//
// Every component logs through the five level printers under a tag naming
// itself. A line below the process-wide level costs one comparison. Lines at
// or above it go to the Android log (tag prefixed with "Xelt::", texts longer
// than 1000 bytes in 1000-byte pieces) and, while file logging is on, as one
// whole line to the process's log file:
//   <letter> <local time> [<Xelt::tag>] <text>
//
// Thread-safety: every function may be called from any thread. File lines
// never interleave; opening, switching and closing the file never race a
// writer.
#ifndef ORV_CORE_LOG_H_
#define ORV_CORE_LOG_H_

#include <cstdarg>
#include <string>

enum LogLevel {
  kLogLevelVerbose = 0,
  kLogLevelDebug = 1,
  kLogLevelInfo = 2,
  kLogLevelWarning = 3,
  kLogLevelError = 4,
  kLogLevelNone = 5,
};

#define ORV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

void LogV(const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(2, 3);
void LogD(const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(2, 3);
void LogI(const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(2, 3);
void LogW(const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(2, 3);
void LogE(const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(2, 3);

// The common printer behind the five level printers.
void LogPrint(int level, const char* tag, const char* fmt, va_list args);

// The process-wide level: lines below it are dropped (5 and above: nothing is
// printed; a negative level prints every line). Initially 0.
void SetLogLevel(int level);
int GetLogLevel();

// True when a line at `level` is written at the process-wide level now: what
// a caller asks before it builds a costly text for that line only.
bool IsLogWritten(int level);

// Opens the process's log file for appending. -1 for a null path; 0 when a
// file is already open (nothing changes: the first file opened in a process
// receives every line) or when it was opened; -2 when it cannot be opened.
int OpenLogFile(const char* path);

// Switches appending to the open log file on or off. Switching on without an
// open file does nothing.
void SetFileLogging(bool on);
bool IsFileLogging();

// Closes the log file (also run at process exit). Lines after it reach only
// the Android log until a file is opened again.
void CloseLogFile();

// Local time as "YYYY-MM-DD hh:mm:ss.uuuuuu".
std::string GetLogTime();

// Kept for the facade's release paths; the log file lives until process exit.
void LogRelease();

#endif  // ORV_CORE_LOG_H_
