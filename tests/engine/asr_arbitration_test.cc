#include "engine/asr_arbitration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"
#include "support/test_paths.h"

namespace {

using orv::AsrArbitration;
using orv::test::LogCapture;

struct Result {
  bool dialog;
  std::string text;
  bool partial;
  bool local;
  std::thread::id thread;
};

// Records every result. Each call also reads the arbitration, which would
// deadlock if the arbitration called its listener with its own lock held.
class RecordingListener : public orv::AsrArbitrationListener {
 public:
  explicit RecordingListener(AsrArbitration* arbitration) : arbitration_(arbitration) {}

  void OnArbitrationAsrResult(std::string& result, bool partial, bool local) override {
    Add({false, result, partial, local, std::this_thread::get_id()});
  }
  void OnArbitrationDialogResult(std::string& result, bool local) override {
    Add({true, result, false, local, std::this_thread::get_id()});
  }

  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
  }
  std::vector<Result> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  void Add(Result result) {
    (void)arbitration_->GetMode();
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }

  AsrArbitration* arbitration_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
};

std::string LocalResult(const std::string& text, double confidence, const std::string& source) {
  return "{\"results\":[{\"source\":\"" + source + "\",\"grammar_name\":\"g\",\"grammar_type\":\"t\",\"nbest\":[{\"text\":\"" +
         text + "\",\"confidence\":" + std::to_string(confidence) + ",\"raw_confidence\":1.5}]}]}";
}

std::string Wrapped(const std::string& text, const std::string& task_id, bool partial) {
  return std::string("{\"header\":{\"message_id\":\"\",\"name\":\"") +
         (partial ? "RecognitionResultChanged" : "RecognitionCompleted") +
         "\",\"namespace\":\"VirtualAssistant\",\"status\":20000000,\"status_text\":\"Gateway:SUCCESS:Success.\","
         "\"task_id\":\"" +
         task_id + "\"},\"payload\":{\"result\":\"" + text + "\"}}\n";
}

// The task id a wrapped result carries.
std::string TaskIdOf(const std::string& wrapped) {
  const std::string key = "\"task_id\":\"";
  const size_t start = wrapped.find(key);
  if (start == std::string::npos) return "";
  const size_t end = wrapped.find('"', start + key.size());
  return wrapped.substr(start + key.size(), end - start - key.size());
}

const char kRemote[] =
    "{\"header\":{\"name\":\"RecognitionCompleted\",\"task_id\":\"t9\",\"message_id\":\"m9\"},"
    "\"payload\":{\"result\":\"cloud text\"}}";

class ArbitrationTest : public ::testing::Test {
 protected:
  // Fast waits: 5 ms polls, 20 of them.
  AsrArbitration::Options FastOptions() {
    AsrArbitration::Options options;
    options.poll_ms = 5;
    options.poll_limit = 20;
    options.make_id = [this] { return "id" + std::to_string(++next_id_); };
    return options;
  }

  void Begin(int mode, bool ready) {
    arbitration_.SetMode(mode);
    arbitration_.setListener(&listener_);
    arbitration_.NewSession();
    if (ready) arbitration_.SetSessionReady(true);
  }

  LogCapture capture_;
  std::atomic<int> next_id_{0};
  AsrArbitration arbitration_{FastOptions()};
  RecordingListener listener_{&arbitration_};
};

