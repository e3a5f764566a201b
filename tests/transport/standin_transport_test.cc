// The WebSocket connection, TLS and the receive thread against the local
// stand-in of the cloud: a python3-websockets server over ws and wss, TLS
// listeners with good and bad certificates made at test time, a raw TCP
// server for broken upgrades and hand-made frames, and a silent listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/standin.h"
#include "support/test_paths.h"
#include "transport/exception.h"
#include "transport/frames.h"
#include "transport/kiv_codes.h"
#include "transport/tls.h"
#include "transport/web_socket_agent.h"
#include "transport/websocket_tcp.h"

namespace {

using namespace std::chrono_literals;
using orv::test::Hex;
using orv::test::LogCapture;
using orv::test::ServerFrame;
using orv::test::Standin;
using orv::test::Text;
using transport::WebSocketTcp;
using transport::engine::webSocketAgent;

const std::string kToken = "tok-3f9a-never-logged";
constexpr int kRecvTimeoutMs = 2000;

Standin::Options StandinOptions() {
  Standin::Options options;
  options.checkToken = true;
  options.token = kToken;
  options.tlsServers = {{"good", "server"}, {"untrusted", "untrusted"}, {"wrong_name", "wrong_name"},
                        {"expired", "expired"}};
  return options;
}

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new orv::test::StandinEnvironment(
    StandinOptions(), [](const orv::test::TestCertificates& certs) { transport::SetTrustAnchorPem(certs.CaPem()); }));

Standin& TheStandin() { return orv::test::StandinEnvironment::standin(); }
orv::test::TestCertificates& TheCertificates() { return orv::test::StandinEnvironment::certs(); }

std::string UrlFor(const std::string& kind, const std::string& path) {
  if (kind == "ws") return "ws://127.0.0.1:" + std::to_string(TheStandin().wsPort()) + path;
  if (kind == "raw") return "ws://127.0.0.1:" + std::to_string(TheStandin().rawPort()) + path;
  if (kind == "silent") return "ws://127.0.0.1:" + std::to_string(TheStandin().silentPort()) + path;
  if (kind == "wss-silent") return "wss://localhost:" + std::to_string(TheStandin().silentPort()) + path;
  // Every wss listener is reached by the name its certificate is checked for.
  std::string name = kind == "wss" ? "good" : kind.substr(4);
  return "wss://localhost:" + std::to_string(TheStandin().wssPort(name)) + path;
}

// Connects straight to 127.0.0.1 (no lookup thread), so thread counts stay
// exact; the TLS name checked is still the URL's host.
std::unique_ptr<WebSocketTcp> Open(const std::string& url, const std::string& token = kToken,
                                   int recvTimeoutMs = kRecvTimeoutMs) {
  return WebSocketTcp::Connect(transport::parseWebSocketUrl(url), -1, token, 1000, 2000, 2000, recvTimeoutMs,
                               "127.0.0.1");
}

// A receiver that keeps every message and the threads it was called on.
class Receiver : public transport::engine::FrameReceiver {
 public:
  void Handle(util::WebsocketFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    threads_.insert(std::this_thread::get_id());
    cond_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  std::vector<util::WebsocketFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<util::WebsocketFrame> frames_;
  std::set<std::thread::id> threads_;
};

struct Session {
  Receiver receiver;
  std::unique_ptr<webSocketAgent> agent;

