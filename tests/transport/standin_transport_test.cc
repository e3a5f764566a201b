// The WebSocket connection, TLS and the receive thread against the local
// stand-in of the cloud: a python3-websockets server over ws and wss, TLS
// listeners with good and bad certificates made at test time, a raw TCP
// server for broken upgrades and hand-made frames, and a silent listener.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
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
// Default receive timeout for Open. Tests that wait on a silent server pass a shorter one, 300 or
// 100 ms.
constexpr int kRecvTimeoutMs = 2000;

// The first string of each tlsServers pair is the name UrlFor looks the port up by. "good" is the
// one behind plain "wss", the others are reached as "wss-" plus the name, so the two functions
// must be changed together.
Standin::Options StandinOptions() {
  Standin::Options options;
  options.checkToken = true;
  options.token = kToken;
  options.tlsServers = {{"good", "server"}, {"untrusted", "untrusted"}, {"wrong_name", "wrong_name"},
                        {"expired", "expired"}};
  return options;
}

// Runs during static initialisation, before main, and must stay below kToken, because
// StandinOptions reads it and constants of one source file are initialised from top to bottom.
// googletest takes ownership of the environment object. The callback makes the certificate
// authority of this test run the client's trust anchor.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new orv::test::StandinEnvironment(
    StandinOptions(), [](const orv::test::TestCertificates& certs) { transport::SetTrustAnchorPem(certs.CaPem()); }));

Standin& TheStandin() { return orv::test::StandinEnvironment::standin(); }
orv::test::TestCertificates& TheCertificates() { return orv::test::StandinEnvironment::certs(); }

// Turns a short kind into a URL on the matching listener. "wss-silent" has to be tested before the
// general wss case, which cuts off the first four characters: "wss-wrong_name" becomes
// "wrong_name" and is looked up as a TLS server. A misspelt kind also lands there.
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
  // A failed connect, handshake or upgrade leaves here as util::ExceptionWithString, which the
  // tests for refused connections catch.
  return WebSocketTcp::Connect(transport::parseWebSocketUrl(url), -1, token, 1000, 2000, 2000, recvTimeoutMs,
                               "127.0.0.1");
}

// A receiver that keeps every message and the threads it was called on.
class Receiver : public transport::engine::FrameReceiver {
 public:
  // Runs on the agent's receive thread while the test thread waits, so all state is touched under
  // the mutex. The frame is copied, which keeps it readable after the call returns.
  void Handle(util::WebsocketFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    threads_.insert(std::this_thread::get_id());
    cond_.notify_all();
  }
  // Waits for a total, not for n new messages: nothing is ever removed from frames_, and messages
  // that came before the call count too. Returns false when the limit passes first.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  // Returns a copy, so the test can look at the frames while the receive thread goes on adding
  // more.
  std::vector<util::WebsocketFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Counts distinct thread ids, so a result of 1 means that all calls came from the same thread.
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

// Member order matters: members are destroyed in reverse, so the agent goes first, while the
// receiver it points to still exists.
struct Session {
  Receiver receiver;
  std::unique_ptr<webSocketAgent> agent;