TEST_F(ArbitrationTest, ResultsPassStraightThroughOutsideArbitratedSessions) {
  struct Case {
    int mode;
    bool ready;
  };
  // Modes without local/cloud mixing, and the mixed modes while the cloud
  // request is not running.
  const Case cases[] = {{1, true}, {2, true}, {4, true}, {5, true}, {0, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.ready ? " ready" : " not ready"));
    RecordingListener listener(&arbitration_);
    arbitration_.setListener(&listener);
    arbitration_.SetMode(c.mode);
    arbitration_.NewSession();
    arbitration_.SetSessionReady(c.ready);
    arbitration_.CacheAsrResult(LocalResult("ni hao", 40, "jsgf"), true, true);
    arbitration_.CacheAsrResult(LocalResult("ni hao ma", 40, "jsgf"), false, true);
    arbitration_.CacheAsrResult(kRemote, true, false);
    arbitration_.CacheAsrResult(kRemote, false, false);
    arbitration_.CacheDialogResult("{\"d\":1}", false);
    const auto results = listener.Results();
    ASSERT_EQ(results.size(), 5u);
    for (const Result& r : results) EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_TRUE(results[0].local && results[0].partial);
    EXPECT_NE(results[0].text.find("\"name\":\"RecognitionResultChanged\""), std::string::npos);
    EXPECT_NE(results[0].text.find("\"payload\":{\"result\":\"ni hao\"}"), std::string::npos);
    EXPECT_TRUE(results[1].local && !results[1].partial);
    EXPECT_NE(results[1].text.find("\"payload\":{\"result\":\"ni hao ma\"}"), std::string::npos);
    EXPECT_EQ(results[2].text, kRemote);
    EXPECT_TRUE(!results[2].local && results[2].partial);
    EXPECT_EQ(results[3].text, kRemote);
    EXPECT_TRUE(!results[3].local && !results[3].partial);
    EXPECT_TRUE(results[4].dialog && !results[4].local);
    EXPECT_EQ(results[4].text, "{\"d\":1}");
  }
}

TEST_F(ArbitrationTest, WrappedLocalResultsAreByteExact) {
  Begin(1, true);  // the session drew "id1" as session id and "id2" as task id
  arbitration_.CacheAsrResult(LocalResult("say \\\"hi\\\"", 40, "jsgf"), false, true);
  arbitration_.CacheAsrResult(LocalResult("p", 40, "jsgf"), true, true);
  const auto results = listener_.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, Wrapped("say \\\"hi\\\"", "id2", false));
  EXPECT_EQ(results[1].text, Wrapped("p", "id2", true));

  struct DialogCase {
    const char* local_text;
    const char* payload;
  };
  const DialogCase dialog_cases[] = {
      {"{\"results\":[{\"b\":2,\"a\":[1,\"x\"]},{\"c\":3}]}", "{\"a\":[1,\"x\"],\"b\":2}"},
      {"", "{}"},
      {"not json", "{}"},
      {"{\"other\":1}", "{}"},
      {"{\"results\":[]}", "{}"},
  };
  for (const DialogCase& c : dialog_cases) {
    EXPECT_EQ(AsrArbitration::WrapLocalDialogResult(c.local_text),
              std::string("{\"header\":{\"message_id\":\"\",\"name\":\"DialogResultGenerated\",\"namespace\":"
                          "\"VirtualAssistant\",\"status\":20000000,\"status_text\":\"Gateway:SUCCESS:Success.\","
                          "\"task_id\":\"\"},\"payload\":") +
                  c.payload + "}\n")
        << c.local_text;
  }
}

TEST_F(ArbitrationTest, ResultBeforeAnySessionDrawsATaskId) {
  AsrArbitration fresh(FastOptions());
  RecordingListener listener(&fresh);
  fresh.setListener(&listener);
  fresh.SetMode(4);
  fresh.CacheAsrResult("{}", false, true);
  ASSERT_EQ(listener.Results().size(), 1u);
  EXPECT_TRUE(capture_.Contains("generate local asr task id: id"));
  EXPECT_NE(listener.Results()[0].text.find("\"payload\":{\"result\":\"\"}"), std::string::npos);
}

