/*
 * Turns the platform's log output into a list that a test can search or wait on. Construction
 * registers the static sink with this object as its user pointer; each log line then goes through
 * the sink into the list and wakes any waiting test. Queries take the same lock and scan from the
 * oldest entry, so lines logged before the call count too. Destruction unregisters the sink.
 */
#include "support/log_capture.h"

#include "platform/android_log.h"

namespace orv::test {

LogCapture::LogCapture(bool quiet) {
  if (quiet) orv::platform::SetLogToStderr(false);
  orv::platform::SetLogSink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() {
  orv::platform::SetLogSink(nullptr, nullptr);
  orv::platform::SetLogToStderr(true);
}

void LogCapture::Sink(void* user, int prio, const char* tag, const char* text) {
  auto* self = static_cast<LogCapture*>(user);
  {
    std::lock_guard<std::mutex> lock(*self->mutex_);
    self->entries_.push_back({prio, tag, text});
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  self->changed_->notify_all();
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return entries_;
}

bool LogCapture::Contains(const std::string& needle, const std::string& tag) const {
  std::lock_guard<std::mutex> lock(*mutex_);
  for (const auto& e : entries_) {
    if (e.text.find(needle) != std::string::npos && (tag.empty() || e.tag == tag)) return true;
  }
  return false;
}

size_t LogCapture::Count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(*mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitForCount(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(*mutex_);
  // Each wake recounts from zero: with count 2 and matches at entries 0 and 3, it returns true at
  // entry 3.
  return changed_->wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& e : entries_) {
      if (e.text.find(needle) != std::string::npos && ++n >= count) return true;
    }
    return false;
  });
}

bool LogCapture::NeverMentions(const std::string& secret) const {
  std::lock_guard<std::mutex> lock(*mutex_);
  for (const auto& e : entries_) {
    if (e.text.find(secret) != std::string::npos || e.tag.find(secret) != std::string::npos) return false;
  }
  return true;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(*mutex_);
  entries_.clear();
}

}  // namespace orv::test