  explicit Session(std::unique_ptr<WebSocketTcp> connection)
      : agent(std::make_unique<webSocketAgent>(std::move(connection))) {
    // The receiver is set before the thread starts, so that the very first frame already has
    // somewhere to go.
    agent->setSession(&receiver);
    agent->startReceive();
  }
};

// The id of the last connection the stand-in upgraded on `path`.
int LastConnOn(const std::string& path) {
  // Waits until at least one upgrade on the path is recorded, then walks through all records and
  // keeps the last match. A path used by several tests may satisfy the wait with an older record,
  // and the scan then picks the newest one present.
  Json::Value r = TheStandin().WaitFor([&](const Json::Value& v) {
    return v["event"] == "upgrade" && v["path"] == path;
  });
  int id = -1;
  for (const auto& v : TheStandin().Records()) {
    if (v["event"] == "upgrade" && v["path"] == path) id = v["conn"].asInt();
  }
  // No upgrade in time gives -1, which matches no real connection in the lookups that follow.
  return r.isNull() ? -1 : id;
}

// Matches on the connection id as well as the event, so records of other connections don't
// interfere. If nothing comes in time the result is null, whose fields read as 0 or an empty
// string.
Json::Value WaitEvent(int conn, const std::string& event) {
  return TheStandin().WaitFor([&](const Json::Value& v) { return v["conn"] == conn && v["event"] == event; });
}

// The end of the connection is delivered as a Close frame with status -1. That sets it apart from
// a Close the peer really sent, which carries its own status, or 1005 when it had none.
bool IsFailure(const util::WebsocketFrame& f) { return f.opcode == transport::kOpClose && f.closeStatus == -1; }

// The parameter is "ws" or "wss" and doubles as the kind given to UrlFor.
class OverBothSchemes : public ::testing::TestWithParam<std::string> {};

TEST_P(OverBothSchemes, UpgradeCarriesTheTokenAndEveryMessageSizeRoundTrips) {
  // Declared before the session and so destroyed after it, which keeps the capture in place while
  // the connection is torn down.
  LogCapture logs(false);
  // The scheme is part of the path, so LastConnOn can't pick up the connection of the other
  // scheme's run.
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
  // The sizes sit on both sides of each change in the WebSocket length field: up to 125 fits the
  // short form, 126 to 65535 takes 16 bits, and 65536 upwards takes 64 bits. Zero checks that an
  // empty message is still delivered.
  for (size_t n : sizes) {
    std::vector<uint8_t> payload(n);
    // The pattern starts at 7, reaches 255 at index 8 and wraps to 30 at index 9. As 31 is odd,
    // each run of 256 bytes holds every value once, so shifted or wrongly unmasked data shows up.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
    // The return value counts payload bytes, without the frame header.
    EXPECT_EQ(s.agent->sendBinary(payload), static_cast<int>(n));
  }
  // One text message plus the binary ones. The checks below go by position, so they also prove
  // that the echoes kept their order.
  ASSERT_TRUE(s.receiver.WaitCount(1 + sizes.size()));
  auto frames = s.receiver.Frames();
  EXPECT_EQ(frames[0].opcode, transport::kOpText);
  EXPECT_EQ(Text(frames[0].payload), "hello");
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    ASSERT_EQ(frames[1 + k].payload.size(), sizes[k]);
    EXPECT_EQ(frames[1 + k].opcode, transport::kOpBinary);
    bool same = true;
    // One flag for the whole payload, since an EXPECT per byte could print a million failures for
    // the largest message.
    for (size_t i = 0; i < sizes[k]; ++i) same &= frames[1 + k].payload[i] == static_cast<uint8_t>(i * 31 + 7);
    EXPECT_TRUE(same);
  }
  // A normal end sends Close 1000.
  s.agent->stop();
  Json::Value closed = WaitEvent(conn, "closed");
  EXPECT_EQ(closed["code"].asInt(), 1000);
  s.agent->join();
  // Read after join(), when the receive thread can make no more calls, so the count also covers
  // whatever was delivered while closing.
  EXPECT_EQ(s.receiver.ThreadCount(), 1u);
  EXPECT_TRUE(logs.NeverMentions(kToken));
}

TEST_P(OverBothSchemes, StopWakesABlockedReadAndNoThreadIsLeft) {
  // Taken before the first connection is opened, so a thread that the agents leave behind raises
  // the count above it.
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
    // One second is less than the 2000 ms receive timeout, so a stop() that merely let the blocked
    // read run out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    agent->join();
    agent->join();  // joining twice is harmless
    auto frames = receiver.Frames();
    // After the join the list is final: a local stop gives exactly one failure frame, not one for
    // the stop and another for the broken read.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(IsFailure(frames[0]));
    EXPECT_FALSE(agent->isRunning());
    EXPECT_EQ(agent->sendText("late"), -1);
  }
  // An agent whose thread never started is destroyed without blocking.
  { webSocketAgent idle(Open(UrlFor(GetParam(), "/silent"))); }
  // Waits for the count to fall instead of reading it once. "At most" is used because a thread
  // that was still ending may have been counted in the baseline.
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(baseline));
}