TEST_F(ArbitrationTest, BestHypothesisIsTheHighestRawConfidence) {
  Begin(1, true);
  struct Case {
    const char* text;
    const char* best;
  };
  const Case cases[] = {
      // Two elements; the highest raw confidence wins across them.
      {"{\"results\":[{\"source\":\"a\",\"nbest\":[{\"text\":\"one\",\"confidence\":1,\"raw_confidence\":2}]},"
       "{\"source\":\"b\",\"nbest\":[{\"text\":\"two\",\"confidence\":1,\"raw_confidence\":3},"
       "{\"text\":\"three\",\"confidence\":1,\"raw_confidence\":2.5}]}]}",
       "two"},
      // Equal raw confidences keep the first one read.
      {"{\"results\":[{\"nbest\":[{\"text\":\"first\",\"raw_confidence\":1},{\"text\":\"second\",\"raw_confidence\":1}]}]}",
       "first"},
      // A raw confidence that is not a number never wins.
      {"{\"results\":[{\"nbest\":[{\"text\":\"bad\",\"raw_confidence\":\"9\"},{\"text\":\"good\",\"raw_confidence\":-5}]}]}",
       "good"},
      // No hypotheses at all: the session's best stays.
      {"{\"results\":[{\"nbest\":[]}]}", "good"},
      {"{\"other\":true}", "good"},
      {"garbage", "good"},
      {"[1,2]", "good"},
      {"{\"results\":[7,{\"nbest\":[3,{\"text\":5,\"raw_confidence\":0}]}]}", ""},
  };
  for (const Case& c : cases) {
    arbitration_.CacheAsrResult(c.text, true, true);
    const auto results = listener_.Results();
    ASSERT_FALSE(results.empty());
    EXPECT_NE(results.back().text.find(std::string("\"payload\":{\"result\":\"") + c.best + "\"}"), std::string::npos)
        << c.text << " gave " << results.back().text;
  }
  EXPECT_TRUE(capture_.Contains("wrong json format in asr result"));
  EXPECT_TRUE(capture_.Contains("empty json content in asr result"));
}

// The decision table of one turn in the mixed modes with a running cloud
// request: exactly one final result comes out, from the expected side and
// thread.
TEST_F(ArbitrationTest, FinalDecisionTable) {
  enum Order { kRemoteFirst, kLocalFirst, kLocalOnly, kRemoteOnly, kLocalThenCloudFails };
  enum Thread { kCaller, kWaiter };
  struct Case {
    int mode;
    Order order;
    double confidence;
    const char* source;
    bool local_wins;
    Thread thread;
    const char* log;
  };
  const Case cases[] = {
      {0, kRemoteFirst, 90.0, "jsgf", true, kCaller, "send local final asr result"},
      {3, kRemoteFirst, 90.0, "jsgf", true, kCaller, "send local final asr result"},
      {0, kRemoteFirst, 85.0, "jsgf", false, kCaller, "send remote final asr result"},
      {3, kRemoteFirst, 90.0, "JSGF", false, kCaller, "send remote final asr result"},
      {0, kRemoteFirst, 99.0, "abnf", false, kCaller, "send remote final asr result"},
      // The cloud's final decides on its own thread (its dialog result
      // follows there and must come after it).
      {0, kLocalFirst, 90.0, "jsgf", true, kCaller, "send local final asr result"},
      {3, kLocalFirst, 50.0, "jsgf", false, kCaller, "send remote final asr result"},
      {0, kLocalOnly, 10.0, "jsgf", true, kWaiter, "send local final asr result for no remote result arrived"},
      {3, kRemoteOnly, 0.0, "jsgf", false, kWaiter, "send remote final asr result"},
      {0, kLocalThenCloudFails, 10.0, "abnf", true, kWaiter,
       "send local final asr result for no remote result arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " order " + std::to_string(c.order) + " confidence " +
                 std::to_string(c.confidence) + " " + c.source);
    capture_.Clear();
    RecordingListener listener(&arbitration_);
    arbitration_.setListener(&listener);
    Begin(c.mode, true);
    arbitration_.setListener(&listener);
    const std::string local = LocalResult("local text", c.confidence, c.source);
    switch (c.order) {
      case kRemoteFirst:
        arbitration_.CacheAsrResult(kRemote, false, false);
        arbitration_.CacheAsrResult(local, false, true);
        break;
      case kLocalFirst:
        arbitration_.CacheAsrResult(local, false, true);
        arbitration_.CacheAsrResult(kRemote, false, false);
        break;
      case kLocalOnly:
        arbitration_.CacheAsrResult(local, false, true);
        break;
      case kRemoteOnly:
        arbitration_.CacheAsrResult(kRemote, false, false);
        break;
      case kLocalThenCloudFails:
        arbitration_.CacheAsrResult(local, false, true);
        arbitration_.SetSessionReady(false);
        break;
    }
    ASSERT_TRUE(listener.WaitForCount(1));
    // A late final of either side in the same session goes nowhere (after a
    // cloud failure finals pass straight through again).
    ASSERT_TRUE(capture_.WaitFor("finish waiting thread") || c.thread == kCaller);
    if (c.order != kLocalThenCloudFails) {
      arbitration_.CacheAsrResult(kRemote, false, false);
      arbitration_.CacheAsrResult(local, false, true);
    }
    arbitration_.Stop();
    const auto results = listener.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].partial);
    EXPECT_EQ(results[0].local, c.local_wins);
    if (c.local_wins) {
      EXPECT_EQ(results[0].text, Wrapped("local text", TaskIdOf(results[0].text), false));
    } else {
      EXPECT_EQ(results[0].text, kRemote);
    }
    EXPECT_EQ(results[0].thread == std::this_thread::get_id(), c.thread == kCaller);
    EXPECT_TRUE(capture_.Contains(c.log, "Xelt::AsrArbitration")) << c.log;
    if (c.order == kLocalOnly) {
      EXPECT_TRUE(capture_.Contains("waiting remote asr result for 100 ms"));
    }
    if (c.order == kRemoteOnly) {
      EXPECT_TRUE(capture_.Contains("waiting local asr result for 100 ms"));
    }
  }
}

