// The set-up of a connection (TCP connect, TLS handshake, upgrade) against
// servers that accept and then answer very slowly: a listener whose accept
// queue is full, and the stand-in's raw port, which trickles a TLS handshake
// or a valid upgrade answer one byte a second. The set-up ends by its one
// deadline, or at once when it is cancelled, with the code of its step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/standin.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "transport/connect_setup.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"
#include "transport/tls.h"
#include "transport/websocket_tcp.h"

namespace {

using namespace std::chrono_literals;
using orv::test::Latch;
using orv::test::LogCapture;
using orv::test::Standin;
using transport::ConnectAbort;
using transport::ConnectLimits;

const std::string kToken = "tok-5d21-never-logged";
// Longer than the trickle's one second, so only the deadline ends a set-up.
constexpr int kRecvTimeoutMs = 3000;
constexpr int kDeadlineMs = 1500;

Standin::Options StandinOptions() {
  Standin::Options options;
  options.tlsServers = {{"good", "server"}};  // the raw port's TLS speaks with this certificate
  return options;
}

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new orv::test::StandinEnvironment(
    StandinOptions(), [](const orv::test::TestCertificates& certs) { transport::SetTrustAnchorPem(certs.CaPem()); }));

Standin& TheStandin() { return orv::test::StandinEnvironment::standin(); }

std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  return "/n" + std::to_string(++counter);
}

// A loopback listener whose accept queue is full: the SYN of a further
// connect is dropped, so that connect waits until it is given up.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(filler);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }

  // The connects to this listener still waiting for an answer (SYN sent),
  // from /proc/net/tcp.
  size_t Waiting() const {
    char remote[32];
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", port_);
    std::istringstream table(orv::test::ReadFile("/proc/net/tcp"));
    std::string line;
    size_t n = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state;
      if (fields >> slot >> local >> peer >> state && peer == remote && state == "02") ++n;
    }
    return n;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct Outcome {
  bool connected = false;
  int code = 0;
  std::string text;
  std::chrono::milliseconds took{0};
};

// One Connect on a thread of its own. A set-up that has not ended when the
// test stops waiting fails the test and is cancelled, so that a broken bound
// shows in seconds instead of hanging the run.
class ConnectRun {
 public:
  ConnectRun(const std::string& url, ConnectLimits limits) {
    if (limits.abort == nullptr) limits.abort = std::make_shared<ConnectAbort>();
    abort_ = limits.abort;
    thread_ = std::thread([this, url, limits] {
      const auto begin = std::chrono::steady_clock::now();
      try {
        auto connection = transport::WebSocketTcp::Connect(transport::parseWebSocketUrl(url), -1, kToken, 1000,
                                                           2000, 2000, kRecvTimeoutMs, "127.0.0.1", limits);
        outcome_.connected = connection != nullptr;
      } catch (const util::ExceptionWithString& e) {
        outcome_.code = e.code();
        outcome_.text = e.what();
      }
      outcome_.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      done_.Set();
    });
  }
  ~ConnectRun() {
    if (thread_.joinable()) Wait(0ms);
  }

  ConnectAbort& abort() { return *abort_; }

  Outcome Wait(std::chrono::milliseconds limit) {
    if (!done_.Wait(limit)) {
      ADD_FAILURE() << "the set-up did not end within " << limit.count() << " ms";
      abort_->Abort();
    }
    thread_.join();
    return outcome_;
  }

 private:
  std::shared_ptr<ConnectAbort> abort_;
  Latch done_;
  Outcome outcome_;
  std::thread thread_;
};

// The number of stand-in records of `event` (whose path, when given, holds `path`).
size_t RecordCount(const std::string& event, const std::string& path = "") {
  size_t n = 0;
  for (const auto& r : TheStandin().Records()) {
    if (r["event"].asString() == event && r["path"].asString().find(path) != std::string::npos) ++n;
  }
  return n;
}

struct StepCase {
  const char* name;
  int code;
  const char* timedOutText;  // what a failure text says when the deadline ended the step
  const char* cancelledText;
};

void PrintTo(const StepCase& step, std::ostream* out) { *out << step.name; }

const StepCase kSteps[] = {
    {"connect", transport::kKivErrConnect, "strerror=Connection timed out", "strerror=Operation canceled"},
    {"tls", transport::kKivErrTls, "TLS: mbedtls_handshake failed.", "TLS: mbedtls_handshake failed."},
    {"upgrade", transport::kKivErrUpgrade, " ws read first line fail", " ws read first line fail"},
};

