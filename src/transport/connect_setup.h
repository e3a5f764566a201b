// The bounds of one connection's set-up: the TCP connect, the TLS handshake
// and the upgrade together have one deadline on a steady clock, and a
// `ConnectAbort` lets another thread cancel a set-up that is still running.
//
// A step that runs out of time fails with its own code (10000017 connect,
// 10000012 TLS, 10000014 upgrade), and so does a step that is cancelled;
// the failure text then says which of the two ended it. The host-name
// lookup before the set-up has its own limit and is not counted, but a
// cancel ends it too.
//
// The same `ConnectAbort` stays with the request after its connection is
// set up: a wait of the request's start that no descriptor ends (the host
// lookup, the wait for the server's first event) registers a wake with it,
// so that the cancel ends that wait as well.
//
// Thread-safety: `ConnectAbort::Abort`, `aborted` and `SetWake` may be
// called from any thread at any time; a `SetupDeadline` belongs to the
// thread that builds the connection.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_TRANSPORT_CONNECT_SETUP_H_
#define ORV_TRANSPORT_CONNECT_SETUP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_safety.h"

namespace transport {

// How long the set-up may take unless the caller gives its own bound: long
// enough for a TLS handshake over a slow mobile link, and short enough that a
// start learns within its own wait (8 s) that a server did not answer.
constexpr int kDefaultSetupDeadlineMs = 5000;

// One per request start; once aborted it stays aborted, so a set-up begun
// after the cancel fails at once.
class ConnectAbort {
 public:
  ConnectAbort();
  ~ConnectAbort();
  ConnectAbort(const ConnectAbort&) = delete;
  ConnectAbort& operator=(const ConnectAbort&) = delete;

  // Wakes every set-up wait of the connections built with it.
  void Abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  // Ends the request's wait for the server's first event as if its time had
  // run out (the start then fails and reports it), without cancelling
  // anything else: only the registered wake is called.
  void Expire();
  bool expired() const { return expired_.load(std::memory_order_acquire); }
  // Readable once aborted (the set-up's waits poll it with their
  // descriptor); -1 when none could be made, and then the flag is only read
  // between the steps.
  int wakeDescriptor() const { return wake_; }
  // Runs `wake` on the aborting thread when the abort (or the expiry) is
  // raised, or at once when it has been raised already; an empty function
  // removes it. One wake
  // at a time (the waits it serves follow one another); once SetWake with
  // an empty function has returned, the wake it replaced is not running and
  // is not called again. `wake` must not call SetWake or Abort.
  void SetWake(std::function<void()> wake);

 private:
  std::atomic<bool> aborted_{false};
  std::atomic<bool> expired_{false};
  int wake_ = -1;
  orv::Mutex wakeMutex_;
  std::function<void()> wakeFn_ GUARDED_BY(wakeMutex_);
};

// Registers a wake with `abort` (which may be null) for one wait and removes
// it when the wait is over.
class AbortWakeScope {
 public:
  AbortWakeScope(std::shared_ptr<ConnectAbort> abort, std::function<void()> wake);
  ~AbortWakeScope();
  AbortWakeScope(const AbortWakeScope&) = delete;
  AbortWakeScope& operator=(const AbortWakeScope&) = delete;

 private:
  const std::shared_ptr<ConnectAbort> abort_;
};

struct ConnectLimits {
  int setupDeadlineMs = kDefaultSetupDeadlineMs;  // not positive: the default
  std::shared_ptr<ConnectAbort> abort;            // may be empty: nobody cancels
};

// The deadline of one set-up, fixed when the set-up begins.
class SetupDeadline {
 public:
  explicit SetupDeadline(const ConnectLimits& limits = ConnectLimits());

  // What is left of the deadline in whole milliseconds, rounded up; 0 once
  // it has passed.
  int RemainingMs() const;
  bool Passed() const { return RemainingMs() == 0; }
  bool Aborted() const { return abort_ != nullptr && abort_->aborted(); }
  int AbortDescriptor() const { return abort_ != nullptr ? abort_->wakeDescriptor() : -1; }
  std::chrono::steady_clock::time_point at() const { return at_; }
  // The note a failure text gets when the deadline or a cancel ended the
  // step; empty when neither did.
  std::string EndNote() const;

 private:
  int ms_;
  std::chrono::steady_clock::time_point at_;
  std::shared_ptr<ConnectAbort> abort_;
};

// Waits until `fd` is ready for `events` (poll flags), at most `timeoutMs`
// (negative: no limit) and never past the deadline; false when the time ran
// out or the set-up was cancelled first.
bool WaitSetupReady(const SetupDeadline& setup, int fd, short events, int timeoutMs);

}  // namespace transport

#endif  // ORV_TRANSPORT_CONNECT_SETUP_H_
