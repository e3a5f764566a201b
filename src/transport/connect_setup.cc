/*
 * Lets the waits of a connection set-up end early, at a fixed deadline or when another thread
 * cancels. A cancel sets a flag, makes an event descriptor readable for waits that poll, and calls
 * the registered function for waits that do not. WaitSetupReady joins both bounds by polling the
 * socket and that descriptor for no longer than the time left.
 */
#include "transport/connect_setup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/thread_safety.h"

namespace transport {
namespace {

constexpr const char* kTag = "WebSocketTcp";

}  // namespace

ConnectAbort::ConnectAbort() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) {
    char buf[128];
    LogE(kTag, "cannot make the set-up's cancel descriptor: %s", strerror_r(errno, buf, sizeof(buf)));
  }
}

ConnectAbort::~ConnectAbort() {
  if (wake_ >= 0) ::close(wake_);
}

void ConnectAbort::Abort() {
  // The flag goes up before the descriptor is written, so a wait woken by it already sees the
  // cancel. Nothing reads the descriptor back, so it stays readable and ends later waits too.
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
  orv::MutexLock lock(wakeMutex_);
  if (wakeFn_) wakeFn_();
}

void ConnectAbort::Expire() {
  if (expired_.exchange(true, std::memory_order_acq_rel)) return;
  orv::MutexLock lock(wakeMutex_);
  if (wakeFn_) wakeFn_();
}

void ConnectAbort::SetWake(std::function<void()> wake) {
  orv::MutexLock lock(wakeMutex_);
  wakeFn_ = std::move(wake);
  // A cancel raised before the registration would otherwise be missed. When the two overlap, the
  // function can run both here and in Abort, so it must bear a repeat.
  if (wakeFn_ && (aborted() || expired())) wakeFn_();
}

AbortWakeScope::AbortWakeScope(std::shared_ptr<ConnectAbort> abort, std::function<void()> wake)
    : abort_(std::move(abort)) {
  if (abort_ != nullptr) abort_->SetWake(std::move(wake));
}

AbortWakeScope::~AbortWakeScope() {
  if (abort_ != nullptr) abort_->SetWake(nullptr);
}

SetupDeadline::SetupDeadline(const ConnectLimits& limits)
    : ms_(limits.setupDeadlineMs > 0 ? limits.setupDeadlineMs : kDefaultSetupDeadlineMs),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_)),
      abort_(limits.abort) {}

int SetupDeadline::RemainingMs() const {
  const auto left = at_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up so that 0.2 ms left gives 1; a 0 would be read as a passed deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::string SetupDeadline::EndNote() const {
  if (Aborted()) return " connection set-up cancelled";
  if (Passed()) return " connection set-up took longer than " + std::to_string(ms_) + " ms";
  return std::string();
}

bool WaitSetupReady(const SetupDeadline& setup, int fd, short events, int timeoutMs) {
  for (;;) {
    if (setup.Aborted()) return false;
    const int left = setup.RemainingMs();
    if (left == 0) return false;
    pollfd p[2] = {};
    p[0].fd = fd;
    p[0].events = events;
    nfds_t n = 1;
    if (setup.AbortDescriptor() >= 0) {
      p[1].fd = setup.AbortDescriptor();
      p[1].events = POLLIN;
      n = 2;
    }
    // With 3000 ms left, a limit of 1000 waits 1000 and a limit of -1 waits 3000.
    const int rc = ::poll(p, n, timeoutMs < 0 ? left : std::min(left, timeoutMs));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (n == 2 && p[1].revents != 0)) return false;
    // Readiness can also mean an error on fd, which the caller has to query.
    return !setup.Aborted();
  }
}

}  // namespace transport