TEST_F(ArbitrationTest, StopEndsAWaitWithItsDecision) {
  const int before = orv::test::CountThreads();
  AsrArbitration slow;  // default waits: 501 polls of 10 ms
  RecordingListener listener(&slow);
  slow.setListener(&listener);
  slow.SetMode(0);
  slow.NewSession();
  slow.SetSessionReady(true);
  slow.CacheAsrResult(LocalResult("mine", 20, "jsgf"), false, true);
  ASSERT_TRUE(capture_.WaitFor("create waiting thread for remote asr result"));
  slow.Stop();  // joins the waiter, which hands the local result on first
  const auto results = listener.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].local);
  EXPECT_NE(results[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(slow.GetSessionId().empty());
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(before));  // the waiter was joined
}

TEST_F(ArbitrationTest, TheCloudsDialogResultNeverOvertakesTheFinalItFollows) {
  // The cloud's final comes first and waits for the local one; the cloud's
  // dialog result arrives meanwhile and must follow the final, not lead it.
  AsrArbitration slow;  // default waits: 501 polls of 10 ms
  RecordingListener listener(&slow);
  slow.setListener(&listener);
  slow.SetMode(0);
  slow.NewSession();
  slow.SetSessionReady(true);
  slow.CacheAsrResult(kRemote, false, false);
  ASSERT_TRUE(capture_.WaitFor("create waiting thread for local asr result"));
  slow.CacheDialogResult("{\"answer\":\"a\"}", false);
  EXPECT_TRUE(listener.Results().empty());
  slow.CacheAsrResult(LocalResult("mine", 20, "jsgf"), false, true);
  ASSERT_TRUE(listener.WaitForCount(2));
  const auto results = listener.Results();
  EXPECT_FALSE(results[0].dialog);
  EXPECT_TRUE(results[1].dialog);
  EXPECT_FALSE(results[1].local);
  slow.Stop();
}

