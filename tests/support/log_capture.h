// Collects every Android log entry written while it lives, for tests that
// assert on what the SDK logged. One capture at a time per process.
#ifndef ORV_TESTS_SUPPORT_LOG_CAPTURE_H_
#define ORV_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::test {

struct LogEntry {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  // quiet: also stop the standard-error copy while capturing.
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // True when some entry's text contains `needle` (and its tag equals `tag`
  // when `tag` is not empty).
  bool Contains(const std::string& needle, const std::string& tag = "") const;
  size_t Count(const std::string& needle) const;
  // Waits until Contains(needle) or the deadline passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return WaitForCount(needle, 1, timeout);
  }
  // Waits (asleep, not polling the lock the loggers need) until at least
  // `count` entries contain `needle`.
  bool WaitForCount(const std::string& needle, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // True when no entry's tag or text contains `secret`.
  bool NeverMentions(const std::string& secret) const;
  void Clear();

 private:
  static void Sink(void* user, int prio, const char* tag, const char* text);

  // On the heap, not inside the (usually stack-allocated) capture: the sink
  // takes this lock while the log's own lock is held, and ThreadSanitizer
  // would otherwise take a later stack object's mutex at the same address
  // for this one and report a lock-order cycle that does not exist.
  const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  const std::unique_ptr<std::condition_variable> changed_ = std::make_unique<std::condition_variable>();
  std::vector<LogEntry> entries_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_LOG_CAPTURE_H_