  explicit Session(std::unique_ptr<WebSocketTcp> connection)
      : agent(std::make_unique<webSocketAgent>(std::move(connection))) {
    agent->setSession(&receiver);
    agent->startReceive();
  }
};

// The id of the last connection the stand-in upgraded on `path`.
int LastConnOn(const std::string& path) {
  Json::Value r = TheStandin().WaitFor([&](const Json::Value& v) {
    return v["event"] == "upgrade" && v["path"] == path;
  });
  int id = -1;
  for (const auto& v : TheStandin().Records()) {
    if (v["event"] == "upgrade" && v["path"] == path) id = v["conn"].asInt();
  }
  return r.isNull() ? -1 : id;
}

Json::Value WaitEvent(int conn, const std::string& event) {
  return TheStandin().WaitFor([&](const Json::Value& v) { return v["conn"] == conn && v["event"] == event; });
}

bool IsFailure(const util::WebsocketFrame& f) { return f.opcode == transport::kOpClose && f.closeStatus == -1; }

class OverBothSchemes : public ::testing::TestWithParam<std::string> {};

TEST_P(OverBothSchemes, UpgradeCarriesTheTokenAndEveryMessageSizeRoundTrips) {
  LogCapture logs(false);
  const std::string path = "/echo/" + GetParam();
  Session s(Open(UrlFor(GetParam(), path)));
  EXPECT_EQ(s.agent->connection().usesTls(), GetParam() == "wss");
  int conn = LastConnOn(path);
  ASSERT_GT(conn, 0);
  Json::Value upgrade = WaitEvent(conn, "upgrade");
  EXPECT_EQ(upgrade["headers"]["X-KIV-Token"].asString(), kToken);
  std::string host = GetParam() == "wss" ? "localhost:" + std::to_string(TheStandin().wssPort("good"))
                                         : "127.0.0.1:" + std::to_string(TheStandin().wsPort());
  EXPECT_EQ(upgrade["headers"]["Host"].asString(), host);

  // The server refuses unmasked frames, so every echo also proves masking.
  const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 1 << 20};
  EXPECT_EQ(s.agent->sendText("hello"), 5);
  for (size_t n : sizes) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(s.agent->sendBinary(payload), static_cast<int>(n));
  }
  ASSERT_TRUE(s.receiver.WaitCount(1 + sizes.size()));
  auto frames = s.receiver.Frames();
  EXPECT_EQ(frames[0].opcode, transport::kOpText);
  EXPECT_EQ(Text(frames[0].payload), "hello");
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    ASSERT_EQ(frames[1 + k].payload.size(), sizes[k]);
    EXPECT_EQ(frames[1 + k].opcode, transport::kOpBinary);
    bool same = true;
    for (size_t i = 0; i < sizes[k]; ++i) same &= frames[1 + k].payload[i] == static_cast<uint8_t>(i * 31 + 7);
    EXPECT_TRUE(same);
  }
  // A normal end sends Close 1000.
  s.agent->stop();
  Json::Value closed = WaitEvent(conn, "closed");
  EXPECT_EQ(closed["code"].asInt(), 1000);
  s.agent->join();
  EXPECT_EQ(s.receiver.ThreadCount(), 1u);
  EXPECT_TRUE(logs.NeverMentions(kToken));
}

