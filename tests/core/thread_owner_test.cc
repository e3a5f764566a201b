#include "core/thread_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::EasyHandler;
using orv::EasyMessage;
using orv::ThreadOwner;
using orv::test::Latch;
using orv::test::WaitUntil;

constexpr ThreadOwner::WaitCodes kCodes{/*timeout=*/88, /*refused=*/16};
constexpr char kName[] = "owner_test_thr";

enum : int32_t { kRun = 1, kAnswerLater = 2, kNoAnswer = 3 };

// A message's payload: a counter of how often it was freed, and what to run.
struct Payload {
  std::function<void(EasyMessage&)> task;
  std::atomic<int>* freed = nullptr;
};

void FreePayload(EasyMessage& message) {
  auto* payload = static_cast<Payload*>(message.obj);
  if (payload == nullptr) return;
  if (payload->freed) payload->freed->fetch_add(1);
  delete payload;
  message.obj = nullptr;
}

// Runs the message's task on the owner's thread, then answers with param1
// (kRun), or leaves the answer to the task.
class TaskHandler : public EasyHandler {
 public:
  explicit TaskHandler(ThreadOwner* owner) : owner_(owner) {}
  void HandleMessage(EasyMessage& message) override {
    auto* payload = static_cast<Payload*>(message.obj);
    try {
      if (payload && payload->task) payload->task(message);
    } catch (...) {
      FreePayload(message);  // a handler frees its payload on every way out
      throw;
    }
    if (message.what == kRun) owner_->Answer(message, message.param1);
    handled.fetch_add(1);
    FreePayload(message);
  }
  std::atomic<int> handled{0};

 private:
  ThreadOwner* const owner_;
};

EasyMessage Make(int32_t what, std::function<void(EasyMessage&)> task = nullptr, std::atomic<int>* freed = nullptr,
                 int32_t param1 = 0) {
  EasyMessage message;
  message.what = what;
  message.param1 = param1;
  message.obj = new Payload{std::move(task), freed};
  return message;
}

size_t CountThreads(const std::string& name) {
  const auto names = orv::test::ThreadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

class ThreadOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<TaskHandler>(&owner_);
    ASSERT_EQ(owner_.Start(handler_), ThreadOwner::kStartOk);
  }
  ThreadOwner owner_{kName, &FreePayload};
  std::shared_ptr<TaskHandler> handler_;
};

TEST_F(ThreadOwnerTest, RunsMessagesInOrderOnTheNamedThreadAndAnswersWaiters) {
  EXPECT_TRUE(owner_.IsRunning());
  EXPECT_FALSE(owner_.IsOnThread());
  EXPECT_FALSE(owner_.CheckOnThread("test"));
  EXPECT_EQ(CountThreads(kName), 1u);

  std::vector<int> order;
  bool on_thread = false;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&order, i](EasyMessage&) { order.push_back(i); })));
  }
  // The wait's answer comes after everything posted before it.
  EXPECT_EQ(owner_.PostAndWait(Make(kRun, [&](EasyMessage&) { on_thread = owner_.CheckOnThread("test"); }), 2000,
                               kCodes, false),
            0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(on_thread);

  EasyMessage answered = Make(kRun);
  answered.param1 = 42;
  EXPECT_EQ(owner_.PostAndWait(answered, 2000, kCodes), 42);
}

TEST_F(ThreadOwnerTest, EachWaiterGetsItsOwnAnswerOrItsOwnTimeoutAndLateAnswersAreDropped) {
  // The first request is answered only after its caller gave up; the answer
  // must not reach the next caller.
  Latch release;
  std::atomic<int> freed{0};
  EasyMessage late = Make(
      kAnswerLater,
      [&](EasyMessage& m) {
        release.Wait();
        owner_.Answer(m, 1);
      },
      &freed);
  EXPECT_EQ(owner_.PostAndWait(late, 50, kCodes), kCodes.timeout);
  release.Set();
  EasyMessage next = Make(kRun);
  next.param1 = 7;
  EXPECT_EQ(owner_.PostAndWait(next, 2000, kCodes), 7);
  EXPECT_EQ(freed.load(), 1);

  // Several callers at once: each one's code is its own.
  std::vector<std::thread> callers;
  std::vector<int32_t> codes(8, -1);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      EasyMessage m = Make(kRun);
      m.param1 = 100 + i;
      codes[i] = owner_.PostAndWait(m, 2000, kCodes);
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], 100 + i);
}