TEST_P(OverBothSchemes, APeerVanishingMidSendDoesNotKillTheProcess) {
  // With the default action, a write to a closed socket that raises SIGPIPE ends the whole test
  // program. The client must therefore keep the signal from being raised. The setting is
  // process-wide and stays in force for later tests.
  signal(SIGPIPE, SIG_DFL);
  Session s(Open(UrlFor(GetParam(), "/drop")));
  std::vector<uint8_t> chunk(65536, 0x5a);
  int r = 1;
  // The kernel can still accept data for a peer that has gone, so the first sends may succeed.
  // Sending is repeated until a call returns 0 or less, and the deadline keeps a client that never
  // notices from looping for good.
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
  // The first case meets the WebSocket server, which checks the token. The others go to the raw
  // server, where the path picks the broken answer. Those send the real token, so it could leak
  // into the error text if the client quoted its own request.
  const Case cases[] = {
      {"wrong token", UrlFor("ws", "/echo"), "wrong-token", transport::kKivErrBadStatus, "403"},
      {"bad accept", UrlFor("raw", "/bad_accept"), kToken, transport::kKivErrBadStatus, "127.0.0.1"},
      {"no upgrade header", UrlFor("raw", "/no_upgrade"), kToken, transport::kKivErrBadStatus, "Upgrade"},
      {"status 500", UrlFor("raw", "/status/500"), kToken, transport::kKivErrBadStatus, "500"},
      {"long status line", UrlFor("raw", "/long_status"), kToken, transport::kKivErrUpgrade,
       "SSL_read first line error"},
      {"hang-up in the upgrade", UrlFor("raw", "/hangup"), kToken, 0, "Socket has been closed gracefully!"},
      // "\x1b[2J\x07no\x00\xff": the server's bytes are shown escaped.
      {"control bytes in the status line", UrlFor("raw", "/status/403/1b5b324a076e6f00ff"), kToken,
       transport::kKivErrBadStatus, "line=HTTP/1.1 403 \\x1b[2J\\x07no\\x00\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Open(c.url, c.token);
      ADD_FAILURE() << "upgraded";
    } catch (const util::ExceptionWithString& e) {
      // Code 0 stands for a plain socket failure, where only the text is compared.
      if (c.code != 0) {
        EXPECT_EQ(e.code(), c.code);
      }
      EXPECT_NE(std::string(e.what()).find(c.textPart), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
      // The raw escape, bell and 0xff bytes must not reach the message, where they could act on a
      // terminal. The zero byte can't be in this search set, because the C string would end at it.
      EXPECT_EQ(std::string(e.what()).find_first_of("\x1b\x07\xff"), std::string::npos) << e.what();
    }
  }
  // The server saw the wrong token in the header and refused it.
  Json::Value refused = TheStandin().WaitFor([](const Json::Value& v) { return v["event"] == "refused"; });
  EXPECT_EQ(refused["headers"]["X-KIV-Token"].asString(), "wrong-token");
  EXPECT_TRUE(logs.NeverMentions(kToken));
  EXPECT_TRUE(logs.Contains("403 \\x1b[2J\\x07no\\x00\\xff", "Xelt::WebSocketTcp"));
  for (const orv::test::LogEntry& entry : logs.Entries()) {
    EXPECT_EQ(entry.text.find_first_of("\x1b\x07\xff"), std::string::npos) << entry.text;
  }
}

// Credentials the server hands back in its answer (a session cookie, a
// token) are logged as the request's own are: the header named, its value
// hidden; other headers shown.
TEST(StandinUpgradeTest, CredentialHeadersOfTheAnswerAreLoggedHidden) {
  LogCapture logs;
  const std::string lines =
      "Set-Cookie: sid=c00kieV4lue; HttpOnly\r\nAuthorization: Bearer auThV4lue\r\n"
      "X-Session-Token: t0kenV4lue\r\nServer: stand-in\r\n";
  // The header lines travel to the raw server inside the URL path, where spaces and line ends
  // can't stand, so each byte becomes two hex digits: "S" is sent as 53.
  std::string hex;
  // Taken as unsigned char, because a negative char would be widened to an int and print as more
  // than two digits.
  for (unsigned char c : lines) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  std::unique_ptr<WebSocketTcp> connection;
  ASSERT_NO_THROW(connection = Open(UrlFor("raw", "/headers/" + hex)));
  { Session s(std::move(connection)); }
  for (const char* value : {"c00kieV4lue", "auThV4lue", "t0kenV4lue"}) EXPECT_TRUE(logs.NeverMentions(value)) << value;
  // The reader keeps header names in lower case.
  for (const char* name : {"set-cookie", "authorization", "x-session-token"}) {
    // Checks the positive side as well: the header must appear with its value replaced, so
    // dropping the line from the log would not pass.
    EXPECT_TRUE(logs.Contains(std::string("http: ") + name + ": <hidden>", "Xelt::WebSocketTcp")) << name;
  }
  EXPECT_TRUE(logs.Contains("http: server: stand-in", "Xelt::WebSocketTcp"));
}

TEST(StandinUpgradeTest, AnEmptyTokenStillSendsItsHeader) {
  // The server hangs up, so Open has to throw, and what counts is the request it recorded. The
  // extra "/empty" tells this request apart from the other test that uses /hangup.
  EXPECT_THROW(Open(UrlFor("raw", "/hangup/empty"), ""), util::ExceptionWithString);
  Json::Value request = TheStandin().WaitFor(
      [](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == "/hangup/empty"; });
  // Asks for the member first, since a missing header would also read as an empty string in the
  // next check.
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
    // The predicate ignores the record it is handed and counts the pongs of this connection, so it
    // turns true on any record once two pongs are there.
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
    // Only the last byte is compared, which shows that the message was read to its proper end. For
    // 125 bytes it is 124 % 251 = 124, for 70000 bytes 69999 % 251 = 221.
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
    // Cleared for each case, so that the second can't pass on log lines left by the first.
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
  // The return value is the payload length, here just the two status bytes 03 e8, which is 1000.
  // After that the agent refuses further data.
  EXPECT_EQ(s.agent->sendClose(), 2);
  EXPECT_EQ(s.agent->sendText("after close"), -1);
  Json::Value request = TheStandin().WaitFor(
      [](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == "/frames"; });
  int conn = request["conn"].asInt();
  // Waiting for the Close first means that both data frames, sent earlier on the same connection,
  // have been recorded before they are collected below.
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
    // The raw server records payloads in hex: 61626364 is "abcd", already unmasked.
    EXPECT_EQ(d["payload"].asString(), "61626364");
  }
  // The two messages are identical, so only a new masking key for each frame can make the keys
  // differ.
  EXPECT_NE(data[0]["key"].asString(), data[1]["key"].asString());
}

