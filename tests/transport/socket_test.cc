// The socket, the time-limited host lookup and the connect, against loopback
// listeners made by the test and a stand-in resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/wait.h"
#include "transport/connect_setup.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"
#include "transport/socket.h"
#include "transport/websocket_tcp.h"

namespace {

using namespace std::chrono_literals;
using orv::test::LogCapture;

// A listening loopback socket on a free port.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one. getsockname
  // then writes the chosen port back into the same struct, which is why it has to come after bind.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Blocks until a connection is queued. The returned descriptor belongs to the caller, and the
  // tests close it themselves.
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The kernel completes the handshake from the listen backlog, so the connect returns before anyone
// calls Accept. That lets a test connect first and accept afterwards on one thread. The caller
// gets the open descriptor.
int ConnectedTo(Listener& l) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  transport::ConnectSocket(fd, Loopback(l.port()));
  return fd;
}

// The port number is copied out before the listener is destroyed, so the result names a port where
// nobody is listening any more and a connect to it is refused.
int FreePort() {
  Listener l;
  return l.port();  // closed again when l goes
}

TEST(SocketTest, ConnectToAClosedPortFailsWithItsCode) {
  LogCapture logs;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  try {
    transport::ConnectSocket(fd, Loopback(FreePort()));
    FAIL() << "connected";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(e.code(), transport::kKivErrConnect);
    // rfind with position 0 matches only at the start, so this is a prefix test. The system's
    // error text after "strerror=" is left open, while the spelling before it must match exactly.
    EXPECT_EQ(std::string(e.what()).rfind("connetct fail ip=127.0.0.1 strerror=", 0), 0u) << e.what();
  }
  // The descriptor was closed by the failed connect.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(logs.Contains("connect failed with", "Xelt::Socket"));
}

TEST(SocketTest, SilentPeerGetsFourReceiveTimeOutsThenFails) {
  Listener l;
  transport::Socket s(ConnectedTo(l), 0);
  int peer = l.Accept();
  // The second field is in microseconds, so each receive waits 100 ms.
  timeval tv{0, 100 * 1000};
  s.setOption(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[8];
  auto start = std::chrono::steady_clock::now();
  try {
    s.recv(buf, sizeof(buf));
    FAIL() << "received";
  } catch (const util::ExceptionWithString& e) {
    // Here the exception carries the plain errno value, not one of the kKiv codes that a failed
    // connect gives.
    EXPECT_EQ(e.code(), EAGAIN);
    EXPECT_EQ(std::string(e.what()).rfind("Socket encounter error: " + std::to_string(EAGAIN) + " error=>", 0), 0u);
  }
  // Four time-outs of 100 ms make 400 ms; the bound is 10 ms lower to allow for timer rounding.
  // Giving up after three would take about 300 ms and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  close(peer);
}

TEST(SocketTest, PeerCloseEndsTheReceiveAndCloseIsOnce) {
  LogCapture logs;
  Listener l;
  transport::Socket s(ConnectedTo(l), 5);
  int peer = l.Accept();
  // The two bytes are queued before the peer closes, so the first receive must still deliver them.
  // Only the second one meets the end of the stream and throws.
  ASSERT_EQ(write(peer, "ab", 2), 2);
  close(peer);
  char buf[8];
  EXPECT_EQ(s.recv(buf, sizeof(buf)), 2);
  try {
    s.recv(buf, sizeof(buf));
    FAIL() << "received";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_STREQ(e.what(), "Socket has been closed gracefully!");
  }
  // A send to the closed peer answers an error; SIGPIPE stays default and
  // the process lives on.
  signal(SIGPIPE, SIG_DFL);
  // The first send can succeed because the kernel merely queues the bytes; the error shows once
  // the peer's reset has come back. Hence the loop of up to 100 sends, with r starting at 1 to
  // enter it. With SIGPIPE at its default, a raised signal would end the test process.
  ssize_t r = 1;
  for (int i = 0; i < 100 && r > 0; ++i) r = s.send("xxxxxxxx", 8);
  EXPECT_LT(r, 0);
  // The first close sets the descriptor to -1 without a warning. The second finds it released and
  // logs exactly one line.
  s.close();
  EXPECT_EQ(s.descriptor(), -1);
  EXPECT_FALSE(logs.Contains("SOCKET ALREADY RELEASED"));
  s.close();
  EXPECT_EQ(logs.Count("SOCKET ALREADY RELEASED"), 1u);
}

TEST(SocketTest, ShutdownFromAnotherThreadWakesABlockedReceive) {
  Listener l;
  transport::Socket s(ConnectedTo(l), 30);
  int peer = l.Accept();
  std::thread waker([&] {
    // Let the receive block first; a shutdown before it is just as good.
    std::this_thread::yield();
    s.shutdownBoth();
  });
  char buf[4];
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s.recv(buf, sizeof(buf)), util::ExceptionWithString);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread uses s by reference, so it must end before s goes out of scope.
  waker.join();
  close(peer);
}

