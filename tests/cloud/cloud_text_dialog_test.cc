// Text dialogs (KivDAManager) against the local stand-in of the cloud: the
// outcomes a query can have, as the speech engine's listener sees them (it
// finishes the query the way the engine does), the warning of a direct address
// that failed before the query goes on by host name, the admission of one query at
// a time, cancel and invalidation, every query parameter at the server,
// a release while a query runs, and a query the service leaves without its
// answer (ended by its answer wait, a cancel or a release).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "cloud/kiv_da.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wrapper_support.h"

namespace {

using namespace std::chrono_literals;
using orv::test::LogCapture;
using orv::test::Recorder;

const auto* const g_env = orv::test::RegisterWrapperStandin();

// The engine's side: records the outcome and finishes the query first.
struct Engine {
  KivDAManager* manager = nullptr;
  Recorder rec;
};

KivDAListener EngineListener(Engine* engine) {
  KivDAListener l;
  l.on_dialog_result = [](const std::string& t, void* u) {
    auto* e = static_cast<Engine*>(u);
    e->manager->Finish();
    e->rec.Add("result:" + t);
  };
  l.on_operation_failed = [](int32_t code, const std::string& t, void* u) {
    auto* e = static_cast<Engine*>(u);
    e->manager->Finish();
    e->rec.Add("failed:" + std::to_string(code) + ":" + t);
  };
  l.on_operation_warning = [](int32_t code, const std::string& t, void* u) {
    static_cast<Engine*>(u)->rec.Add("warning:" + std::to_string(code) + ":" + t);
  };
  l.user_data = engine;
  return l;
}

// An engine and its manager, initialised against the stand-in with
// `options` (its destructor releases the manager first).
struct Dialogs {
  explicit Dialogs(const std::string& options, const std::map<std::string, std::string>& keys = {})
      : path(orv::test::UniquePath(options)) {
    engine.manager = &manager;
    manager.SetWaits(orv::test::ShortWaits());
    manager.Init(EngineListener(&engine), orv::test::MakeConfig(orv::test::WsUrl(path), keys));
  }
  const std::string path;
  Engine engine;
  KivDAManager manager;
};

bool Start(KivDAManager& manager, const std::vector<std::string>& params = {}) {
  orv::Context context;
  return manager.StartRequest("what time is it", "ctx-1", "dialog-1", params, context, "task-1");
}

struct OutcomeCase {
  const char* name;
  const char* options;
  const char* expected;  // prefix of the one recorded outcome
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, QueryEndsWithItsOutcome) {
  const OutcomeCase& c = GetParam();
  LogCapture capture;
  Dialogs d(c.options);
  Engine& engine = d.engine;
  KivDAManager& manager = d.manager;
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(engine.rec.WaitFor(c.expected));
  EXPECT_EQ(engine.rec.Items().size(), 1u);
  // Finished: the next query is admitted.
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !manager.HasRequest(); }));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(OutcomeCase{"result", "", "result:"},
                      OutcomeCase{"failed_first", "fail=40000001", "failed:240061:"},
                      OutcomeCase{"failed_after_start", "failstop=10000017", "failed:240067:"},
                      OutcomeCase{"unlisted_after_start", "failstop=40000001", "failed:40000001:"},
                      OutcomeCase{"unknown_event", "unknownafter", "failed:10000022:"},
                      OutcomeCase{"server_close", "close=4000,bye", "failed:240069:"}),
    [](const auto& info) { return std::string(info.param.name); });