TEST_F(ArbitrationTest, CancelAndNewSessionKeepOldResultsOut) {
  AsrArbitration slow;
  RecordingListener listener(&slow);
  slow.setListener(&listener);
  slow.SetMode(3);
  slow.NewSession();
  slow.SetSessionReady(true);
  slow.CacheAsrResult(LocalResult("old", 20, "jsgf"), false, true);
  ASSERT_TRUE(capture_.WaitFor("create waiting thread for remote asr result"));
  slow.Cancel();
  slow.CacheAsrResult(kRemote, false, false);  // late cloud result of the cancelled session

  // The next session: its own waiter and its own result only.
  slow.NewSession();
  slow.SetSessionReady(true);
  slow.CacheAsrResult(LocalResult("new", 95, "jsgf"), false, true);
  slow.CacheAsrResult(kRemote, false, false);
  ASSERT_TRUE(listener.WaitForCount(1));
  slow.Stop();
  const auto results = listener.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].text.find("\"result\":\"new\""), std::string::npos);
}

TEST_F(ArbitrationTest, DestroyingDuringAWaitHandsNothingOn) {
  RecordingListener listener(&arbitration_);
  {
    AsrArbitration doomed;
    doomed.setListener(&listener);
    doomed.SetMode(0);
    doomed.NewSession();
    doomed.SetSessionReady(true);
    doomed.CacheDialogResult("{\"results\":[{\"x\":1}]}", true);
    ASSERT_TRUE(capture_.WaitFor("create waiting thread for remote dialog result"));
  }
  EXPECT_TRUE(listener.Results().empty());
}

// A listener call that does not return: Stop and the destructor wait for
// the waiter only until the join time-out, and the waiter, left to end on
// its own, touches nothing of the freed arbitration when the call returns.
TEST_F(ArbitrationTest, AWaiterHeldInTheListenerIsLeftAfterTheJoinTimeOut) {
  class Holding : public orv::AsrArbitrationListener {
   public:
    void OnArbitrationAsrResult(std::string&, bool, bool) override {
      entered.Set();
      release.Wait(std::chrono::seconds(10));
      returned.Set();
    }
    void OnArbitrationDialogResult(std::string&, bool) override {}
    orv::test::Latch entered, release, returned;
  } listener;
  {
    AsrArbitration::Options options = FastOptions();
    options.join_timeout_ms = 50;
    AsrArbitration held(options);
    held.setListener(&listener);
    held.SetMode(0);
    held.NewSession();
    held.SetSessionReady(true);
    held.CacheAsrResult(LocalResult("mine", 20, "jsgf"), false, true);  // the poll limit hands it on
    ASSERT_TRUE(listener.entered.Wait());
    const auto begin = std::chrono::steady_clock::now();
    held.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(capture_.Contains("waiting thread did not end in 50 ms, left to end on its own"));
  }
  listener.release.Set();
  EXPECT_TRUE(listener.returned.Wait());
  EXPECT_TRUE(capture_.WaitFor("finish waiting thread for remote asr result"));
}