// A waiter's midway action runs on its own thread once its time has come
// without an answer, no lock held (the handler may answer meanwhile), and the
// wait goes on for the answer; answered before its time, it does not run.
TEST_F(ThreadOwnerTest, AMidwayActionRunsOnTheWaitersThreadWhenNoAnswerHasComeAndTheWaitGoesOn) {
  Latch release;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  ThreadOwner::Midway midway;
  midway.ms = 50;
  midway.action = [&] {
    ran_on = std::this_thread::get_id();
    ran.store(true);
    release.Set();  // what the action does ends the handler's wait
  };
  EasyMessage held = Make(kAnswerLater, [&](EasyMessage& m) {
    release.Wait();
    owner_.Answer(m, 5);
  });
  EXPECT_EQ(owner_.PostAndWait(held, 5000, kCodes, midway), 5);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  ran.store(false);
  midway.ms = 4000;
  EasyMessage quick = Make(kRun);
  quick.param1 = 9;
  EXPECT_EQ(owner_.PostAndWait(quick, 5000, kCodes, midway), 9);
  EXPECT_FALSE(ran.load());
}

// A waiter asks its give-up as its wait begins and whenever the waiters are
// woken: once it holds, the wait ends with the refusal code (the request
// still runs; its late answer is dropped), and a waiter whose give-up does
// not hold waits on for its answer.
TEST_F(ThreadOwnerTest, AWaiterThatGivesUpWhenWokenGetsTheRefusalAndItsLateAnswerIsDropped) {
  Latch entered, release, busy, free;
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&](EasyMessage&) {
    entered.Set();
    release.Wait();
  })));
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> give_up{false};
  Latch posted;
  ThreadOwner::Midway midway;
  midway.give_up = [&] { return give_up.load(); };
  midway.posted = [&] { posted.Set(); };
  int32_t given_up = -1;
  int32_t kept = -1;
  orv::test::ScopedThread waiter(
      [&] { given_up = owner_.PostAndWait(Make(kRun, nullptr, nullptr, 5), 5000, kCodes, midway); });
  ThreadOwner::Midway never;
  never.give_up = [] { return false; };
  orv::test::ScopedThread other(
      [&] { kept = owner_.PostAndWait(Make(kRun, nullptr, nullptr, 6), 5000, kCodes, never); });
  ASSERT_TRUE(posted.Wait());
  give_up.store(true);
  owner_.WakeWaiters();
  EXPECT_LT(orv::test::Timed([&] { waiter.Join(); }), 1000);
  EXPECT_EQ(given_up, kCodes.refused);
  release.Set();
  other.Join();
  EXPECT_EQ(kept, 6);
  EXPECT_TRUE(WaitUntil([&] { return handler_->handled.load() == 3; }));
  // Already holding as the wait begins (the thread busy): refused at once.
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&](EasyMessage&) {
    busy.Set();
    free.Wait();
  })));
  ASSERT_TRUE(busy.Wait());
  EXPECT_EQ(owner_.PostAndWait(Make(kRun, nullptr, nullptr, 7), 5000, kCodes, midway), kCodes.refused);
  free.Set();
  EXPECT_TRUE(WaitUntil([&] { return handler_->handled.load() == 5; }));
}

TEST_F(ThreadOwnerTest, NoWaitTimeMeansTheCallerGivesUpAtOnceWhileTheRequestStillRuns) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(owner_.PostAndWait(Make(kRun), 0, kCodes), kCodes.timeout);
  EXPECT_EQ(owner_.PostAndWait(Make(kRun), 2000, kCodes), 0);
  // The handler counts a message after it has answered it.
  EXPECT_TRUE(WaitUntil([&] { return handler_->handled.load() == 21; }));
}

TEST_F(ThreadOwnerTest, BlockingCallFromTheThreadItselfIsRefusedAtOnce) {
  std::atomic<int> freed{0};
  int32_t inner = 0;
  ASSERT_EQ(owner_.PostAndWait(
                Make(kRun, [&](EasyMessage&) { inner = owner_.PostAndWait(Make(kRun, nullptr, &freed), 5000, kCodes); }),
                5000, kCodes),
            0);
  EXPECT_EQ(inner, kCodes.refused);
  EXPECT_EQ(freed.load(), 1);  // the refused request's payload was freed, not leaked
}