TEST_P(OverBothSchemes, StopWakesABlockedReadAndNoThreadIsLeft) {
  const int baseline = orv::test::CountThreads();
  {
    auto agent = std::make_unique<webSocketAgent>(Open(UrlFor(GetParam(), "/silent")));
    Receiver receiver;
    agent->setSession(&receiver);
    EXPECT_TRUE(agent->startReceive());
    EXPECT_TRUE(agent->startReceive());
    // One receive thread, not two (a thread joined by an earlier test may
    // still be counted in the baseline).
    EXPECT_LE(orv::test::CountThreads(), baseline + 1);
    auto start = std::chrono::steady_clock::now();
    agent->stop();
    ASSERT_TRUE(receiver.WaitCount(1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    agent->join();
    agent->join();  // joining twice is harmless
    auto frames = receiver.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(IsFailure(frames[0]));
    EXPECT_FALSE(agent->isRunning());
    EXPECT_EQ(agent->sendText("late"), -1);
  }
  // An agent whose thread never started is destroyed without blocking.
  { webSocketAgent idle(Open(UrlFor(GetParam(), "/silent"))); }
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(baseline));
}

TEST_P(OverBothSchemes, APeerVanishingMidSendDoesNotKillTheProcess) {
  signal(SIGPIPE, SIG_DFL);
  Session s(Open(UrlFor(GetParam(), "/drop")));
  std::vector<uint8_t> chunk(65536, 0x5a);
  int r = 1;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (r > 0 && std::chrono::steady_clock::now() < deadline) r = s.agent->sendBinary(chunk);
  EXPECT_LE(r, 0);
  ASSERT_TRUE(s.receiver.WaitCount(1));
  EXPECT_TRUE(IsFailure(s.receiver.Frames().back()));
}

TEST(StandinUpgradeTest, RefusedUpgradesGiveTheirCodeAndNeverShowTheToken) {
  LogCapture logs(false);
  struct Case {
    const char* what;
    std::string url;
    std::string token;
    int code;  // 0: a socket failure, checked by its text
    const char* textPart;
  };
  const Case cases[] = {
      {"wrong token", UrlFor("ws", "/echo"), "wrong-token", transport::kKivErrBadStatus, "403"},
      {"bad accept", UrlFor("raw", "/bad_accept"), kToken, transport::kKivErrBadStatus, "127.0.0.1"},
      {"no upgrade header", UrlFor("raw", "/no_upgrade"), kToken, transport::kKivErrBadStatus, "Upgrade"},
      {"status 500", UrlFor("raw", "/status/500"), kToken, transport::kKivErrBadStatus, "500"},
      {"long status line", UrlFor("raw", "/long_status"), kToken, transport::kKivErrUpgrade,
       "SSL_read first line error"},
      {"hang-up in the upgrade", UrlFor("raw", "/hangup"), kToken, 0, "Socket has been closed gracefully!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Open(c.url, c.token);
      ADD_FAILURE() << "upgraded";
    } catch (const util::ExceptionWithString& e) {
      if (c.code != 0) {
        EXPECT_EQ(e.code(), c.code);
      }
      EXPECT_NE(std::string(e.what()).find(c.textPart), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
    }
  }
  // The server saw the wrong token in the header and refused it.
  Json::Value refused = TheStandin().WaitFor([](const Json::Value& v) { return v["event"] == "refused"; });
  EXPECT_EQ(refused["headers"]["X-KIV-Token"].asString(), "wrong-token");
  EXPECT_TRUE(logs.NeverMentions(kToken));
}

TEST(StandinUpgradeTest, AnEmptyTokenStillSendsItsHeader) {
  EXPECT_THROW(Open(UrlFor("raw", "/hangup/empty"), ""), util::ExceptionWithString);
  Json::Value request = TheStandin().WaitFor(
      [](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == "/hangup/empty"; });
  ASSERT_TRUE(request["headers"].isMember("x-kiv-token"));
  EXPECT_EQ(request["headers"]["x-kiv-token"].asString(), "");
}

TEST(StandinFramesTest, FragmentsWithPingsBetweenArriveAsOneMessage) {
  Session s(Open(UrlFor("ws", "/fragments/ab/cd/ef")));
  ASSERT_TRUE(s.receiver.WaitCount(1));
  auto frames = s.receiver.Frames();
  EXPECT_EQ(frames[0].opcode, transport::kOpText);
  EXPECT_EQ(Text(frames[0].payload), "abcdef");
  int conn = LastConnOn("/fragments/ab/cd/ef");
  // The stand-in pinged between the fragments and saw both pongs.
  Json::Value both = TheStandin().WaitFor([&](const Json::Value&) {
    int pongs = 0;
    for (const auto& v : TheStandin().RecordsOf(conn)) pongs += v["event"] == "pong" ? 1 : 0;
    return pongs >= 2;
  });
  EXPECT_FALSE(both.isNull());
}

TEST(StandinFramesTest, ServerPingIsAnsweredWithItsPayload) {
  Session s(Open(UrlFor("ws", "/ping/hello")));
  Json::Value pong = WaitEvent(LastConnOn("/ping/hello"), "pong");
  EXPECT_EQ(pong["payload"].asString(), "hello");
}

TEST(StandinFramesTest, ServerSizedMessagesUseEveryLengthEncoding) {
  Session s(Open(UrlFor("ws", "/send/125/126/65536/70000")));
  ASSERT_TRUE(s.receiver.WaitCount(4));
  auto frames = s.receiver.Frames();
  const size_t sizes[] = {125, 126, 65536, 70000};
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(frames[k].payload.size(), sizes[k]);
    EXPECT_EQ(frames[k].payload[sizes[k] - 1], static_cast<uint8_t>((sizes[k] - 1) % 251));
  }
}

TEST_P(OverBothSchemes, ServerCloseIsAnsweredWithItsCode) {
  LogCapture logs(false);
  struct Case {
    std::string path;
    int code;
    std::string reason;
  };
  const Case cases[] = {{"/close/1000/bye", 1000, "bye"}, {"/close/4001/why", 4001, "why"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logs.Clear();
    Session s(Open(UrlFor(GetParam(), c.path)));
    ASSERT_TRUE(s.receiver.WaitCount(2));  // the close, then the connection's end
    auto frames = s.receiver.Frames();
    EXPECT_EQ(frames[0].opcode, transport::kOpClose);
    EXPECT_EQ(frames[0].closeStatus, c.code);
    EXPECT_EQ(Text(frames[0].payload), c.reason);
    EXPECT_TRUE(IsFailure(frames[1]));
    // The server saw our answering Close with the same code.
    Json::Value closed = WaitEvent(LastConnOn(c.path), "closed");
    EXPECT_EQ(closed["code"].asInt(), c.code);
    // Over TLS the server's close-notify ends the session cleanly.
    if (GetParam() == "wss") {
      EXPECT_TRUE(logs.Contains("connection was closed gracefully"));
    }
  }
}

TEST(StandinFramesTest, ClientFramesAreMaskedWithFreshKeysAndCloseCarries1000) {
  Session s(Open(UrlFor("raw", "/frames")));
  EXPECT_EQ(s.agent->sendBinary(std::vector<uint8_t>{'a', 'b', 'c', 'd'}), 4);
  EXPECT_EQ(s.agent->sendBinary(std::vector<uint8_t>{'a', 'b', 'c', 'd'}), 4);
  EXPECT_EQ(s.agent->sendClose(), 2);
  EXPECT_EQ(s.agent->sendText("after close"), -1);
  Json::Value request = TheStandin().WaitFor(
      [](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == "/frames"; });
  int conn = request["conn"].asInt();
  Json::Value close = TheStandin().WaitFor(
      [&](const Json::Value& v) { return v["conn"] == conn && v["event"] == "client_frame" && v["opcode"] == 8; });
  EXPECT_EQ(close["payload"].asString(), "03e8");
  std::vector<Json::Value> data;
  for (const auto& v : TheStandin().RecordsOf(conn)) {
    if (v["event"] == "client_frame" && v["opcode"] == 2) data.push_back(v);
  }
  ASSERT_EQ(data.size(), 2u);
  for (const auto& d : data) {
    EXPECT_TRUE(d["masked"].asBool());
    EXPECT_TRUE(d["fin"].asBool());
    EXPECT_EQ(d["payload"].asString(), "61626364");
  }
  EXPECT_NE(data[0]["key"].asString(), data[1]["key"].asString());
}

TEST(StandinFramesTest, BrokenServerFramesFailTheConnection) {
  struct Case {
    const char* what;
    std::string path;
    const char* closePayload;  // what the client's Close carries; "" when it sends none
  };
  const Case cases[] = {
      {"masked server frame", "/frames/" + Hex(ServerFrame(true, transport::kOpText, "hi", true)), "03ea"},
      {"unknown opcode", "/frames/" + Hex(ServerFrame(true, 5, "x")), "03ea"},
      {"dropped mid-message", "/half_frame", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(Open(UrlFor("raw", c.path)));
    ASSERT_TRUE(s.receiver.WaitCount(1));
    auto frames = s.receiver.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(IsFailure(frames[0]));
    if (*c.closePayload != '\0') {
      std::string path = c.path;
      Json::Value request = TheStandin().WaitFor(
          [&](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == path; });
      Json::Value close = TheStandin().WaitFor([&](const Json::Value& v) {
        return v["conn"] == request["conn"] && v["event"] == "client_frame" && v["opcode"] == 8;
      });
      EXPECT_EQ(close["payload"].asString(), c.closePayload);
    }
  }
}

TEST(StandinFramesTest, AMessageThenAHangUpGivesTheMessageThenOneFailure) {
  Session s(Open(UrlFor("raw", "/frames_close/" + Hex(ServerFrame(true, transport::kOpText, "last")))));
  ASSERT_TRUE(s.receiver.WaitCount(2));
  s.agent->join();
  auto frames = s.receiver.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Text(frames[0].payload), "last");
  EXPECT_TRUE(IsFailure(frames[1]));
  EXPECT_EQ(Text(frames[1].payload), "Socket has been closed gracefully!");
}

TEST(StandinTlsTest, BadCertificatesAndSilentServersFailWithTheTlsCode) {
  LogCapture logs(false);
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"unknown authority", UrlFor("wss-untrusted", "/echo")},
      {"wrong name", UrlFor("wss-wrong_name", "/echo")},
      {"expired", UrlFor("wss-expired", "/echo")},
      {"never answers the handshake", UrlFor("wss-silent", "/echo")},
  };
  const int shortTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.Clear();
    auto start = std::chrono::steady_clock::now();
    try {
      Open(c.url, kToken, shortTimeoutMs);
      ADD_FAILURE() << "connected";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.code(), transport::kKivErrTls);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(logs.Contains("TLS: mbedtls_handshake failed."));
  }
  EXPECT_TRUE(logs.NeverMentions(kToken));
}