// A resolver the test controls: "slow.*" names wait until released.
class FakeResolver {
 public:
  // The installed function is shared by all lookups and captures this object. A test that starts a
  // slow lookup therefore calls Release and WaitFinished before its resolver goes away, or the
  // lookup's thread would use a destroyed mutex.
  FakeResolver() {
    transport::SetHostResolver([this](const std::string& host, std::string* address, std::string* error) {
      if (host.rfind("slow", 0) == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting gives up the mutex, so several slow lookups can hang here together. The 10 s cap
        // keeps a forgotten Release from blocking for good.
        cond_.wait_for(lock, 10s, [&] { return released_; });
        *address = "10.0.0.1";
        ++finished_;
        // Slow lookups and WaitFinished share one condition variable, so waking a single waiter
        // could pick the wrong one.
        cond_.notify_all();
        return true;
      }
      if (host.rfind("bad", 0) == 0) {
        *error = "Unknown host";
        return false;
      }
      *address = "127.0.0.9";
      return true;
    });
  }
  ~FakeResolver() {
    Release();
    transport::SetHostResolver(nullptr);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never reset: after a release, later slow names are answered without waiting.
    released_ = true;
    cond_.notify_all();
  }
  // Waits until `n` slow lookups have returned (their threads then end).
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
  int finished_ = 0;
};

TEST(HostLookupTest, SlowResolverTimesOutWhileOtherLookupsGetTheirAnswer) {
  FakeResolver resolver;
  std::string slowAddress = "untouched";
  std::string slowDetail;
  bool slowOk = true;
  std::thread slow([&] {
    // The results are written through references from this thread and are read only after the
    // join.
    slowOk = transport::GetInetAddressByHostname("slow.example", &slowAddress, 200, &slowDetail);
  });
  std::string address, detail;
  // Either lookup may start first; the point is that the fast one succeeds without depending on
  // the hanging one.
  EXPECT_TRUE(transport::GetInetAddressByHostname("fast.example", &address, 5000, &detail));
  EXPECT_EQ(address, "127.0.0.9");
  slow.join();
  EXPECT_FALSE(slowOk);
  EXPECT_EQ(slowAddress, "untouched");
  EXPECT_EQ(slowDetail, " GetInetAddressByHostname timeout host=slow.example timeout=200");
  // The late answer lands in the lookup's own state only.
  resolver.Release();
  ASSERT_TRUE(resolver.WaitFinished(1));
  EXPECT_EQ(slowAddress, "untouched");
}

// Timed-out lookups whose name service never answers do not pile up: past
// the limit a lookup fails at once, and once they end lookups work again.
TEST(HostLookupTest, TimedOutLookupsAreBoundedInNumber) {
  // The running count is shared by the whole process. A leftover lookup would take up a slot, and
  // the last one in the loop below would be refused instead of timing out.
  ASSERT_TRUE(orv::test::WaitUntil([] { return transport::RunningHostLookups() == 0; }));  // earlier tests'
  FakeResolver resolver;
  std::string address, detail;
  for (int i = 0; i < transport::kMaxRunningLookups; ++i) {
    // The caller gives up after 10 ms, but the lookup itself keeps hanging in the resolver and
    // holds its slot, so each round fills one more.
    EXPECT_FALSE(transport::GetInetAddressByHostname("slow.example", &address, 10, &detail));
    EXPECT_NE(detail.find("timeout"), std::string::npos) << detail;
  }
  const auto begin = std::chrono::steady_clock::now();
  // This name would be answered at once, so only the limit can make it fail. Ending within 1 s of
  // the allowed 5 s shows that it is refused, not queued for a slot.
  EXPECT_FALSE(transport::GetInetAddressByHostname("fast.example", &address, 5000, &detail));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(detail, " GetInetAddressByHostname fail too many lookups running host=fast.example");
  resolver.Release();
  ASSERT_TRUE(resolver.WaitFinished(transport::kMaxRunningLookups));
  // The resolver counts a lookup as finished while its thread is still inside the call, so the
  // slots may free up slightly later. Without this second wait the next lookup could still be
  // refused.
  ASSERT_TRUE(orv::test::WaitUntil([] { return transport::RunningHostLookups() == 0; }));
  EXPECT_TRUE(transport::GetInetAddressByHostname("fast.example", &address, 5000, &detail));
  EXPECT_EQ(address, "127.0.0.9");
}

TEST(HostLookupTest, FailuresNameTheHostAndTheError) {
  LogCapture logs;
  FakeResolver resolver;
  // The old text shows that a failed lookup replaces the detail.
  std::string address, detail = "old";
  EXPECT_FALSE(transport::GetInetAddressByHostname("bad.example", &address, 5000, &detail));
  EXPECT_EQ(detail, " GetInetAddressByHostname fail gethostbyname_r err host=bad.example error=Unknown host");
  EXPECT_TRUE(address.empty());
  // An empty name takes another path: the detail stays as it was and the reason goes to the log.
  detail = "kept";
  EXPECT_FALSE(transport::GetInetAddressByHostname("", &address, 5000, &detail));
  EXPECT_EQ(detail, "kept");
  EXPECT_TRUE(logs.Contains("getaddrinfo error: empty hostname", "Xelt::Socket"));
}