TEST(StandinFramesTest, BrokenServerFramesFailTheConnection) {
  struct Case {
    const char* what;
    std::string path;
    const char* closePayload;  // what the client's Close carries; "" when it sends none
  };
  // 03ea is 1002, protocol error. A server must not mask its frames and opcode 5 is reserved, so
  // both make the client send that Close. A connection dropped inside a frame is not expected to
  // produce one.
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
    // The broken frame itself must not be delivered: the failure is the first thing the receiver
    // gets.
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

// What the client sent back on the raw connection that asked for `path`:
// the first client frame with this opcode, or a null value.
Json::Value ClientFrameOn(const std::string& path, int opcode) {
  Json::Value request = TheStandin().WaitFor(
      [&](const Json::Value& v) { return v["event"] == "raw_request" && v["path"] == path; });
  // Without the request there is no connection id to match, so the null is passed on and the
  // caller's check fails.
  if (request.isNull()) return request;
  return TheStandin().WaitFor(
      [&](const Json::Value& v) {
        return v["conn"] == request["conn"] && v["event"] == "client_frame" && v["opcode"] == opcode;
      },
      5s);
}

// Writes each frame as one hex segment of the path for the raw server to send back. The bytes 88
// 00, an empty Close, give "/frames/8800".
std::string FramesPath(const std::vector<std::vector<uint8_t>>& frames) {
  std::string path = "/frames";
  for (const auto& f : frames) path += "/" + Hex(f);
  return path;
}

// Frames that come in the same segment as the upgrade answer, one of them
// only partly inside the answer's first read: each arrives whole and in
// order, and the server's hang-up after them is the one failure.
TEST(StandinFramesTest, FramesSentWithTheUpgradeAnswerAreNotLost) {
  std::string binary(950, '\0');  // ends past the first 1024 bytes read; the path stays short
  // Values that change from byte to byte reveal a lost or repeated piece where the two reads are
  // joined. The first two frames take 7 and 954 bytes, so an answer header of 64 bytes or more
  // pushes the end of the second past byte 1024.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 251);
  const std::vector<std::vector<uint8_t>> frames = {ServerFrame(true, transport::kOpText, "first"),
                                                    ServerFrame(true, transport::kOpBinary, binary),
                                                    ServerFrame(true, transport::kOpText, "third")};
  std::string path = FramesPath(frames);
  // Swaps the leading "/frames", seven characters long, for the path that sends the frames
  // together with the upgrade answer.
  path.replace(0, 7, "/frames_with_answer");
  Session s(Open(UrlFor("raw", path)));
  // Up to the failure: at once, when bytes of the answer's read were lost.
  for (size_t n = 1; n <= 4 && s.receiver.WaitCount(n) && !IsFailure(s.receiver.Frames().back()); ++n) {
  }
  auto got = s.receiver.Frames();
  // Three messages and the failure at the hang-up. A frame lost from the first read would shorten
  // the list or bring the failure forward.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(IsFailure(got[3]));
  EXPECT_EQ(got[0].opcode, transport::kOpText);
  EXPECT_EQ(Text(got[0].payload), "first");
  EXPECT_EQ(got[1].opcode, transport::kOpBinary);
  EXPECT_EQ(Text(got[1].payload), binary);
  EXPECT_EQ(Text(got[2].payload), "third");
}

// The status goes on the wire with its high byte first: 1000 is 0x03e8 and gives 03 e8. The brace
// list makes a string of exactly two characters, even if one of them is zero.
std::string StatusBytes(int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

// Text messages and Close frames as a server we did not write might send
// them, over the raw port: what the receiver got, and the client's Close.
TEST(StandinFramesTest, TextMustBeUtf8AndCloseStatusesAreChecked) {
  using transport::kOpClose;
  using transport::kOpContinuation;
  using transport::kOpText;
  struct Case {
    std::string what;
    std::vector<std::vector<uint8_t>> frames;
    // What reached the receiver first: the text, or a close (status,
    // reason), or -1 for the connection's failure.
    int gotStatus;  // 0: a text message
    std::string gotPayload;
    std::string clientClose;  // hex payload of the client's Close; "-": none asked of it
  };
  std::vector<Case> cases;
  // Valid characters of two, three and four bytes, split over fragments at
  // every byte.
  for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    const std::string text = "a" + ch + "b";
    // The cut starts at 2 so that "a" and the first byte of the character are in the first
    // fragment, and ends where only its last byte is left for the second. A four-byte character is
    // thus cut at 2, 3 and 4. The text may only be judged with the fragments joined.
    for (size_t cut = 2; cut <= ch.size(); ++cut) {
      cases.push_back({"split " + Hex({text.begin(), text.end()}) + " at " + std::to_string(cut),
                       {ServerFrame(false, kOpText, text.substr(0, cut)),
                        ServerFrame(true, kOpContinuation, text.substr(cut))},
                       0, text, "-"});
    }
    std::vector<std::vector<uint8_t>> bytewise = {ServerFrame(false, kOpText, text.substr(0, 1))};
    for (size_t i = 1; i < text.size(); ++i) {
      // The final flag is set on the last byte alone. For "a", a two-byte character and "b", that
      // makes one text frame and three continuations.
      bytewise.push_back(ServerFrame(i + 1 == text.size(), kOpContinuation, text.substr(i, 1)));
    }
    cases.push_back({"a fragment per byte " + Hex({text.begin(), text.end()}), bytewise, 0, text, "-"});
  }
  cases.push_back({"four-byte character at the end", {ServerFrame(true, kOpText, "end \xf0\x9f\x8e\xb5")}, 0,
                   "end \xf0\x9f\x8e\xb5", "-"});
  // Close payloads in hex: 03ef is 1007, data that doesn't fit the message type, and 03ea is 1002,
  // protocol error.
  const std::string k1007 = "03ef";
  const std::string k1002 = "03ea";
  // The slash written in two bytes. UTF-8 allows only the shortest form, and the next case does
  // the same with three bytes.
  cases.push_back({"overlong", {ServerFrame(true, kOpText, "\xc0\xaf")}, -1, "", k1007});
  cases.push_back({"overlong three bytes", {ServerFrame(true, kOpText, "\xe0\x80\xaf")}, -1, "", k1007});
  // These bytes spell U+D800, a surrogate half, which UTF-8 must not carry.
  cases.push_back({"surrogate", {ServerFrame(true, kOpText, "x\xed\xa0\x80")}, -1, "", k1007});
  // This would be U+110000, one past the last Unicode character.
  cases.push_back({"above U+10FFFF", {ServerFrame(true, kOpText, "\xf4\x90\x80\x80")}, -1, "", k1007});
  // The first fragment is a valid start of a three-byte character, and only the "(" that follows
  // makes it wrong, so the decoder's state must carry over between fragments.
  cases.push_back({"only a later fragment breaks it",
                   {ServerFrame(false, kOpText, "\xe2\x82"), ServerFrame(true, kOpContinuation, "(")}, -1, "",
                   k1007});
  cases.push_back({"last fragment leaves a character open",
                   {ServerFrame(false, kOpText, "ok"), ServerFrame(true, kOpContinuation, "\xf0\x9f")}, -1, "",
                   k1007});
  // Close statuses by class; a valid one is echoed.
  cases.push_back({"close 1000", {ServerFrame(true, kOpClose, StatusBytes(1000) + "bye")}, 1000, "bye", "03e8"});
  cases.push_back({"close 1011", {ServerFrame(true, kOpClose, StatusBytes(1011))}, 1011, "", "03f3"});
  cases.push_back({"close 4999", {ServerFrame(true, kOpClose, StatusBytes(4999))}, 4999, "", "1387"});
  // A Close without a status is reported as 1005, a value that must never be sent, so the client's
  // answer has an empty body too.
  cases.push_back({"close without a body", {ServerFrame(true, kOpClose, "")}, 1005, "", ""});
  cases.push_back({"close with one byte", {ServerFrame(true, kOpClose, "\x03")}, -1, "", k1002});
  // The first four are reserved by the protocol, 999 and 5000 lie just outside the range of 1000
  // to 4999, and 2000 is in the unassigned part of it.
  for (int reserved : {1004, 1005, 1006, 1015, 999, 2000, 5000}) {
    cases.push_back({"close " + std::to_string(reserved), {ServerFrame(true, kOpClose, StatusBytes(reserved))}, -1,
                     "", k1002});
  }
  // The status is valid here and the reason is not: c3 needs a continuation byte and gets "(". So
  // the answer is 1007, not 1002.
  cases.push_back({"close reason not UTF-8", {ServerFrame(true, kOpClose, StatusBytes(1000) + "\xc3(")}, -1, "",
                   k1007});
  // Control frames at the largest allowed size go through.
  const std::string longReason(123, 'r');
  cases.push_back({"125-byte close", {ServerFrame(true, kOpClose, StatusBytes(1000) + longReason)}, 1000,
                   longReason, "03e8"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = FramesPath(c.frames);
    Session s(Open(UrlFor("raw", path)));
    ASSERT_TRUE(s.receiver.WaitCount(1));
    // Looks at the first frame only, because the end of the connection may add a failure after it.
    const util::WebsocketFrame got = s.receiver.Frames()[0];
    if (c.gotStatus == 0) {
      EXPECT_EQ(got.opcode, kOpText);
    } else if (c.gotStatus == -1) {
      EXPECT_TRUE(IsFailure(got));
    } else {
      EXPECT_EQ(got.opcode, kOpClose);
      EXPECT_EQ(got.closeStatus, c.gotStatus);
    }
    if (c.gotStatus != -1) {
      EXPECT_EQ(Text(got.payload), c.gotPayload);
    }
    // "-" skips the lookup, while an empty string demands a Close that has no payload.
    if (c.clientClose != "-") {
      Json::Value close = ClientFrameOn(path, kOpClose);
      // Needed for the empty case: a missing Close would also read as an empty payload and pass
      // the comparison.
      ASSERT_FALSE(close.isNull());
      EXPECT_EQ(close["payload"].asString(), c.clientClose);
    }
  }
}

TEST(StandinFramesTest, A125BytePingIsAnsweredWithTheSamePayload) {
  std::string payload(125, '\0');
  // The pattern holds a zero byte, at index 85 where 3 * 85 + 1 is 256, and many values above 127.
  // A pong built from a C string or checked as text would not match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 3 + 1);
  const std::string path = FramesPath({ServerFrame(true, transport::kOpPing, payload)});
  Session s(Open(UrlFor("raw", path)));
  Json::Value pong = ClientFrameOn(path, transport::kOpPong);
  ASSERT_FALSE(pong.isNull());
  EXPECT_EQ(pong["len"].asInt(), 125);
  EXPECT_EQ(pong["payload"].asString(), Hex({payload.begin(), payload.end()}));
  EXPECT_TRUE(pong["masked"].asBool());
}

TEST(StandinFramesTest, AMessageThenAHangUpGivesTheMessageThenOneFailure) {
  Session s(Open(UrlFor("raw", "/frames_close/" + Hex(ServerFrame(true, transport::kOpText, "last")))));
  ASSERT_TRUE(s.receiver.WaitCount(2));
  // Joining first makes the list final, so the count of two proves that no second failure follows.
  s.agent->join();
  auto frames = s.receiver.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Text(frames[0].payload), "last");
  EXPECT_TRUE(IsFailure(frames[1]));
  // The failure frame carries the error text as its payload.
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
  // Bounds the case in which the server never answers the handshake, keeping it well inside the 3
  // s limit below.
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
  // The connection is tried only where no anchor is built in, since the expected failure depends
  // on having none at all.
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
  // The anchor is shared by the whole process. It must be put back here, or later wss tests would
  // be refused.
  transport::SetTrustAnchorPem(TheCertificates().CaPem());
  EXPECT_NO_THROW(Open(UrlFor("wss", "/echo")));
}

TEST(StandinTlsTest, TheAnchorLengthCountsItsNulAndOnlyRequiredVerificationIsAccepted) {
  // Kept in a local variable because caPem below only points into it.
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
    // c_str() ends in a NUL that size() leaves out. Mbed TLS wants PEM lengths to include it, so
    // size() + 1 is accepted and size() alone is refused.
    certs.caLen = pem.size() + c.extra;
    EXPECT_EQ(transport::mbedtls_config_context(context, &certs, c.mode), c.result);
    // Each case gets a context of its own and releases it, also when the configuration was
    // refused.
    transport::mbedtls_deinit_context(context);
  }
}

TEST(StandinTlsTest, ASilentUpgradeIsBoundedByTheReceiveTimeOut) {
  auto start = std::chrono::steady_clock::now();
  // The silent listener takes the connection and says nothing, so only the 100 ms receive timeout
  // can end the wait for the upgrade answer.
  EXPECT_THROW(Open(UrlFor("silent", "/x"), kToken, 100), util::ExceptionWithString);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Runs each TEST_P above twice, once over plain TCP and once over TLS. The values must be kinds
// that UrlFor knows.
INSTANTIATE_TEST_SUITE_P(Schemes, OverBothSchemes, ::testing::Values("ws", "wss"));

}  // namespace