TEST(StandinTlsTest, WithoutAnAnchorNothingIsTrusted) {
  transport::SetTrustAnchorPem("");
  if (transport::BuiltInTrustAnchorPem().empty()) {
    try {
      Open(UrlFor("wss", "/echo"));
      ADD_FAILURE() << "connected";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.code(), transport::kKivErrTls);
    }
  }
  // The test authority is only trusted because the test supplies it.
  transport::SetTrustAnchorPem(orv::test::ReadFile(TheCertificates().Path("other_ca.pem")));
  EXPECT_THROW(Open(UrlFor("wss", "/echo")), util::ExceptionWithString);
  transport::SetTrustAnchorPem(TheCertificates().CaPem());
  EXPECT_NO_THROW(Open(UrlFor("wss", "/echo")));
}

TEST(StandinTlsTest, TheAnchorLengthCountsItsNulAndOnlyRequiredVerificationIsAccepted) {
  const std::string pem = TheCertificates().CaPem();
  struct Case {
    const char* what;
    size_t extra;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"length with the NUL", 1, MBEDTLS_SSL_VERIFY_REQUIRED, 0},
      {"length without the NUL", 0, MBEDTLS_SSL_VERIFY_REQUIRED, -1},
      {"optional verification", 1, MBEDTLS_SSL_VERIFY_OPTIONAL, -1},
      {"no verification", 1, MBEDTLS_SSL_VERIFY_NONE, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport::TlsContext* context = transport::mbedtls_init_context(transport::kTlsRoleClient);
    ASSERT_NE(context, nullptr);
    transport::TlsCertConfig certs;
    certs.caPem = pem.c_str();
    certs.caLen = pem.size() + c.extra;
    EXPECT_EQ(transport::mbedtls_config_context(context, &certs, c.mode), c.result);
    transport::mbedtls_deinit_context(context);
  }
}

TEST(StandinTlsTest, ASilentUpgradeIsBoundedByTheReceiveTimeOut) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Open(UrlFor("silent", "/x"), kToken, 100), util::ExceptionWithString);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

INSTANTIATE_TEST_SUITE_P(Schemes, OverBothSchemes, ::testing::Values("ws", "wss"));

}  // namespace