// A waiter held inside its hand-on (before it calls the listener) past the
// join time-out of its arbitration's end, while the listener's owner lets
// the listener go: the waiter holds the listener's life, so the listener is
// still there for the call and goes, on the waiter, once it has returned.
// Rows: the listener's owner owns the arbitration too (as the engine does:
// dropping it ends the arbitration), or the arbitration ends first.
TEST_F(ArbitrationTest, AWaiterLeftInItsHandOnHoldsTheListenersLife) {
  struct Record {
    orv::test::Latch handing_on, release, called, gone;
    std::atomic<bool> gone_before_call{false};
  };
  static std::atomic<Record*> current{nullptr};
  class Owned : public orv::AsrArbitrationListener {
   public:
    Owned(Record* record, AsrArbitration::Options options) : record_(record), arbitration(options) {}
    ~Owned() override { record_->gone.Set(); }
    void OnArbitrationAsrResult(std::string& result, bool, bool) override {
      if (!result.empty()) record_->called.Set();
    }
    void OnArbitrationDialogResult(std::string&, bool) override {}

   private:
    Record* const record_;

   public:
    AsrArbitration arbitration;
  };
  struct Row {
    const char* name;
    bool arbitration_owned;  // the listener's owner owns the arbitration
  };
  const Row rows[] = {{"the owner owns the arbitration", true}, {"the arbitration ends first", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.Clear();
    Record record;
    current.store(&record);
    AsrArbitration::SetWaiterHook([](AsrArbitration::WaiterStep step) {
      Record* held = current.load();
      if (held == nullptr || step != AsrArbitration::WaiterStep::kHandingOn) return;
      held->handing_on.Set();
      held->release.Wait(std::chrono::seconds(10));
    });
    AsrArbitration::Options options = FastOptions();
    options.join_timeout_ms = 50;
    auto owner = std::make_shared<Owned>(&record, options);
    auto separate = std::make_unique<AsrArbitration>(options);
    AsrArbitration& arbitration = row.arbitration_owned ? owner->arbitration : *separate;
    arbitration.setListener(owner.get(), owner);
    arbitration.SetMode(0);
    arbitration.NewSession();
    arbitration.SetSessionReady(true);
    arbitration.CacheAsrResult(LocalResult("mine", 20, "jsgf"), false, true);  // the poll limit hands it on
    ASSERT_TRUE(record.handing_on.Wait()) << "no waiter hands a result on";
    if (!row.arbitration_owned) {
      separate.reset();
      EXPECT_TRUE(capture_.Contains("waiting thread did not end in 50 ms, left to end on its own"));
    }
    owner.reset();
    EXPECT_FALSE(record.gone.Wait(std::chrono::milliseconds(0))) << "the listener went under its waiter";
    record.release.Set();
    EXPECT_TRUE(record.called.Wait());
    EXPECT_TRUE(record.gone.Wait());
    EXPECT_TRUE(capture_.WaitFor("finish waiting thread for remote asr result"));
    AsrArbitration::SetWaiterHook(nullptr);
    current.store(nullptr);
  }
}

TEST_F(ArbitrationTest, DialogResultsInMixedModes) {
  // The cloud's dialog result goes on at once: nothing local pairs with it.
  Begin(0, true);
  arbitration_.CacheDialogResult("{\"cloud\":1}", false);
  ASSERT_EQ(listener_.Results().size(), 1u);
  EXPECT_EQ(listener_.Results()[0].text, "{\"cloud\":1}");
  EXPECT_EQ(listener_.Results()[0].thread, std::this_thread::get_id());

  // A local dialog result waits and loses to the cloud's.
  RecordingListener second(&arbitration_);
  Begin(3, true);
  arbitration_.setListener(&second);
  arbitration_.CacheDialogResult("{\"results\":[{\"local\":1}]}", true);
  arbitration_.CacheDialogResult("{\"cloud\":2}", false);
  ASSERT_TRUE(second.WaitForCount(1));
  arbitration_.Stop();
  ASSERT_EQ(second.Results().size(), 1u);
  EXPECT_EQ(second.Results()[0].text, "{\"cloud\":2}");
  EXPECT_FALSE(second.Results()[0].local);

  // Alone, it goes on wrapped after the wait.
  RecordingListener third(&arbitration_);
  Begin(0, true);
  arbitration_.setListener(&third);
  arbitration_.CacheDialogResult("{\"results\":[{\"local\":3}]}", true);
  ASSERT_TRUE(third.WaitForCount(1));
  arbitration_.Stop();
  ASSERT_EQ(third.Results().size(), 1u);
  EXPECT_TRUE(third.Results()[0].local);
  EXPECT_NE(third.Results()[0].text.find("\"payload\":{\"local\":3}"), std::string::npos);
  EXPECT_TRUE(capture_.Contains("waiting remote dialog result for 100 ms"));
}

}  // namespace