TEST(HostLookupTest, SystemResolverFindsLocalhost) {
  std::string address, detail;
  ASSERT_TRUE(transport::GetInetAddressByHostname("localhost", &address, 5000, &detail)) << detail;
  EXPECT_EQ(address, "127.0.0.1");
}

TEST(ConnectTest, LookupAndAddressFailuresGiveTheResolveCode) {
  FakeResolver resolver;
  struct Case {
    const char* url;
    const char* direct;
    const char* detailStart;
  };
  const Case cases[] = {
      {"ws://bad.example:9/x", "", " GetInetAddressByHostname fail"},
      {"ws://slow.example:9/x", "", " GetInetAddressByHostname timeout"},
      {"ws://localhost:9/x", "300.1.2.3", "pton failed host=localhost port=9 ip=300.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      transport::WebSocketTcp::Connect(transport::parseWebSocketUrl(c.url), -1, "", 100, 1000, 1000, 1000,
                                       c.direct);
      FAIL() << "connected";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.code(), transport::kKivErrResolve);
      EXPECT_EQ(std::string(e.what()).rfind(c.detailStart, 0), 0u) << e.what();
    }
  }
  // The timed-out case left its lookup waiting in the resolver, so it has to end before the
  // resolver is destroyed.
  resolver.Release();
  ASSERT_TRUE(resolver.WaitFinished(1));
}

// The set-up's cancel ends a host lookup whose name service hangs: the
// connect fails with the lookup's code at once, not at the lookup's limit,
// and a cancel raised before the lookup began ends it as soon as it starts.
TEST(ConnectTest, ACancelEndsAHangingHostLookup) {
  FakeResolver resolver;
  ASSERT_TRUE(orv::test::WaitUntil([] { return transport::RunningHostLookups() == 0; }));  // earlier tests'
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before the lookup" : "cancelled during the lookup");
    transport::ConnectLimits limits;
    limits.abort = std::make_shared<transport::ConnectAbort>();
    if (before) limits.abort->Abort();
    std::atomic<bool> done{false};
    // The code and text are plain variables, read only after the join; just the flag is polled
    // while the thread runs.
    int code = 0;
    std::string text;
    std::thread connect([&] {
      try {
        transport::WebSocketTcp::Connect(transport::parseWebSocketUrl("ws://slow.example:9/x"), -1, "", 5000, 1000,
                                         1000, 1000, "", limits);
      } catch (const util::ExceptionWithString& e) {
        code = e.code();
        text = e.what();
      }
      done.store(true);
    });
    // With an early cancel the connect may be over before the count is ever seen above 0, so a
    // finished connect also ends the wait.
    ASSERT_TRUE(orv::test::WaitUntil([] { return transport::RunningHostLookups() > 0; }, 3s) || done.load());
    const auto cancelled = std::chrono::steady_clock::now();
    // In the early-cancel round this is the second Abort on the same object, so a repeated call
    // must do no harm.
    limits.abort->Abort();
    EXPECT_TRUE(orv::test::WaitUntil([&] { return done.load(); }, 3s));
    const auto took = std::chrono::steady_clock::now() - cancelled;
    connect.join();
    // The bound is far below the 5000 passed to Connect, so a lookup that merely ran into its
    // limit would fail here.
    EXPECT_LT(took, 300ms);
    EXPECT_EQ(code, transport::kKivErrResolve);
    EXPECT_EQ(text.rfind(" GetInetAddressByHostname cancelled host=slow.example", 0), 0u) << text;
  }
  resolver.Release();
  ASSERT_TRUE(resolver.WaitFinished(1));
  EXPECT_TRUE(orv::test::WaitUntil([] { return transport::RunningHostLookups() == 0; }));
}

TEST(ConnectTest, TheTokenNeverTravelsInTheClearToAnotherHost) {
  LogCapture logs;
  const std::string token = "secret-token-1234";
  Listener l;  // nothing may connect to it
  try {
    // A plain ws URL with a token and a direct address that is not loopback.
    transport::WebSocketTcp::Connect(transport::parseWebSocketUrl("ws://kiv.example:" + std::to_string(l.port())),
                                     -1, token, 100, 1000, 1000, 1000, "192.0.2.1");
    FAIL() << "connected";
  } catch (const util::ExceptionWithString& e) {
    // The bad-URL code, not the connect or resolve code, shows that the URL was refused rather
    // than the connection tried and failed.
    EXPECT_EQ(e.code(), transport::kKivErrBadUrl);
    // Error texts may be logged or shown further up, so they must not carry the token either.
    EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
  }
  EXPECT_TRUE(logs.NeverMentions(token));
}

}  // namespace
