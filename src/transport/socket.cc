/*
 * Wraps a socket, looks up host names with a time limit and opens connections that a deadline or a
 * cancel can end. GetInetAddressByHostname starts a detached thread running ResolveHostWorker and
 * waits on a HostLookupState the two share; a caller that gives up leaves the thread to finish
 * alone. ConnectSocket works on a raw descriptor, and on failure closes it and throws, while
 * Socket owns its descriptor and closes it once. A failed lookup does not throw but returns false.
 */
#include "transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"

namespace transport {
namespace {

constexpr const char* kTag = "Socket";
constexpr int kConnectAttempts = 4;
// gethostbyname_r's work buffer; doubled when the answer does not fit.
constexpr size_t kLookupBufferSize = 8192;
constexpr size_t kLookupBufferMax = 1 << 20;

orv::Mutex g_resolver_mutex;
HostResolver g_resolver GUARDED_BY(g_resolver_mutex);

// Returns a copy, so the lookup runs without the lock and a resolver replaced meanwhile does not
// disturb it.
HostResolver CurrentResolver() {
  orv::MutexLock lock(g_resolver_mutex);
  return g_resolver ? g_resolver : HostResolver(&SystemResolveHost);
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r answers a pointer that may or may not be buf.
  return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

Socket::Socket(int fd, int recvTimeoutSecArg) : sock(fd), recvTimeoutSec(recvTimeoutSecArg) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL, 0);
  // A non-blocking descriptor would answer EAGAIN at once and use up recv's retries without
  // waiting, so the flag is cleared before the receive time-out is set.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (recvTimeoutSec > 0) {
    timeval tv{};
    tv.tv_sec = recvTimeoutSec;
    setOption(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
}

Socket::~Socket() { close(); }

void Socket::setOptionInt(int level, int optName, int optVal) {
  if (setsockopt(descriptor(), level, optName, &optVal, sizeof(optVal)) != 0) {
    throw util::ExceptionWithString(
        "SOCKET_ERROR != setsockopt(sockfd, level, optName, (char *) &optVal, sizeof(optVal))", 0);
  }
}

void Socket::setOption(int level, int optName, const void* optVal, socklen_t optLen) {
  if (setsockopt(descriptor(), level, optName, optVal, optLen) != 0) {
    LogE(kTag, "setsockopt failed since %s", ErrnoText(errno).c_str());
  }
}

void Socket::getOption(int level, int optName, void* optVal, socklen_t* optLen) {
  if (getsockopt(descriptor(), level, optName, optVal, optLen) != 0) {
    throw util::ExceptionWithString("SOCKET_ERROR != getsockopt(sockfd, level, optName, optVal, optLen)", 0);
  }
}

void Socket::getOptionInt(int level, int optName, int* optVal) {
  socklen_t optLen = sizeof(int);
  if (getsockopt(descriptor(), level, optName, optVal, &optLen) != 0) {
    throw util::ExceptionWithString(
        "SOCKET_ERROR != getsockopt(sockfd, level, optName, (char *) optVal, &optLen)", 0);
  }
}

ssize_t Socket::send(const void* data, size_t length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, never SIGPIPE.
    n = ::send(descriptor(), data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Blocks until at least one byte has arrived and returns the count, which may be below capacity.
// capacity must not be 0, since a result of 0 is taken as the peer's close.
int Socket::recv(void* buffer, size_t capacity) {
  int retries = 0;
  for (;;) {
    ssize_t n = ::recv(descriptor(), buffer, capacity, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) throw util::ExceptionWithString("Socket has been closed gracefully!", errno);
    int err = errno;
    if (err == EINTR) continue;
    // The count is passed before it is raised: with a retry limit of 2, the first two time-outs
    // return and the third throws.
    RecvAttemptFailed(err, retries++);
  }
}

void Socket::RecvAttemptFailed(int err, int retries) const {
  LogW(kTag, "recv error with %d %s", err, ErrnoText(err).c_str());
  if ((err == EAGAIN || err == EWOULDBLOCK) && retries < kRecvTimeoutRetries) return;
  throw util::ExceptionWithString(
      "Socket encounter error: " + std::to_string(err) + " error=>" + ErrnoText(err) + "\n", err);
}

// Ends a recv blocked in another thread but keeps the descriptor number reserved, so it cannot be
// reused under that thread before close.
void Socket::shutdownBoth() {
  int fd = descriptor();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::close() {
  // The exchange lets one caller take the descriptor, so two threads closing together cannot close
  // the number twice. The destructor comes here as well, so a socket closed earlier logs the
  // warning then.
  int fd = sock.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) {
    LogW(kTag, "SOCKET ALREADY RELEASED");
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int Socket::getPeerAddress(sockaddr_in* address) {
  socklen_t len = sizeof(*address);
  return getpeername(descriptor(), reinterpret_cast<sockaddr*>(address), &len);
}

void SetHostResolver(HostResolver resolver) {
  orv::MutexLock lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

bool SystemResolveHost(const std::string& host, std::string* address, std::string* error) {
  std::vector<char> work(kLookupBufferSize, 0);
  hostent entry{};
  hostent* result = nullptr;
  int herr = 0;
  int rc;
  // A large answer does not fit the first buffer (ERANGE): grow it instead of
  // reporting a lookup failure.
  while ((rc = gethostbyname_r(host.c_str(), &entry, work.data(), work.size(), &result, &herr)) == ERANGE &&
         work.size() < kLookupBufferMax) {
    // The sizes run from 8192 over 16384 up to 1048576; if that is still too small, ERANGE leaves
    // the loop as a failed lookup.
    work.assign(work.size() * 2, 0);
  }
  if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
    *error = std::string(hstrerror(herr != 0 ? herr : HOST_NOT_FOUND)) + " (h_errno " + std::to_string(herr) + ")";
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  // Only the first IPv4 address is used. The entry points into work, so its text is made before
  // that buffer goes.
  inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof(text));
  *address = text;
  return true;
}

namespace {
// Lookup threads that have not ended yet, timed-out ones included.
std::atomic<int> g_running_lookups{0};
}  // namespace

int RunningHostLookups() { return g_running_lookups.load(); }

void ResolveHostWorker(std::string host, std::shared_ptr<HostLookupState> state) {
  LogE(kTag, "start request dns [%s]", host.c_str());
  std::string address;
  std::string error;
  bool ok = false;
  try {
    ok = CurrentResolver()(host, &address, &error);
  } catch (...) {
    // An exception leaving a detached thread would end the process, so it becomes a failed lookup.
    error = "resolver failed";
  }
  orv::MutexLock lock(state->mutex);
  if (!ok) {
    LogE(kTag, "gethostbyname_r error: %s", error.c_str());
    state->error += " gethostbyname_r err host=" + host + " error=" + error;
    state->ok = false;
  } else {
    state->address = address;
    state->ok = true;
  }
  state->done = true;
  state->cond.notify_all();
  // The slot is given back when the lookup ends, not when the caller stops waiting, so timed-out
  // lookups still count.
  g_running_lookups.fetch_sub(1);
}

bool GetInetAddressByHostname(const std::string& host, std::string* address, int limitMs, std::string* detail,
                              const std::shared_ptr<ConnectAbort>& abort) {
  if (host.empty()) {
    LogE(kTag, "getaddrinfo error: empty hostname");
    return false;
  }
  detail->clear();
  LogE(kTag, "resolved_dns start");
  // Counting first and checking the old value makes the reservation one atomic step: of two
  // callers racing for the last slot, the second sees the limit and gives its count back.
  if (g_running_lookups.fetch_add(1) >= kMaxRunningLookups) {
    g_running_lookups.fetch_sub(1);
    LogE(kTag, "resolve dns refused: %d lookups still running", kMaxRunningLookups);
    *detail += " GetInetAddressByHostname fail too many lookups running host=" + host;
    return false;
  }
  auto state = std::make_shared<HostLookupState>();
  // A cancel of the set-up ends the wait; the lookup thread goes on alone.
  const AbortWakeScope wake(abort, [state, raw = abort.get()] {
    // A raw pointer avoids a cycle, as the abort object holds this function; the scope's own
    // shared pointer keeps it valid.
    if (!raw->aborted()) return;  // an expiry is not the lookup's
    orv::MutexLock lock(state->mutex);
    state->cancelled = true;
    state->cond.notify_all();
  });
  // Taken after the wake is registered, since an earlier cancel runs the wake at once and the wake
  // locks this mutex. Being declared later, the lock is also released before the scope removes the
  // wake; otherwise that removal could deadlock with a cancel waiting for this mutex.
  orv::UniqueLock lock(state->mutex);
  try {
    // Detached on purpose: the thread holds only its own shared state, so a
    // timed-out lookup may outlive its caller; the counter bounds how many.
    std::thread(ResolveHostWorker, host, state).detach();
  } catch (const std::exception&) {
    g_running_lookups.fetch_sub(1);
    *detail += " GetInetAddressByHostname fail cannot start lookup thread";
    return false;
  }
  // A steady clock: a wall-clock step must neither stretch nor cut the wait.
  bool finished = state->cond.wait_for(lock, std::chrono::milliseconds(limitMs > 0 ? limitMs : 0),
                                       [&]() REQUIRES(state->mutex) { return state->done || state->cancelled; });
  if (finished && !state->done) {
    LogE(kTag, "resolve dns cancelled");
    *detail += " GetInetAddressByHostname cancelled host=" + host;
    return false;
  }
  if (!finished) {
    LogE(kTag, "resolve dns timeout %d", limitMs);
    *detail += " GetInetAddressByHostname timeout host=" + host + " timeout=" + std::to_string(limitMs);
    return false;
  }
  bool ok = state->ok;
  std::string found = state->address;
  std::string error = state->error;
  lock.unlock();
  LogE(kTag, "resolve dns done resolve_result=%d", ok ? 1 : 0);
  if (ok) {
    *address = found;
    return true;
  }
  *detail += " GetInetAddressByHostname fail" + error;
  return false;
}

namespace {

// Takes err as an argument because the calls made before its use can overwrite errno. Closes fd,
// so the caller must not use or close it after the throw.
[[noreturn]] void FailConnect(int fd, const sockaddr_in& address, int err) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof(ip));
  std::string text = ErrnoText(err);
  LogE(kTag, "connect failed with %s", text.c_str());
  ::close(fd);
  throw util::ExceptionWithString(std::string("connetct fail ip=") + ip + " strerror=" + text, kKivErrConnect);
}

}  // namespace

void ConnectSocket(int fd, const sockaddr_in& address) {
  int rc = -1;
  int err = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    err = errno;
    if (rc == 0 || err != EINTR) break;
  }
  if (rc == 0) return;
  FailConnect(fd, address, err);
}

void ConnectSocket(int fd, const sockaddr_in& address, const SetupDeadline& setup) {
  int err = 0;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (setup.Aborted()) {
    err = ECANCELED;
  } else if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    err = errno;
  } else {
    // Started without blocking, so the wait for it can end at the deadline
    // or at a cancel; an interrupted connect goes on in the background too.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      // The send time-out bounds a connect as it bounds a blocking one.
      timeval sendTimeout{};
      socklen_t size = sizeof(sendTimeout);
      int waitMs = -1;
      if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &size) == 0 &&
          (sendTimeout.tv_sec > 0 || sendTimeout.tv_usec > 0)) {
        // Rounded up to whole milliseconds: 2 s and 500 microseconds give 2001, and 1 microsecond
        // gives 1 rather than a poll that does not wait.
        waitMs = static_cast<int>(sendTimeout.tv_sec * 1000 + (sendTimeout.tv_usec + 999) / 1000);
      }
      if (WaitSetupReady(setup, fd, POLLOUT, waitMs)) {
        socklen_t length = sizeof(err);
        // Writable only means the connect has ended. SO_ERROR tells how, and its 0 replaces the
        // EINPROGRESS still in err.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      } else {
        err = setup.Aborted() ? ECANCELED : ETIMEDOUT;
      }
    }
    // The flags found at the start return on both outcomes, so a descriptor that was blocking
    // blocks again for later reads and writes.
    fcntl(fd, F_SETFL, flags);
  }
  if (err != 0) FailConnect(fd, address, err);
}

}  // namespace transport
