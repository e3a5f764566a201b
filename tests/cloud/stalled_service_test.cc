// The recognition wrapper against services that take the connection and its
// start command and then never answer it: the stand-in's silent cloud (no
// data at all), and a raw server that keeps sending empty continuation
// frames (data all the time, so no receive time-out ever trips). The
// requests keep the SDK's own receive time-out (12 s): only the start's own
// wait, a cancel or a release may end them. An end with cancel from another
// thread and a release each return within a second, end the start's wait,
// and leave no thread or descriptor of the request behind; nothing is
// reported for a start that was called off. Beside them: the assistant's
// stop against a service that freezes right after the dialog's result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/kiv_asr.h"
#include "cloud/kiv_looper_wrapper.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_va.h"
#include "cloud/va_param.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "wrapper_listeners.h"
#include "wrapper_support.h"

namespace {

using namespace std::chrono_literals;
using orv::test::LogCapture;
using orv::test::Recorder;

const auto* const g_env = orv::test::RegisterWrapperStandin();

constexpr auto kPrompt = 1000ms;

Recorder* Rec(void* user) { return static_cast<Recorder*>(user); }

KivAsrListener ReportingListener(Recorder* r) {
  KivAsrListener l;
  l.on_started = [](const std::string&, void* u) { Rec(u)->Add("started"); };
  l.on_failed = [](int32_t c, const std::string&, void* u) { Rec(u)->Add("failed:" + std::to_string(c)); };
  l.on_closed = [](const std::string& t, void* u) { Rec(u)->Add("closed:" + t); };
  l.user_data = r;
  return l;
}

enum class Server { kSilentWs, kSilentWss, kFragments };
enum class Ender { kCancel, kRelease };

struct Row {
  const char* name;
  Server server;
  Ender ender;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string UrlOf(Server server, const std::string& path) {
  switch (server) {
    case Server::kSilentWs: return orv::test::WsUrl(path);
    case Server::kSilentWss: return orv::test::WssUrl(path);
    case Server::kFragments:
      return "ws://127.0.0.1:" + std::to_string(orv::test::TheStandin().rawPort()) + path;
  }
  return std::string();
}

// A path of its own on the server: the silent cloud, or an empty
// continuation frame every 100 ms.
std::string PathFor(Server server) {
  const std::string path = orv::test::UniquePath("silent");
  return server == Server::kFragments ? "/fragments/100" + path.substr(path.rfind('/')) : path;
}

// The raw connection that asked for `path`; -1 when none came.
int RawConnOf(const std::string& path) {
  const Json::Value up = orv::test::TheStandin().WaitFor(
      [&](const Json::Value& r) { return r["event"].asString() == "raw_request" && r["path"].asString() == path; });
  return up.isNull() ? -1 : up["conn"].asInt();
}

// Waits until the server has the start command of `conn`.
bool WaitStartCommand(Server server, int conn) {
  if (server != Server::kFragments) return orv::test::WaitCommand(conn, "StartRecognition");
  return !orv::test::TheStandin()
              .WaitFor([&](const Json::Value& r) {
                return r["event"].asString() == "client_frame" && r["conn"].asInt() == conn && r["opcode"].asInt() == 1;
              })
              .isNull();
}

// Waits until the client has ended the connection `conn`.
bool WaitConnectionEnded(Server server, int conn, std::chrono::milliseconds limit) {
  if (server != Server::kFragments) return orv::test::WaitClosed(conn, limit);
  return !orv::test::TheStandin()
              .WaitFor([&](const Json::Value& r) { return r["event"].asString() == "raw_eof" && r["conn"].asInt() == conn; },
                       limit)
              .isNull();
}

// How long `call` took, in milliseconds.
template <typename Call>
long long Timed(Call call) {
  const auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

class StalledStartTest : public ::testing::TestWithParam<Row> {};

TEST_P(StalledStartTest, EndWithCancelAndReleaseEndTheStartAtOnce) {
  LogCapture logs(true);
  const Row& row = GetParam();
  ASSERT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; }));
  const int descriptors = orv::test::CountOpenDescriptors();
  const std::string path = PathFor(row.server);
  Recorder rec;
  {
    KivAsr asr;
    // The product's waits (start 8 s); the receive time-out stays the SDK's own.
    asr.Init(ReportingListener(&rec), orv::test::MakeConfig(UrlOf(row.server, path)));
    const int threads = orv::test::CountThreads();
    const int open = orv::test::CountOpenDescriptors();
    auto start = std::async(std::launch::async, [&] { asr.Start("", nullptr); });
    const int conn = row.server == Server::kFragments ? RawConnOf(path) : orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitStartCommand(row.server, conn));
    if (row.ender == Ender::kCancel) {
      EXPECT_LT(Timed([&] { asr.End(true, nullptr); }), kPrompt.count());
      EXPECT_EQ(start.wait_for(kPrompt), std::future_status::ready);
      // The request is gone: its connection, its descriptor and its receive
      // thread; the wrapper's own thread stays for the next request.
      EXPECT_TRUE(WaitConnectionEnded(row.server, conn, kPrompt));
      EXPECT_TRUE(orv::test::WaitUntil([&] { return orv::test::CountOpenDescriptors() <= open; }, kPrompt))
          << orv::test::CountOpenDescriptors() << " descriptors open, " << open << " before the start";
      EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads, 1000)) << orv::test::CountThreads() << " threads";
      EXPECT_LT(Timed([&] { asr.Release(); }), kPrompt.count());
    } else {
      EXPECT_LT(Timed([&] { asr.Release(); }), kPrompt.count());
      EXPECT_EQ(start.wait_for(kPrompt), std::future_status::ready);
      EXPECT_TRUE(WaitConnectionEnded(row.server, conn, kPrompt));
    }
  }
  EXPECT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; }, kPrompt));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return orv::test::CountOpenDescriptors() == descriptors; }, kPrompt))
      << orv::test::CountOpenDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(logs.Contains("start cancelled while waiting for the first event"));
  EXPECT_FALSE(logs.Contains("wait end with cancel[1] timeout"));
  EXPECT_FALSE(logs.Contains("kiv worker did not exit in time"));
  // Called off: no failure, no close, no start is reported for it.
  EXPECT_TRUE(rec.Items().empty()) << rec.Items().front();
  EXPECT_TRUE(logs.NeverMentions(orv::test::kToken));
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledStartTest,
                         ::testing::Values(Row{"SilentWsCancel", Server::kSilentWs, Ender::kCancel},
                                           Row{"SilentWsRelease", Server::kSilentWs, Ender::kRelease},
                                           Row{"SilentWssCancel", Server::kSilentWss, Ender::kCancel},
                                           Row{"SilentWssRelease", Server::kSilentWss, Ender::kRelease},
                                           Row{"FragmentsCancel", Server::kFragments, Ender::kCancel},
                                           Row{"FragmentsRelease", Server::kFragments, Ender::kRelease}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The assistant's start waits for the service on the caller's thread: a
// cancel and a release of the listener from another thread end it at once
// (nothing reported); an expiry ends it as its own time-out would (its
// failure reported once).
enum class VaEnd { kCancel, kResetListener, kExpire };

class StalledAssistantTest : public ::testing::TestWithParam<VaEnd> {};

TEST_P(StalledAssistantTest, EndsTheStartAtOnce) {
  LogCapture logs(true);
  const VaEnd end = GetParam();
  const int descriptors = orv::test::CountOpenDescriptors();
  const std::string path = orv::test::UniquePath("silent");
  orv::test::VaRecorder listener;
  {
    KivVA va;
    va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
    auto start = std::async(std::launch::async, [&] {
      VAParam param;
      param.start_tasks = 2;
      return va.Start(param);
    });
    const int conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(orv::test::WaitCommand(conn, "StartTask"));
    EXPECT_LT(Timed([&] {
                switch (end) {
                  case VaEnd::kCancel: va.Cancel(); break;
                  case VaEnd::kResetListener: va.ResetListener(); break;
                  case VaEnd::kExpire: EXPECT_TRUE(va.ExpireStart()); break;
                }
              }),
              kPrompt.count());
    ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(start.get());
    EXPECT_TRUE(orv::test::WaitClosed(conn, kPrompt));
    EXPECT_FALSE(va.ExpireStart());  // no start waits any more
  }
  if (end == VaEnd::kExpire) {
    EXPECT_TRUE(listener.rec.WaitFor("failed", 1, kPrompt));
    EXPECT_EQ(listener.rec.Count("failed"), 1u);
    EXPECT_TRUE(logs.Contains("the wait for the first event given up, shutting the connection down"));
  } else {
    EXPECT_TRUE(listener.rec.Items().empty()) << listener.rec.Items().front();
    EXPECT_TRUE(logs.Contains("start cancelled while waiting for the first event"));
  }
  EXPECT_TRUE(orv::test::WaitUntil([&] { return orv::test::CountOpenDescriptors() == descriptors; }, kPrompt))
      << orv::test::CountOpenDescriptors() << " descriptors open, " << descriptors << " before";
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledAssistantTest,
                         ::testing::Values(VaEnd::kCancel, VaEnd::kResetListener, VaEnd::kExpire),
                         [](const ::testing::TestParamInfo<VaEnd>& info) {
                           return info.param == VaEnd::kCancel ? "Cancel"
                                  : info.param == VaEnd::kResetListener ? "ResetListener" : "Expire";
                         });

// Nobody calls the start off: its own wait for the first event (8 s, as the
// start wait; shortened here to 1 s, with the SDK's receive time-out of
// 12 s) ends it, and the failure is reported once.
constexpr char kNullRequestLine[] = "send voice with null sdk request";

TEST(StalledStartTimeTest, TheWaitForTheFirstEventEndsAtTheStartWait) {
  LogCapture logs(true);
  for (const Server server : {Server::kSilentWs, Server::kFragments}) {
    SCOPED_TRACE(server == Server::kSilentWs ? "silent" : "fragments");
    const std::string path = PathFor(server);
    Recorder rec;
    KivAsr asr;
    KivWrapperWaits waits;
    waits.session.firstEvent = 1000ms;
    asr.SetWaits(waits);
    asr.Init(ReportingListener(&rec), orv::test::MakeConfig(UrlOf(server, path)));
    const auto took = Timed([&] { asr.Start("", nullptr); });
    EXPECT_TRUE(rec.WaitFor("failed:", 1, 2000ms)) << (rec.Items().empty() ? "" : rec.Items().front());
    EXPECT_LT(took, 2500);
    EXPECT_EQ(rec.Count("failed:"), 1u);
    EXPECT_EQ(rec.Count("started"), 0u);
    // The voice queued after the failed start is dropped with one line.
    const size_t dropped = logs.Count(kNullRequestLine);
    const uint8_t frame[640] = {};
    for (int i = 0; i < 20; ++i) asr.SendAudio(frame, sizeof(frame));
    asr.Release();
    EXPECT_EQ(logs.Count(kNullRequestLine), dropped + 1);
  }
  EXPECT_TRUE(logs.Contains("no first event after 1000 ms, shutting the connection down"));
}

// The assistant's stop after the dialog's result, against a service that
// freezes right then and holds back its answer to StopTask (the stand-in's
// "holdstop", longer than any row; the SDK's own 12 s receive time-out). The
// stop waits for the answer only so long (shortened here to 1 s); EndStop
// (also one made before the stop), a cancel or a new start ends that wait at
// once. Either way the connection is shut down, the stop returns, and
// nothing more of the request is delivered.
enum class StopEnd { kNobody, kEndStop, kEndStopFirst, kCancel, kStart };

const char* StopEndName(StopEnd end) {
  switch (end) {
    case StopEnd::kNobody: return "Nobody";
    case StopEnd::kEndStop: return "EndStop";
    case StopEnd::kEndStopFirst: return "EndStopFirst";
    case StopEnd::kCancel: return "Cancel";
    case StopEnd::kStart: return "Start";
  }
  return "";
}

constexpr auto kStopAnswer = 1000ms;

class HeldStopTest : public ::testing::TestWithParam<StopEnd> {};

TEST_P(HeldStopTest, TheStopEndsWithinItsWait) {
  LogCapture logs(true);
  const StopEnd end = GetParam();
  const int descriptors = orv::test::CountOpenDescriptors();
  const std::string path = orv::test::UniquePath("holdstop=5000");
  orv::test::VaRecorder listener;
  {
    KivVA va;
    KivWrapperWaits waits;
    waits.session.stopAnswer = kStopAnswer;
    va.SetWaits(waits);
    va.Init(orv::test::MakeConfig(orv::test::WsUrl(path)), &listener);
    VAParam param;
    param.start_tasks = 64;  // asr|dialog
    ASSERT_TRUE(va.Start(param));
    const int conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    VAParam end_of_voice;
    end_of_voice.stop_tasks = 2;  // asr
    ASSERT_TRUE(va.Control(end_of_voice));
    ASSERT_TRUE(listener.rec.WaitFor("dialog"));
    const std::vector<std::string> delivered = listener.rec.Items();
    if (end == StopEnd::kEndStopFirst) {
      EXPECT_TRUE(va.EndStop());
    }
    const auto stop_at = std::chrono::steady_clock::now();
    auto stop = std::async(std::launch::async, [&] { return va.Stop(VAParam()); });
    ASSERT_TRUE(orv::test::WaitCommand(conn, "StopTask"));
    std::future<bool> start;
    const long long took = Timed([&] {
      switch (end) {
        case StopEnd::kNobody:
        case StopEnd::kEndStopFirst: break;
        case StopEnd::kEndStop: EXPECT_TRUE(va.EndStop()); break;
        case StopEnd::kCancel: va.Cancel(); break;
        case StopEnd::kStart: start = std::async(std::launch::async, [&] { return va.Start(param); }); break;
      }
    });
    EXPECT_LT(took, kPrompt.count());
    ASSERT_EQ(stop.wait_for(end == StopEnd::kNobody ? kStopAnswer + kPrompt : kPrompt), std::future_status::ready)
        << "the stop still waits";
    EXPECT_TRUE(stop.get());
    if (end == StopEnd::kNobody) {
      EXPECT_GE(orv::test::MsSince(stop_at), kStopAnswer.count());
    }
    EXPECT_TRUE(orv::test::WaitClosed(conn, kPrompt));
    if (start.valid()) {
      // The new start waits for the frozen service; a cancel ends it.
      ASSERT_EQ(start.wait_for(0ms), std::future_status::timeout);
      EXPECT_LT(Timed([&] { va.Cancel(); }), kPrompt.count());
      ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready);
      EXPECT_FALSE(start.get());
    }
    EXPECT_EQ(listener.rec.Items(), delivered) << "the stopped request delivered more";
    EXPECT_FALSE(va.EndStop());  // no request held
  }
  EXPECT_TRUE(logs.Contains(end == StopEnd::kNobody
                                ? "no answer to the stop after 1000 ms, shutting the connection down"
                                : "the answer to the stop not waited for, shutting the connection down"));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return orv::test::CountOpenDescriptors() == descriptors; }, kPrompt))
      << orv::test::CountOpenDescriptors() << " descriptors open, " << descriptors << " before";
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldStopTest,
                         ::testing::Values(StopEnd::kNobody, StopEnd::kEndStop, StopEnd::kEndStopFirst,
                                           StopEnd::kCancel, StopEnd::kStart),
                         [](const ::testing::TestParamInfo<StopEnd>& info) { return StopEndName(info.param); });


