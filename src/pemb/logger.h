// The local engine's own logger.
//
// Every line goes to the Android log; when file logging is switched on and a
// file is open, it also goes to that file ("cei.log" in the turn's debug
// folder), which is continued in "<name>_1", "<name>_2", ... every 1024 lines.
// The engine object sets the level, the file switch, and opens and closes the
// file; all code of the bridge prints through the four level printers.
//
// Thread-safety: the printers, SetLevel, SetFileSwitch, OpenFile and CloseFile
// may be called from any thread. Android logging happens outside the logger's
// mutex; the time stamp, rotation and file write happen under it, so file
// lines never interleave.
#ifndef ORV_PEMB_LOGGER_H_
#define ORV_PEMB_LOGGER_H_

#include <sstream>
#include <string>

namespace pemb {

// Printer positions; a printer prints when the level is at most its position
// and the SDK's process-wide log level (core/log.h, the same numbers) lets a
// line at that position through: the engine's logger follows the SDK's level,
// never more verbose, and writes nothing at level 5.
enum LogPosition : int {
  kLogPositionVerbose = 0,
  kLogPositionDebug = 1,
  kLogPositionInfo = 2,
  kLogPositionWarning = 3,
  kLogPositionError = 4,
};

void LogVerbose(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogInfo(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogWarning(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogError(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

class Logger {
 public:
  // Lines a file takes before the next continuation file is opened.
  static constexpr int kLinesPerFile = 1024;

  static void SetLevel(int level);
  static int GetLevel();
  // The file switch: OpenFile and CloseFile act only while it is on.
  static void SetFileSwitch(bool on);
  static bool GetFileSwitch();
  // Opens `path` for appending (creating missing directories on a failure),
  // restarting the line count and continuation numbering.
  static void OpenFile(const std::string& path);
  static void CloseFile();
};

// Collects a message like an output string stream and logs it under the tag
// "Pemb::LogMessage" when it is destroyed: "Error" at error level, "Verbose"
// at verbose level, every other severity at info level. "Error" and "Warning"
// messages start with "<function> <file> <line> ".
class LogMessage {
 public:
  LogMessage(const char* severity, const char* function, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  std::string severity_;
  std::ostringstream stream_;
};

}  // namespace pemb

#endif  // ORV_PEMB_LOGGER_H_