class SetupStepTest : public ::testing::TestWithParam<StepCase> {
 protected:
  // Where the step of this case waits for its server, and a wait until the
  // set-up has reached that step.
  std::string Url() {
    const std::string step = GetParam().name;
    if (step == "connect") return "ws://127.0.0.1:" + std::to_string(full_.port()) + "/x";
    path_ = "/trickle/1000" + UniqueSuffix();
    if (step == "tls") return "wss://localhost:" + std::to_string(TheStandin().rawPort()) + path_;
    return "ws://127.0.0.1:" + std::to_string(TheStandin().rawPort()) + path_;
  }
  bool WaitUntilInStep(size_t waitingBefore, size_t tlsAcceptsBefore) {
    const std::string step = GetParam().name;
    if (step == "connect") return orv::test::WaitUntil([&] { return full_.Waiting() > waitingBefore; });
    if (step == "tls") return orv::test::WaitUntil([&] { return RecordCount("raw_tls_accept") > tlsAcceptsBefore; });
    return orv::test::WaitUntil([&] { return RecordCount("raw_request", path_) > 0; });
  }

  FullListener full_;
  std::string path_;
};

TEST_P(SetupStepTest, RunsOutAtTheOneDeadlineWithTheStepsCode) {
  LogCapture logs(true);
  ASSERT_GT(full_.port(), 0);
  const int descriptors = orv::test::CountOpenDescriptors();
  ConnectLimits limits;
  limits.setupDeadlineMs = kDeadlineMs;
  Outcome outcome;
  {
    ConnectRun run(Url(), limits);
    outcome = run.Wait(std::chrono::milliseconds(kDeadlineMs + 2000));
  }
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.code, GetParam().code) << outcome.text;
  EXPECT_NE(outcome.text.find(GetParam().timedOutText), std::string::npos) << outcome.text;
  if (GetParam().code != transport::kKivErrConnect) {
    EXPECT_NE(outcome.text.find("connection set-up took longer than 1500 ms"), std::string::npos) << outcome.text;
  }
  EXPECT_GE(outcome.took, std::chrono::milliseconds(kDeadlineMs - 100));
  EXPECT_LT(outcome.took, std::chrono::milliseconds(kDeadlineMs + 1000));
  EXPECT_EQ(orv::test::CountOpenDescriptors(), descriptors);
  EXPECT_TRUE(logs.NeverMentions(kToken));
}

TEST_P(SetupStepTest, ACancelEndsItAtOnceWithTheStepsCode) {
  LogCapture logs(true);
  ASSERT_GT(full_.port(), 0);
  const int descriptors = orv::test::CountOpenDescriptors();
  const size_t tlsAccepts = RecordCount("raw_tls_accept");
  const size_t waiting = full_.Waiting();
  Outcome outcome;
  std::chrono::steady_clock::time_point cancelled;
  {
    ConnectRun run(Url(), ConnectLimits());  // the default deadline: far off
    ASSERT_TRUE(WaitUntilInStep(waiting, tlsAccepts));
    cancelled = std::chrono::steady_clock::now();
    run.abort().Abort();
    outcome = run.Wait(3000ms);
  }
  const auto after = std::chrono::steady_clock::now() - cancelled;
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.code, GetParam().code) << outcome.text;
  EXPECT_NE(outcome.text.find(GetParam().cancelledText), std::string::npos) << outcome.text;
  if (GetParam().code != transport::kKivErrConnect) {
    EXPECT_NE(outcome.text.find("connection set-up cancelled"), std::string::npos) << outcome.text;
  }
  EXPECT_LT(after, 1000ms);
  EXPECT_EQ(orv::test::CountOpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Steps, SetupStepTest, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupDeadlineTest, ASlowAnswerThatEndsWithinTheDeadlineIsAccepted) {
  // About 130 bytes, 5 ms apart: well inside the default deadline, though it
  // would not fit in one receive time-out of that length per byte.
  const std::string path = "/trickle/5" + UniqueSuffix();
  ConnectRun run("ws://127.0.0.1:" + std::to_string(TheStandin().rawPort()) + path, ConnectLimits());
  const Outcome outcome = run.Wait(std::chrono::milliseconds(transport::kDefaultSetupDeadlineMs + 2000));
  EXPECT_TRUE(outcome.connected) << outcome.text;
  EXPECT_TRUE(orv::test::WaitUntil([&] { return RecordCount("raw_trickled") > 0; }));
}

TEST(SetupDeadlineTest, ASetUpCancelledBeforeItBeginsFailsAtOnce) {
  ConnectLimits limits;
  limits.abort = std::make_shared<ConnectAbort>();
  limits.abort->Abort();
  const size_t requests = RecordCount("raw_request");
  ConnectRun run("ws://127.0.0.1:" + std::to_string(TheStandin().rawPort()) + "/trickle/1000", limits);
  const Outcome outcome = run.Wait(1000ms);
  EXPECT_EQ(outcome.code, transport::kKivErrConnect) << outcome.text;
  EXPECT_NE(outcome.text.find("strerror=Operation canceled"), std::string::npos) << outcome.text;
  EXPECT_EQ(RecordCount("raw_request"), requests);
}

}  // namespace
