#include "core/err_mgr.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "core/thread_safety.h"

namespace {

constexpr const char* kTag = "ErrMgr";
constexpr const char* kTraceLink = "-->";

}  // namespace

ErrMgr& ErrMgr::GetInstance() {
  // Built once, thread-safely, and never destroyed: threads that still report
  // while the process's static objects are torn down must find it intact.
  static ErrMgr* const instance = new ErrMgr();
  return *instance;
}

void ErrMgr::ReportError(int32_t code, const char* tag, const char* fmt, ...) {
  char text[kMessageBytes];
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    // One byte short of the buffer: at most kMessageBytes - 2 characters and
    // the terminator.
    std::vsnprintf(text, kMessageBytes - 1, fmt, args);
    va_end(args);
  }
  LogE(kTag, "errcode=%d", code);
  try {
    GetInstance().Record(code, text);
  } catch (const std::bad_alloc&) {
    // No memory to keep the report: it is still printed below.
  }
  LogE(tag, "%s", text);
}

void ErrMgr::Record(int32_t code, std::string message) {
  orv::MutexLock lock(mutex_);
  reports_.push_back(Report{code, std::move(message)});
  if (reports_.size() > kMaxHeldReports) reports_.pop_front();
}

std::string ErrMgr::GetLatestCode() {
  ErrMgr& self = GetInstance();
  std::string code;
  {
    orv::MutexLock lock(self.mutex_);
    self.latest_code_ = std::to_string(self.reports_.empty() ? 0 : self.reports_.back().code);
    code = self.latest_code_;
  }
  LogE(kTag, "latest_code=%s", code.c_str());
  return code;
}

std::string ErrMgr::GetErrorTrace() {
  ErrMgr& self = GetInstance();
  orv::MutexLock lock(self.mutex_);
  std::string trace;
  for (size_t i = 0; i < self.reports_.size(); ++i) {
    if (i > 0) trace += kTraceLink;
    trace += '(';
    trace += std::to_string(self.reports_[i].code);
    trace += ')';
    trace += self.reports_[i].message;
  }
  return trace;
}

void ErrMgr::Reset() {
  ErrMgr& self = GetInstance();
  orv::MutexLock lock(self.mutex_);
  self.reports_.clear();
  self.latest_code_ = "0";
}
