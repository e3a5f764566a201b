// The lowest layer of the cloud transport: a blocking IPv4 TCP socket, the
// host-name lookup with a time limit, and the TCP connect.
//
// Socket: one descriptor, from construction until the first close(). One
// thread at a time sends; the receive thread receives; shutdownBoth() and
// close() may come from another thread while a receive is blocked (the
// shutdown makes it return). The owner releases the descriptor (close) only
// after the receive thread has ended.
//
// GetInetAddressByHostname: may be called from any number of threads at once.
// Each lookup runs on its own detached thread and writes only into its own
// shared HostLookupState, so a lookup thread that outlives a caller who gave
// up waiting never touches the caller's memory.
// The SDK's marks, waits and give-ups are mapped in docs/threads.md.
#ifndef ORV_TRANSPORT_SOCKET_H_
#define ORV_TRANSPORT_SOCKET_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_safety.h"
#include "transport/connect_setup.h"

namespace transport {

class Socket {
 public:
  // Takes a created (usually connected) descriptor; switches it to blocking
  // mode and, when recvTimeoutSec is positive, sets that receive time-out.
  Socket(int fd, int recvTimeoutSec);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual void setOptionInt(int level, int optName, int optVal);
  virtual void setOption(int level, int optName, const void* optVal, socklen_t optLen);
  virtual void getOption(int level, int optName, void* optVal, socklen_t* optLen);
  virtual void getOptionInt(int level, int optName, int* optVal);
  // One system send; never raises SIGPIPE. Answers what the send answers.
  virtual ssize_t send(const void* data, size_t length);
  // Answers the bytes received (> 0); throws util::ExceptionWithString when
  // the peer closed or the receive kept failing (see socket.cc).
  virtual int recv(void* buffer, size_t capacity);
  virtual void close();
  virtual int getPeerAddress(sockaddr_in* address);

  // Shuts both directions down without releasing the descriptor, so that a
  // blocked receive returns. Safe from any thread before close().
  void shutdownBoth();
  int descriptor() const { return sock.load(std::memory_order_acquire); }

  // A silent peer is given this many further receive time-outs.
  static constexpr int kRecvTimeoutRetries = 3;

 protected:
  // One failed receive attempt (error `err` after `retries` retries): logged;
  // throws recv's failure unless it was a time-out that may be retried.
  void RecvAttemptFailed(int err, int retries) const;

  std::atomic<int> sock;
  int recvTimeoutSec;
};

struct HostLookupState {
  orv::Mutex mutex;
  orv::CondVar cond;
  bool done GUARDED_BY(mutex) = false;
  bool cancelled GUARDED_BY(mutex) = false;  // the caller's set-up was cancelled
  bool ok GUARDED_BY(mutex) = false;
  std::string address GUARDED_BY(mutex);
  std::string error GUARDED_BY(mutex);
};

// Resolves a host name to its first dotted IPv4 address, or answers false
// with a note naming the error. The default uses gethostbyname_r.
using HostResolver = std::function<bool(const std::string& host, std::string* address, std::string* error)>;

// Replaces the resolver that later lookups use (an empty function restores
// the default). Lets tests stand in for a slow or failing name service.
void SetHostResolver(HostResolver resolver);

// The default resolver.
bool SystemResolveHost(const std::string& host, std::string* address, std::string* error);

// Lookups whose threads may run at once. A lookup that timed out leaves its
// thread to end when the name service answers; while this many still run, a
// new lookup fails at once instead of starting one more.
constexpr int kMaxRunningLookups = 4;
// Lookup threads that have not ended yet.
int RunningHostLookups();

// Answers true with the address, or false with a note appended to *detail
// (which the lookup empties first). Waits at most limitMs, and no longer
// than until `abort` (when given) is raised.
bool GetInetAddressByHostname(const std::string& host, std::string* address, int limitMs, std::string* detail,
                              const std::shared_ptr<ConnectAbort>& abort = nullptr);

// The body of a lookup thread.
void ResolveHostWorker(std::string host, std::shared_ptr<HostLookupState> state);

// Connects, retrying an interrupted connect (4 attempts in all); on failure
// closes the descriptor and throws code 10000017.
void ConnectSocket(int fd, const sockaddr_in& address);
// The same without blocking past the set-up's deadline (nor past the
// descriptor's send time-out, which bounds a blocking connect too): a
// connect that has not completed by then fails with ETIMEDOUT's text, one
// cancelled with ECANCELED's.
void ConnectSocket(int fd, const sockaddr_in& address, const SetupDeadline& setup);

}  // namespace transport

#endif  // ORV_TRANSPORT_SOCKET_H_
