// The cloud wrappers against servers that accept a connection and then
// answer very slowly or not at all: the silent listener, and the raw port
// trickling a TLS handshake or an upgrade answer one byte a second. A cancel
// or release reaches the connection still being set up, so every call
// returns long before its bound, and no thread or descriptor is left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "cloud/kiv_asr.h"
#include "cloud/kiv_uds.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "wrapper_support.h"

namespace {

using namespace std::chrono_literals;
using orv::test::LogCapture;
using orv::test::Recorder;

const auto* const g_env = orv::test::RegisterWrapperStandin();

constexpr int kCycles = 10;
// What a call may take when nothing holds it up; far below its bound.
constexpr auto kPrompt = 1500ms;

Recorder* Rec(void* user) { return static_cast<Recorder*>(user); }

// Only what a cancelled start must never report.
template <typename Listener>
Listener FailureListener(Recorder* r) {
  Listener l;
  l.on_failed = [](int32_t c, const std::string& t, void* u) { Rec(u)->Add("failed:" + std::to_string(c) + ":" + t); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  l.user_data = r;
  return l;
}

struct SlowServer {
  const char* name;
  const char* scheme;  // "ws" or "wss"
  bool trickle;        // the raw port's trickle, else the silent listener
  bool uds;            // the dialog-service wrapper, else recognition
};

void PrintTo(const SlowServer& s, std::ostream* out) { *out << s.name; }

std::string UrlOf(const SlowServer& s) {
  const int port = s.trickle ? orv::test::TheStandin().rawPort() : orv::test::TheStandin().silentPort();
  const std::string host = std::string(s.scheme) == "wss" ? "localhost" : "127.0.0.1";
  return std::string(s.scheme) + "://" + host + ":" + std::to_string(port) + (s.trickle ? "/trickle/1000" : "/cloud");
}

// How many connections the server has taken so far.
size_t Accepted(const SlowServer& s) {
  const std::string event = !s.trickle ? "silent_accept" : std::string(s.scheme) == "wss" ? "raw_tls_accept" : "raw_request";
  size_t n = 0;
  for (const auto& r : orv::test::TheStandin().Records()) n += r["event"].asString() == event ? 1 : 0;
  return n;
}

// Waits until the start is connecting: the server has its connection.
bool WaitConnecting(const SlowServer& s, size_t before) {
  return orv::test::WaitUntil([&] { return Accepted(s) > before; });
}

KivWrapperWaits Waits() {
  KivWrapperWaits waits = orv::test::ShortWaits();
  waits.start = 300ms;  // runs out while the start still connects
  waits.end = 5000ms;
  waits.release = 10000ms;
  // Longer than the trickle's second, so that only a cancel, a release or
  // the set-up's deadline ends a set-up.
  waits.receive = 3000ms;
  return waits;
}

template <typename Call>
std::chrono::steady_clock::duration Timed(Call call) {
  const auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - begin;
}

class SlowServerTest : public ::testing::TestWithParam<SlowServer> {};

TEST_P(SlowServerTest, StartCancelAndReleaseReturnPromptlyAndLeaveNothingRunning) {
  LogCapture logs(true);
  const SlowServer& server = GetParam();
  ASSERT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; }));
  const int descriptors = orv::test::CountOpenDescriptors();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Recorder rec;
    const KivConfig config = orv::test::MakeConfig(UrlOf(server));
    const size_t accepted = Accepted(server);
    if (server.uds) {
      KivUds uds;
      uds.SetWaits(Waits());
      uds.Init(FailureListener<KivUdsListener>(&rec), config);
      uds.Start("", {}, "", "", false, "", "dialog-1", "", "", "", false, nullptr, false, 0, 0);
      ASSERT_TRUE(WaitConnecting(server, accepted));
      EXPECT_LT(Timed([&] { uds.End(true, false, nullptr, false); }), kPrompt);
      EXPECT_LT(Timed([&] { uds.Release(); }), kPrompt);
    } else {
      KivAsr asr;
      asr.SetWaits(Waits());
      asr.Init(FailureListener<KivAsrListener>(&rec), config);
      EXPECT_LT(Timed([&] { asr.Start("", nullptr); }), kPrompt);
      ASSERT_TRUE(WaitConnecting(server, accepted));
      EXPECT_LT(Timed([&] { asr.End(true, nullptr); }), kPrompt);
      EXPECT_LT(Timed([&] { asr.Release(); }), kPrompt);
    }
    // The start gave up when it was cancelled: nothing is reported for it.
    EXPECT_EQ(rec.Items().size(), 0u) << (rec.Items().empty() ? "" : rec.Items().front());
    if (HasFailure()) break;  // one broken cycle tells it all
  }
  EXPECT_TRUE(logs.Contains("cancel the connection being set up"));
  EXPECT_FALSE(logs.Contains("wait end with cancel[1] timeout"));
  EXPECT_FALSE(logs.Contains("kiv worker did not exit in time"));
  EXPECT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; }, 3s));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return orv::test::CountOpenDescriptors() == descriptors; }, 3s))
      << orv::test::CountOpenDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(logs.NeverMentions(orv::test::kToken));
}

// A release alone, while the start still connects, ends the set-up too.
class ReleaseDuringSetUpTest : public SlowServerTest {};

TEST_P(ReleaseDuringSetUpTest, ReturnsPromptlyAndReportsNothing) {
  LogCapture logs(true);
  Recorder rec;
  {
    KivAsr asr;
    asr.SetWaits(Waits());
    asr.Init(FailureListener<KivAsrListener>(&rec), orv::test::MakeConfig(UrlOf(GetParam())));
    const size_t accepted = Accepted(GetParam());
    asr.Start("", nullptr);
    ASSERT_TRUE(WaitConnecting(GetParam(), accepted));
    EXPECT_LT(Timed([&] { asr.Release(); }), kPrompt);
  }
  EXPECT_FALSE(logs.Contains("kiv worker did not exit in time"));
  EXPECT_EQ(rec.Items().size(), 0u);
  EXPECT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; }, 3s));
}

const SlowServer kAsrServers[] = {
    {"silent_ws", "ws", false, false},
    {"silent_wss", "wss", false, false},
    {"trickle_ws", "ws", true, false},
    {"trickle_wss", "wss", true, false},
};

std::string NameOf(const ::testing::TestParamInfo<SlowServer>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Servers, SlowServerTest,
                         ::testing::Values(kAsrServers[0], kAsrServers[1], kAsrServers[2], kAsrServers[3],
                                           SlowServer{"trickle_ws_uds", "ws", true, true}),
                         NameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ReleaseDuringSetUpTest, ::testing::ValuesIn(kAsrServers), NameOf);

}  // namespace
