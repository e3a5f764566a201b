// The process-wide record of recent failures.
//
// A component that fails reports the failure with its result code and a
// printf-style message: the message is printed at error level under the
// reporter's tag and kept, with its code, in a short history of the last
// five reports. Others ask for the newest code as decimal text (the
// speech-synthesis parameter "error_code") and for the whole history as one
// trace text ("error_msg"); the API layers forget the history when they
// initialise.
//
// Thread-safety: every function may be called from any thread. The history
// changes only under the manager's lock; formatting and printing happen
// outside it, so reports from different threads are kept in the order in
// which they took the lock. The manager lives until the process ends (it is
// never destroyed, so a report made during process exit stays safe).
#ifndef ORV_CORE_ERR_MGR_H_
#define ORV_CORE_ERR_MGR_H_

#include <cstdint>
#include <deque>
#include <string>

#include "core/log.h"
#include "core/thread_safety.h"

class ErrMgr {
 public:
  // The number of reports held; the oldest goes first.
  static constexpr size_t kMaxHeldReports = 5;
  // The formatting buffer; a message keeps at most kMessageBytes - 2
  // characters, a longer one is cut.
  static constexpr size_t kMessageBytes = 4096;

  // The process-wide manager, built on first use.
  static ErrMgr& GetInstance();

  // Records the report (code, formatted message) and prints the message at
  // error level under `tag`. The finished message is printed as it stands: a
  // "%" inside it is not interpreted again. Never fails.
  static void ReportError(int32_t code, const char* tag, const char* fmt, ...) ORV_PRINTF_FORMAT(3, 4);

  // The decimal text of the newest held code, "0" when none is held. Always
  // logs one error-level line "latest_code=<text>".
  static std::string GetLatestCode();

  // "(code)message" for every held report, oldest first, joined by "-->";
  // empty when none is held.
  static std::string GetErrorTrace();

  // Forgets every report; the latest code reads "0" again.
  static void Reset();

  ErrMgr(const ErrMgr&) = delete;
  ErrMgr& operator=(const ErrMgr&) = delete;

 private:
  struct Report {
    int32_t code;
    std::string message;
  };

  ErrMgr() = default;
  ~ErrMgr() = default;

  void Record(int32_t code, std::string message);

  orv::Mutex mutex_;
  std::deque<Report> reports_ GUARDED_BY(mutex_);  // oldest first
  std::string latest_code_ GUARDED_BY(mutex_) = "0";
};

#endif  // ORV_CORE_ERR_MGR_H_