TEST_F(ThreadOwnerTest, StopDrainsWhatIsQueuedAndAnswersItsWaitersAtOnce) {
  Latch entered;
  std::atomic<int> freed{0};
  // The thread is busy until the stop has begun, so nothing behind this
  // message may run.
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&](EasyMessage&) {
    entered.Set();
    WaitUntil([&] { return !owner_.IsRunning(); });
  })));
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, nullptr, &freed)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(owner_.PostDelayed(60000, Make(kNoAnswer, nullptr, &freed)));
  int32_t waiter_code = -1;
  std::thread waiter([&] { waiter_code = owner_.PostAndWait(Make(kRun, nullptr, &freed), 60000, kCodes); });
  EXPECT_EQ(owner_.Stop(5000), ThreadOwner::kStopped);
  waiter.join();
  // The waiter may have posted before or after the stop: either way it is
  // answered with its refusal code at once, never by its 60 s deadline.
  EXPECT_EQ(waiter_code, kCodes.refused);
  EXPECT_EQ(freed.load(), 5);
  EXPECT_EQ(handler_->handled.load(), 1);
  EXPECT_FALSE(owner_.IsRunning());
  EXPECT_TRUE(WaitUntil([] { return CountThreads(kName) == 0; }));

  // Posts after the stop are refused and freed.
  EXPECT_FALSE(owner_.Post(Make(kNoAnswer, nullptr, &freed)));
  EXPECT_EQ(freed.load(), 6);
  EXPECT_EQ(owner_.PostAndWait(Make(kRun, nullptr, &freed), 5000, kCodes), kCodes.refused);
  EXPECT_EQ(freed.load(), 7);
  EXPECT_EQ(owner_.Stop(), ThreadOwner::kStopNotRunning);
}

TEST_F(ThreadOwnerTest, AThrowingHandlerKeepsTheThreadAndItsWaiterIsAnswered) {
  EXPECT_EQ(owner_.PostAndWait(Make(kAnswerLater, [](EasyMessage&) { throw std::runtime_error("boom"); }), 5000,
                               kCodes),
            kCodes.refused);
  EXPECT_EQ(owner_.PostAndWait(Make(kRun), 2000, kCodes), 0);
}

TEST_F(ThreadOwnerTest, StopAfterQueuedHandlesEverythingPostedBeforeIt) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&](EasyMessage&) { ran.fetch_add(1); })));
  EXPECT_EQ(owner_.StopAfterQueued(), ThreadOwner::kStopped);
  EXPECT_EQ(ran.load(), 20);
}

TEST_F(ThreadOwnerTest, RemoveFreesAndAnswersOnlyTheMatchingMessages) {
  Latch entered, release;
  std::atomic<int> freed{0};
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, [&](EasyMessage&) {
    entered.Set();
    release.Wait();
  })));
  ASSERT_TRUE(entered.Wait());
  ASSERT_TRUE(owner_.Post(Make(kAnswerLater, nullptr, &freed)));
  ASSERT_TRUE(owner_.Post(Make(kNoAnswer, nullptr, &freed)));
  owner_.Remove(kAnswerLater);
  EXPECT_EQ(freed.load(), 1);
  release.Set();
  EXPECT_EQ(owner_.PostAndWait(Make(kRun), 2000, kCodes), 0);
  EXPECT_EQ(freed.load(), 2);  // the other one ran and was freed by its handler
}

TEST_F(ThreadOwnerTest, AHandlerMayEndItsOwnThreadAndTheNextStartCollectsIt) {
  int stop_result = -1;
  ASSERT_EQ(owner_.PostAndWait(Make(kRun, [&](EasyMessage&) { stop_result = owner_.Stop(); }), 2000, kCodes), 0);
  EXPECT_EQ(stop_result, ThreadOwner::kStopOnOwnThread);
  EXPECT_TRUE(WaitUntil([&] { return !owner_.IsRunning(); }));
  ASSERT_EQ(owner_.Start(handler_), ThreadOwner::kStartOk);
  EXPECT_EQ(owner_.PostAndWait(Make(kRun), 2000, kCodes), 0);
  EXPECT_TRUE(WaitUntil([] { return CountThreads(kName) == 1; }));
}

// A thread whose handler outlasts the join bound of either stop is left to
// end by itself; once the handler returns it ends, and its looper's
// descriptors are closed with it.
struct StuckStopCase {
  const char* name;
  int (ThreadOwner::*stop)(int);
};

class StuckThreadTest : public ::testing::TestWithParam<StuckStopCase> {};