// A direct address that cannot be reached: the query warns (240071, not
// finished) and goes on by host name to its outcome.
class DirectAddressWarningTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(DirectAddressWarningTest, WarningComesFirstThenTheQueryEndsByHostName) {
  const OutcomeCase& c = GetParam();
  LogCapture capture;
  Dialogs d(c.options, {{"enable_direct_host", "true"}, {"host", "300.1.1.1"}});
  ASSERT_TRUE(Start(d.manager));
  ASSERT_TRUE(d.engine.rec.WaitFor(c.expected));
  const auto items = d.engine.rec.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "warning:240071:httpdns[300.1.1.1] failed");
  EXPECT_EQ(items[1].rfind(c.expected, 0), 0u) << items[1];
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !d.manager.HasRequest(); }));
  // The one connection is the retry by host name.
  const int conn = orv::test::ConnOf(d.path);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(orv::test::ReceivedOn(conn).Command("ExecuteDialog").isObject());
  EXPECT_TRUE(capture.Contains("httpdns failed"));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DirectAddressWarningTest,
                         ::testing::Values(OutcomeCase{"result", "", "result:"},
                                           OutcomeCase{"failed", "fail=40000001", "failed:240061:"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextDialogTest, DialogResultCarriesTheWholeMessage) {
  Dialogs d("");
  Engine& engine = d.engine;
  KivDAManager& manager = d.manager;
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(engine.rec.WaitFor("result:"));
  Json::Value message;
  ASSERT_TRUE(orv::ParseJson(engine.rec.Find("result:"), orv::JsonParseMode::kStrict, &message));
  EXPECT_EQ(message["header"]["name"].asString(), "DialogResultGenerated");
  EXPECT_EQ(message["payload"]["query"].asString(), "what time is it");
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(engine.rec.WaitFor("result:", 2));
}

TEST(TextDialogTest, OneQueryAtATime) {
  LogCapture capture;
  Dialogs d("delaystart=300");
  Engine& engine = d.engine;
  KivDAManager& manager = d.manager;
  ASSERT_TRUE(Start(manager));
  EXPECT_FALSE(Start(manager));
  EXPECT_TRUE(capture.Contains("already has a request reject"));
  // The running query is left alone.
  ASSERT_TRUE(engine.rec.WaitFor("result:"));
}

TEST(TextDialogTest, CancelledQueryEndsSilently) {
  LogCapture capture;
  Dialogs d("delaystart=300");
  Engine& engine = d.engine;
  KivDAManager& manager = d.manager;
  ASSERT_TRUE(Start(manager));
  EXPECT_TRUE(manager.Cancel());
  ASSERT_TRUE(capture.WaitFor("valid is false or listener is released", 10s));
  EXPECT_TRUE(engine.rec.Items().empty());
  EXPECT_FALSE(manager.Cancel());
  EXPECT_TRUE(capture.Contains("cancel empty da request"));
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(engine.rec.WaitFor("result:"));
}

TEST(TextDialogTest, QueryEndingWithoutACallbackClearsItself) {
  LogCapture capture;
  Dialogs d("delaystart=300");
  Engine& engine = d.engine;
  KivDAManager& manager = d.manager;
  ASSERT_TRUE(Start(manager));
  // Invalidated while it runs: no callback, so no Finish from the engine.
  EXPECT_TRUE(manager.MarkListenerInvalid());
  manager.Init(EngineListener(&engine), orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(""))));
  ASSERT_TRUE(capture.WaitFor("finish da", 10s));
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !manager.HasRequest(); }));
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(engine.rec.WaitFor("result:"));
}

TEST(TextDialogTest, MarkListenerInvalidWithoutAQuery) {
  LogCapture capture;
  KivDAManager manager;
  EXPECT_FALSE(manager.MarkListenerInvalid());
  EXPECT_TRUE(capture.Contains("cancel empty da request"));
}

TEST(TextDialogTest, MarkListenerInvalidWaitsForARunningListenerCall) {
  Engine engine;
  KivDAManager manager;
  engine.manager = &manager;
  orv::test::Latch inside;
  orv::test::Latch release;
  std::atomic<bool> returned{false};
  struct Slow {
    orv::test::Latch* inside;
    orv::test::Latch* release;
    KivDAManager* manager;
  } slow{&inside, &release, &manager};
  KivDAListener l;
  l.on_dialog_result = [](const std::string&, void* u) {
    auto* s = static_cast<Slow*>(u);
    s->manager->Finish();
    s->inside->Set();
    s->release->Wait(5s);
  };
  l.user_data = &slow;
  manager.Init(l, orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(""))));
  ASSERT_TRUE(Start(manager));
  ASSERT_TRUE(inside.Wait());
  std::thread invalidate([&] {
    manager.MarkListenerInvalid();
    returned.store(true);
  });
  // Still inside the call: the invalidation waits for it.
  EXPECT_FALSE(orv::test::WaitUntil([&] { return returned.load(); }, 200ms));
  release.Set();
  invalidate.join();
  EXPECT_TRUE(returned.load());
}

TEST(TextDialogTest, EveryQueryParameterReachesTheServer) {
  for (const auto& params : std::vector<std::vector<std::string>>{
           {"{\"name\":\"action_type\",\"value\":\"query\"}"},
           {"{\"name\":\"action_type\",\"value\":\"query\"}", "{\"name\":\"extend_info\",\"value\":\"x\"}"}}) {
    Dialogs d("");
    ASSERT_TRUE(Start(d.manager, params));
    ASSERT_TRUE(d.engine.rec.WaitFor("result:"));
    const auto got = orv::test::ReceivedOn(orv::test::ConnOf(d.path));
    const Json::Value command = got.Command("ExecuteDialog");
    ASSERT_TRUE(command.isObject());
    const Json::Value& sent = command["payload"]["query_params"];
    if (params.size() == 1) {
      EXPECT_EQ(sent["name"].asString(), "action_type");
    } else {
      ASSERT_TRUE(sent.isArray());
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0]["name"].asString(), "action_type");
      EXPECT_EQ(sent[1]["name"].asString(), "extend_info");
    }
    EXPECT_EQ(command["payload"]["query"].asString(), "what time is it");
    EXPECT_EQ(command["payload"]["session_id"].asString(), "dialog-1");
    EXPECT_EQ(command["payload"]["query_context"].asString(), "ctx-1");
  }
}

