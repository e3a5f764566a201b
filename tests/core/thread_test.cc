/*
 * Runs HandlerThread and NThread as real OS threads and checks them from outside, by return codes,
 * log lines, thread names and reference counts. Closures reach a handler thread as looper messages
 * wrapped by TaskHandler; RunOn sends one and blocks until it has run, so a test can read plain
 * locals the closure wrote. StopAndJoin then ends the loop and waits for it. The NThread cases use
 * small subclasses with no looper.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/looper.h"
#include "core/time_utils.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::EasyHandler;
using orv::EasyLooper;
using orv::EasyMessage;
using orv::HandlerThread;
using orv::NThread;
using orv::test::Latch;
using orv::test::LogCapture;
using orv::test::WaitUntil;

// Runs the function a message carries (in `obj`, freed here) on the loop thread.
class TaskHandler : public EasyHandler {
 public:
  using Task = std::function<void()>;
  void HandleMessage(EasyMessage& message) override {
    // Taking ownership before the call frees the closure even when it throws, as the closures in
    // the exception test do.
    std::unique_ptr<Task> task(static_cast<Task*>(message.obj));
    (*task)();
  }
  // The message holds a raw owning pointer, so send it once: handling a second copy would delete
  // the same task again.
  static EasyMessage Wrap(Task task) {
    EasyMessage message;
    message.obj = new Task(std::move(task));
    return message;
  }
};

// Runs `task` on the handler thread and waits for it.
void RunOn(HandlerThread& thread, const std::shared_ptr<TaskHandler>& handler, TaskHandler::Task task) {
  Latch done;
  thread.GetLooper()->SendMessage(handler, TaskHandler::Wrap([&] {
    task();
    done.Set();
  }));
  ASSERT_TRUE(done.Wait());
}

void StopAndJoin(HandlerThread& thread) {
  thread.RequestExit();
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(HandlerThreadTest, OsThreadCarriesTheNameCutToFifteenCharacters) {
  // Linux keeps 15 characters plus a terminator, so the 18 characters of "abs_handler_thread" lose
  // their last three.
  const std::pair<std::string, std::string> cases[] = {
      {"asr_thread", "asr_thread"},
      {"abs_handler_thread", "abs_handler_thr"},
      {"dialog_event_callback", "dialog_event_ca"},
  };
  for (const auto& [name, os_name] : cases) {
    auto thread = std::make_shared<HandlerThread>(name);
    ASSERT_EQ(thread->Start(thread), 0);
    // There is no wait after Start, so the thread must already carry its name when Start returns.
    const auto names = orv::test::ThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), os_name), names.end()) << name;
    StopAndJoin(*thread);
  }
}

TEST(HandlerThreadTest, JoinOnItselfIsRefusedAndASecondRunLeavesTheThreadAlone) {
  LogCapture capture;
  auto thread = std::make_shared<HandlerThread>("join_self");
  auto handler = std::make_shared<TaskHandler>();
  ASSERT_EQ(thread->Start(thread), 0);
  auto looper = thread->GetLooper();
  ASSERT_NE(looper, nullptr);

  EXPECT_EQ(thread->Run("join_self", 0), NThread::kRunFailed);
  EXPECT_EQ(thread->Start(thread), NThread::kRunFailed);
  EXPECT_TRUE(capture.Contains("thread already run", "Xelt::NThread"));

  int self_join = -1;
  // The task runs on the loop thread, where a Join would wait for its own end forever; it has to
  // come back with kJoinSelf instead.
  RunOn(*thread, handler, [&] { self_join = thread->Join(); });
  EXPECT_EQ(self_join, NThread::kJoinSelf);
  EXPECT_TRUE(capture.Contains("call Join in self may block", "Xelt::NThread"));
  EXPECT_EQ(thread->GetLooper(), looper);  // still the same, still serving

  StopAndJoin(*thread);
  EXPECT_EQ(thread->GetLooper(), nullptr);
  EXPECT_TRUE(capture.Contains("cannot get looper, thread not run", "Xelt::HandlerThread"));
  // The ended thread dropped its self-reference; only ours is left.
  EXPECT_EQ(thread.use_count(), 1);
}

TEST(HandlerThreadTest, RestartsAfterAJoin) {
  auto thread = std::make_shared<HandlerThread>("restart");
  auto handler = std::make_shared<TaskHandler>();
  // The second round reuses both the thread object and the handler, so an exit request left over
  // from the first would show.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(thread->Start(thread), 0) << round;
    bool ran = false;
    RunOn(*thread, handler, [&] { ran = true; });
    EXPECT_TRUE(ran);
    StopAndJoin(*thread);
  }
}

TEST(HandlerThreadTest, ExceptionInAHandlerEndsTheThreadWithRunningCleared) {
  // The int is not a std::exception, so the thread needs a catch-all besides any handler for
  // standard exceptions.
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::runtime_error("boom"); },
      [] { throw 42; },
  };
  for (const auto& thrower : throwers) {
    LogCapture capture;
    auto thread = std::make_shared<HandlerThread>("thrower");
    auto handler = std::make_shared<TaskHandler>();
    ASSERT_EQ(thread->Start(thread), 0);
    // RunOn would not do here: the throw skips its done.Set() and the wait would fail.
    thread->GetLooper()->SendMessage(handler, TaskHandler::Wrap(thrower));
    EXPECT_TRUE(capture.WaitFor("occur expcetion force exit"));
    EXPECT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }));
    EXPECT_EQ(thread->Join(), 0);
    EXPECT_EQ(thread.use_count(), 1);  // the self-reference was dropped on this path too
    EXPECT_EQ(thread->GetLooper(), nullptr);
  }
}

TEST(HandlerThreadTest, ThreadHoldingTheLastReferenceEndsAndFreesItself) {
  auto thread = std::make_shared<HandlerThread>("self_owned");
  auto handler = std::make_shared<TaskHandler>();
  ASSERT_EQ(thread->Start(thread), 0);
  std::weak_ptr<HandlerThread> watch = thread;
  // The task gets a plain pointer because a shared_ptr inside it would be a second owner; the
  // pointer stays valid while the task runs because the thread owns itself.
  HandlerThread* raw = thread.get();
  auto looper = thread->GetLooper();
  thread.reset();  // the running thread's self-reference is now the only owner
  looper->SendMessage(handler, TaskHandler::Wrap([raw] { raw->RequestExit(); }));
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

TEST(HandlerThreadTest, EmptyHolderLetsTheOwnerDeleteAfterJoin) {
  auto thread = std::make_unique<HandlerThread>("owned");
  // With no holder passed, the thread keeps no reference to itself, so the owner must join before
  // deleting the object.
  ASSERT_EQ(thread->Start(nullptr), 0);
  auto handler = std::make_shared<TaskHandler>();
  bool ran = false;
  RunOn(*thread, handler, [&] { ran = true; });
  EXPECT_TRUE(ran);
  StopAndJoin(*thread);
  thread.reset();
}

TEST(HandlerThreadTest, ManyProducersKeepTheirOwnOrder) {
  auto thread = std::make_shared<HandlerThread>("stress");
  ASSERT_EQ(thread->Start(thread), 0);
  auto looper = thread->GetLooper();
  struct Counter : EasyHandler {
    // While messages flow, only the loop thread touches `last` and `in_order`, so they need no
    // lock; `total` is atomic because the test polls it meanwhile.
    std::vector<int> last;
    std::atomic<int> total{0};
    bool in_order = true;
    void HandleMessage(EasyMessage& m) override {
      int& last_seen = last[static_cast<size_t>(m.param1)];
      // param1 is the producer and param2 its running number. From -1 the first must be 0; a 2
      // arriving straight after 0 fails, since 1 was expected.
      if (m.param2 != last_seen + 1) in_order = false;
      last_seen = m.param2;
      total.fetch_add(1);
    }
  };
  const int kProducers = 4;
  const int kPerProducer = 2000;
  auto counter = std::make_shared<Counter>();
  counter->last.assign(kProducers, -1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EasyMessage m;
        m.param1 = p;
        m.param2 = i;
        // Numbers 0, 3, 6 and so on go out by the plain send, the others timed for now; order must
        // hold across both ways.
        if (i % 3 == 0) {
          looper->SendMessage(counter, m);
        } else {
          looper->SendMessageAtTime(orv::GetUptimeNs(), counter, m, false);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // All 8000 messages are awaited before the exit request, and in_order is read after the join,
  // when the loop thread no longer writes it.
  EXPECT_TRUE(WaitUntil([&] { return counter->total.load() == kProducers * kPerProducer; }));
  StopAndJoin(*thread);
  EXPECT_TRUE(counter->in_order);
}

// An NThread whose start-up fails with a given code.
class FailingStart : public NThread {
 public:
  explicit FailingStart(int code) : code_(code) {}
  std::atomic<int> loops{0};

 protected:
  int ReadyToRun() override { return code_; }
  bool ThreadLoop() override {
    loops.fetch_add(1);
    return false;
  }

 private:
  int code_;
};

TEST(NThreadTest, NonZeroReadyToRunEndsTheThreadBeforeItsFirstPass) {
  FailingStart thread(7);
  // Run succeeds because start-up fails later, on the new thread; the code 7 comes back through
  // Join.
  EXPECT_EQ(thread.Run("ready_fails", 0), NThread::kRunOk);
  EXPECT_EQ(thread.Join(), 7);
  EXPECT_EQ(thread.loops.load(), 0);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(NThreadTest, EmptyNameIsRefused) {
  LogCapture capture;
  FailingStart thread(0);
  EXPECT_EQ(thread.Run("", 0), NThread::kRunFailed);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(capture.Contains("thread name is empty"));
}

TEST(NThreadTest, BaseThreadLoopEndsTheThread) {
  // Nothing is overridden, so the base loop runs; it logs and ends the thread with code 0.
  struct Bare : NThread {};
  LogCapture capture;
  Bare thread;
  ASSERT_EQ(thread.Run("bare", 0), NThread::kRunOk);
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_TRUE(capture.Contains("should not enter here"));
}

}  // namespace