TEST_P(StuckThreadTest, IsLeftAfterTheJoinBoundAndEndsOnceItsMessageReturns) {
  ASSERT_TRUE(WaitUntil([] { return CountThreads(kName) == 0; }));
  const int descriptors = orv::test::CountOpenDescriptors();
  ASSERT_GT(descriptors, 0);
  {
    ThreadOwner owner(kName, &FreePayload);
    auto handler = std::make_shared<TaskHandler>(&owner);
    ASSERT_EQ(owner.Start(handler), ThreadOwner::kStartOk);
    EXPECT_GT(orv::test::CountOpenDescriptors(), descriptors);  // the looper's
    Latch entered, release;
    std::atomic<int> freed{0};
    ASSERT_TRUE(owner.Post(Make(kNoAnswer, [&](EasyMessage&) {
      entered.Set();
      release.Wait(std::chrono::seconds(10));
    })));
    ASSERT_TRUE(owner.Post(Make(kRun, nullptr, &freed)));  // never delivered, freed
    ASSERT_TRUE(entered.Wait());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ((owner.*GetParam().stop)(100), ThreadOwner::kStopJoinTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(owner.IsRunning());
    EXPECT_EQ(freed.load(), 1);
    release.Set();
    EXPECT_TRUE(WaitUntil([] { return CountThreads(kName) == 0; }));
    EXPECT_EQ(handler->handled.load(), 1);
  }
  EXPECT_TRUE(WaitUntil([&] { return orv::test::CountOpenDescriptors() == descriptors; }));
}

// What the keep-alive answered for the message a stop left running stays
// alive, though its owner let go of it, until that message has returned.
TEST(ThreadOwnerKeepAlive, WhatTheLeftMessageUsesLivesUntilItReturns) {
  auto used = std::make_shared<int>(7);
  std::weak_ptr<int> watch = used;
  ThreadOwner owner(kName, &FreePayload);
  auto handler = std::make_shared<TaskHandler>(&owner);
  std::weak_ptr<int> lent = used;
  ASSERT_EQ(owner.Start(handler, [lent] { return std::shared_ptr<const void>(lent.lock()); }),
            ThreadOwner::kStartOk);
  Latch entered, release;
  std::atomic<int> seen{0};
  ASSERT_TRUE(owner.Post(Make(kNoAnswer, [&](EasyMessage&) {
    entered.Set();
    release.Wait(std::chrono::seconds(10));
    if (auto still = watch.lock()) seen.store(*still);
  })));
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(owner.Stop(100), ThreadOwner::kStopJoinTimedOut);
  used.reset();  // the owner's owner goes on without the thread
  EXPECT_FALSE(watch.expired());
  release.Set();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_EQ(seen.load(), 7);
}

INSTANTIATE_TEST_SUITE_P(BothStops, StuckThreadTest,
                         ::testing::Values(StuckStopCase{"Stop", &ThreadOwner::Stop},
                                           StuckStopCase{"StopAfterQueued", &ThreadOwner::StopAfterQueued}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadOwnerLifecycle, RepeatedStartAndStopLeavesNoThread) {
  ThreadOwner owner(kName, &FreePayload);
  auto handler = std::make_shared<TaskHandler>(&owner);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(owner.Start(handler), ThreadOwner::kStartOk);
    EXPECT_EQ(owner.Start(handler), ThreadOwner::kStartFailed);  // already running
    EXPECT_EQ(owner.PostAndWait(Make(kRun), 2000, kCodes), 0);
    EXPECT_EQ(owner.Stop(), ThreadOwner::kStopped);
  }
  EXPECT_TRUE(WaitUntil([] { return CountThreads(kName) == 0; }));
}

TEST(ThreadOwnerLifecycle, DestroyedOnItsOwnThreadEndsWithoutJoiningItself) {
  auto* owner = new ThreadOwner(kName, &FreePayload);
  auto handler = std::make_shared<TaskHandler>(owner);
  ASSERT_EQ(owner->Start(handler), ThreadOwner::kStartOk);
  std::atomic<int> freed{0};
  Latch destroyed;
  ASSERT_TRUE(owner->Post(Make(kNoAnswer, [&](EasyMessage&) {
    // Queued behind this message, so the destructor must free it.
    owner->PostDelayed(60000, Make(kNoAnswer, nullptr, &freed));
    delete owner;
    destroyed.Set();
  })));
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_EQ(freed.load(), 1);
  EXPECT_TRUE(WaitUntil([] { return CountThreads(kName) == 0; }));
}

}  // namespace