TEST(TextDialogTest, DirectHostSwitchOffStillSendsTheHost) {
  LogCapture capture;
  Dialogs d("", {{"enable_direct_host", "false"}, {"host", "127.0.0.1"}});
  ASSERT_TRUE(Start(d.manager));
  ASSERT_TRUE(d.engine.rec.WaitFor("result:"));
  EXPECT_TRUE(capture.Contains("set direct ip to 127.0.0.1"));
}

TEST(TextDialogTest, ReleaseDuringAQueryCallsNothingAndWaitsForItsThread) {
  Engine engine;
  const int before = orv::test::CountThreads();
  {
    KivDAManager manager;
    engine.manager = &manager;
    manager.Init(EngineListener(&engine),
                 orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath("delaystart=300"))));
    ASSERT_TRUE(Start(manager));
  }
  EXPECT_TRUE(engine.rec.Items().empty());
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));
}

// A service that answers the query's start and then leaves it: without an
// answer (hold), or with empty fragments of a message that never ends
// (trickle). Left alone the query fails with 240061 after its answer wait;
// a cancel or the manager's release ends it at once. Either way the
// connection is closed at the server and the query's thread has ended.
struct LeftCase {
  const char* name;
  const char* options;
  const char* end;  // "nobody", "cancel" or "release"
};

class LeftQueryTest : public ::testing::TestWithParam<LeftCase> {};

TEST_P(LeftQueryTest, EndsWithinItsAnswerWaitOrAtOnce) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kAnswer = 1500ms;
  constexpr auto kPrompt = 1000ms;
  const LeftCase& c = GetParam();
  LogCapture capture;
  KivWrapperWaits waits = orv::test::ShortWaits();
  waits.session.answer = kAnswer;
  Engine engine;
  const std::string path = orv::test::UniquePath(c.options);
  auto manager = std::make_unique<KivDAManager>();
  engine.manager = manager.get();
  manager->SetWaits(waits);
  manager->Init(EngineListener(&engine), orv::test::MakeConfig(orv::test::WsUrl(path)));
  const auto begin = Clock::now();
  ASSERT_TRUE(Start(*manager));
  const int conn = orv::test::ConnOf(path);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(capture.WaitFor("wait da wsa finish", 5s));
  const std::string end = c.end;
  const auto acted = Clock::now();
  if (end == "nobody") {
    ASSERT_TRUE(engine.rec.WaitFor("failed:", 1, kAnswer + 5s));
    EXPECT_GE(Clock::now() - begin, kAnswer - 100ms);
    EXPECT_EQ(engine.rec.Count("failed:240061:"), 1u) << engine.rec.Items().front();
    EXPECT_TRUE(capture.Contains("no answer after 1500 ms"));
  } else if (end == "cancel") {
    EXPECT_TRUE(manager->Cancel());
  } else {
    manager.reset();
    EXPECT_LT(Clock::now() - acted, kPrompt);
    EXPECT_FALSE(capture.Contains("a text query still runs"));
  }
  EXPECT_TRUE(orv::test::WaitClosed(conn, kPrompt));
  EXPECT_TRUE(capture.WaitFor("finish da", kPrompt));
  if (end != "nobody") {
    EXPECT_LT(Clock::now() - acted, kAnswer) << "ended by the answer wait, not at once";
    EXPECT_TRUE(engine.rec.Items().empty());
  }
  EXPECT_EQ(engine.rec.Items().size(), end == "nobody" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Services, LeftQueryTest,
                         ::testing::Values(LeftCase{"HoldNobody", "dahold", "nobody"},
                                           LeftCase{"HoldCancel", "dahold", "cancel"},
                                           LeftCase{"HoldRelease", "dahold", "release"},
                                           LeftCase{"TrickleNobody", "datrickle=100", "nobody"},
                                           LeftCase{"TrickleCancel", "datrickle=100", "cancel"},
                                           LeftCase{"TrickleRelease", "datrickle=100", "release"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