// Voice queued behind a start that the service leaves waiting: the cancel
// removes it, each frame freed with its line, before it lets the start give
// up. The seam holds the cancel from the moment it has let the start go
// until the looper thread has run everything queued: voice still queued by
// then would reach the thread (and find no request), every run.
std::atomic<int> g_starts_let_go{0};

void RunTheQueueOut(KivLooperWrapper& wrapper) {
  g_starts_let_go.fetch_add(1);
  EXPECT_TRUE(wrapper.AwaitQueued(5000)) << "the looper thread did not run its queue out";
}

struct VoiceRow {
  const char* name;
  const char* start_command;
  std::function<std::unique_ptr<KivVoiceService>(const std::string& url, Recorder* rec)> make;
};

TEST(StalledStartVoiceTest, ACancelRemovesTheQueuedVoiceBeforeTheStartGivesUp) {
  const VoiceRow rows[] = {
      {"recognition", "StartRecognition",
       [](const std::string& url, Recorder* rec) {
         auto asr = std::make_unique<KivAsr>();
         asr->Init(ReportingListener(rec), orv::test::MakeConfig(url));
         return std::unique_ptr<KivVoiceService>(std::move(asr));
       }},
      {"transcription", "StartTranscription",
       [](const std::string& url, Recorder* rec) {
         auto st = std::make_unique<KivSt>();
         st->Init(orv::test::StListener(rec), orv::test::MakeConfig(url));
         return std::unique_ptr<KivVoiceService>(std::move(st));
       }},
  };
  constexpr int kFrames = 5;
  for (const VoiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs(true);
    const std::string path = orv::test::UniquePath("silent");
    Recorder rec;
    std::unique_ptr<KivVoiceService> service = row.make(orv::test::WsUrl(path), &rec);
    auto start = std::async(std::launch::async, [&] { service->Start("", nullptr); });
    const int conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(orv::test::WaitCommand(conn, row.start_command));
    const uint8_t frame[640] = {};
    for (int i = 0; i < kFrames; ++i) service->SendAudio(frame, sizeof(frame));
    g_starts_let_go.store(0);
    SetKivSetupAbortHook(&RunTheQueueOut);
    service->End(true, nullptr);
    SetKivSetupAbortHook(nullptr);
    EXPECT_EQ(start.wait_for(kPrompt), std::future_status::ready);
    service->Release();
    EXPECT_EQ(g_starts_let_go.load(), 1) << "the cancel found no start setting up its connection";
    EXPECT_EQ(logs.Count("release push voice"), static_cast<size_t>(kFrames));
    EXPECT_EQ(logs.Count(kNullRequestLine), 0u);
    EXPECT_EQ(orv::test::ReceivedOn(conn).audio_messages, 0);
    EXPECT_TRUE(rec.Items().empty()) << rec.Items().front();
  }
}

}  // namespace
