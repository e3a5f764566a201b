#include "core/looper.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/time_utils.h"
#include "support/scoped_thread.h"

namespace {

using orv::EasyHandler;
using orv::EasyLooper;
using orv::EasyMessage;

constexpr int64_t kNsPerMs = 1000000;

// Records what it was handed, and when, on the loop thread.
class RecordingHandler : public EasyHandler {
 public:
  struct Delivery {
    int32_t what;
    int64_t at_ns;
  };
  void HandleMessage(EasyMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({message.what, orv::GetUptimeNs()});
    delete static_cast<int*>(message.obj);  // the receiver frees the payload
    changed_.notify_all();
  }
  std::vector<int32_t> Whats() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> whats;
    for (const auto& d : deliveries_) whats.push_back(d.what);
    return whats;
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// Throws out of every delivery.
struct Thrower : EasyHandler {
  void HandleMessage(EasyMessage&) override { throw std::runtime_error("boom"); }
};

EasyMessage Msg(int32_t what, void* obj = nullptr) {
  EasyMessage m;
  m.what = what;
  m.obj = obj;
  return m;
}

// Polls the looper on this thread until `handler` has `count` deliveries or
// the deadline passes. Every poll is bounded by the queued due times.
void PollUntil(EasyLooper& looper, RecordingHandler& handler, size_t count, int64_t deadline_ms = 5000) {
  const int64_t deadline = orv::GetUptimeNs() + deadline_ms * kNsPerMs;
  while (handler.Whats().size() < count && orv::GetUptimeNs() < deadline) looper.PollOnce(100);
}

// What a PollOnce(-1) run under a watchdog did.
struct WatchedPoll {
  int result;
  bool woken_by_watchdog;  // the wait did not end by itself
};

// Runs PollOnce(-1) on this thread; a watchdog wakes the looper after 5 s, so
// a wait that would never end makes the test fail instead of hanging.
WatchedPoll PollWithoutLimit(EasyLooper& looper) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool fired = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
      fired = true;
      looper.Wake();
    }
  });
  const int result = looper.PollOnce(-1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  return {result, fired};
}

TEST(TimeUtilsTest, TimeoutDelayRoundsUpAndCapsAt32BitMilliseconds) {
  const int64_t now = 5000000000LL;
  struct Case {
    int64_t due_minus_now;
    int expected;
  };
  const Case cases[] = {
      {-1, 0},
      {0, 0},
      {1, 1},
      {kNsPerMs, 1},
      {kNsPerMs + 1, 2},
      {orv::kMaxTimeoutDelayNs, 2147483646},
      {orv::kMaxTimeoutDelayNs + 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orv::TimeoutDelayMs(now, now + c.due_minus_now), c.expected) << c.due_minus_now;
  }
  EXPECT_EQ(orv::TimeoutDelayMs(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()), -1);
}

TEST(TimeUtilsTest, UptimeIsTheMonotonicClockAndCurrentTimeTheWallClock) {
  // Due times must not follow wall-clock steps: GetUptimeNs reads CLOCK_MONOTONIC.
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t uptime = orv::GetUptimeNs();
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(uptime, before.tv_sec * 1000000000LL + before.tv_nsec);
  EXPECT_LE(uptime, after.tv_sec * 1000000000LL + after.tv_nsec);

  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const double wall_ms = static_cast<double>(wall.tv_sec) * 1000.0 + static_cast<double>(wall.tv_nsec / kNsPerMs);
  EXPECT_NEAR(orv::GetCurrentTimeMs(), wall_ms, 1000.0);
}

TEST(EasyLooperTest, DeliversByDueTimeWithFrontPostsFirstAndNeverEarly) {
  EasyLooper looper(false);
  auto handler = std::make_shared<RecordingHandler>();
  const int64_t start = orv::GetUptimeNs();
  looper.SendMessageDelayed(100, handler, Msg(1));
  looper.SendMessageDelayed(50, handler, Msg(2));
  looper.SendMessage(handler, Msg(3));
  looper.SendMessage(handler, Msg(4));
  looper.SendMessageAtFront(handler, Msg(5));
  // Equal due times keep posting order; an earlier due time goes first.
  const int64_t due = orv::GetUptimeNs() + 10 * kNsPerMs;
  looper.SendMessageAtTime(due, handler, Msg(6), false);
  looper.SendMessageAtTime(due, handler, Msg(7), false);
  looper.SendMessageAtTime(due, handler, Msg(8), false);
  looper.SendMessageAtTime(due - 1, handler, Msg(9), false);

  // Messages due now come in one poll; the sleeps in between end at the next due time.
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollCallback);
  const auto first_poll = handler->Whats();
  ASSERT_GE(first_poll.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>(first_poll.begin(), first_poll.begin() + 3), (std::vector<int32_t>{5, 3, 4}));
  PollUntil(looper, *handler, 9);
  EXPECT_EQ(handler->Whats(), (std::vector<int32_t>{5, 3, 4, 9, 6, 7, 8, 2, 1}));

  for (const auto& d : handler->Deliveries()) {
    const int64_t earliest = start + (d.what == 1 ? 100 : d.what == 2 ? 50 : 0) * kNsPerMs;
    EXPECT_GE(d.at_ns, earliest) << "message " << d.what << " delivered early";
  }
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollWake);
}

TEST(EasyLooperTest, PollWithoutLimitSleepsOnlyUntilTheHeadIsDue) {
  EasyLooper looper(false);
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessageDelayed(30, handler, Msg(1));
  looper.PollOnce(0);  // takes the post's wake-up and learns the head's due time
  const WatchedPoll poll = PollWithoutLimit(looper);
  EXPECT_FALSE(poll.woken_by_watchdog);
  EXPECT_EQ(poll.result, EasyLooper::kPollCallback);
  EXPECT_EQ(handler->Whats(), std::vector<int32_t>{1});
}

TEST(EasyLooperTest, HugeDelayNeverFiresInsteadOfOverflowing) {
  EasyLooper looper(false);
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessageDelayed(std::numeric_limits<int64_t>::max() / 2, handler, Msg(1));
  looper.SendMessageDelayed(int64_t{2147483647} * 1000, handler, Msg(2));
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollWake);
  looper.Wake();
  // With the head years away the wait has no limit; the wake-up ends it.
  EXPECT_EQ(looper.PollOnce(-1), EasyLooper::kPollWake);
  EXPECT_TRUE(handler->Whats().empty());
  looper.RemoveMessages(handler, -1, nullptr);
}

TEST(EasyLooperTest, OnlyANewHeadOnAnIdleLoopWritesTheWakeDescriptor) {
  EasyLooper looper(false);
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessageDelayed(10000, handler, Msg(1));  // new head of an empty queue
  EXPECT_EQ(looper.WakeCount(), 1u);
  looper.SendMessageDelayed(20000, handler, Msg(2));  // behind an earlier head
  looper.SendMessageDelayed(10000, handler, Msg(3));  // equal due time: behind too
  EXPECT_EQ(looper.WakeCount(), 1u);
  looper.SendMessage(handler, Msg(4));  // due now: new head
  looper.SendMessageAtFront(handler, Msg(5));
  EXPECT_EQ(looper.WakeCount(), 3u);
  looper.RemoveMessages(handler, -1, nullptr);
}

// Posts to its own looper while it is being delivered to.
class SelfPostingHandler : public RecordingHandler {
 public:
  explicit SelfPostingHandler(EasyLooper& looper) : looper_(looper) {}
  void HandleMessage(EasyMessage& message) override {
    RecordingHandler::HandleMessage(message);
    if (message.what < 3) looper_.SendMessage(self.lock(), Msg(message.what + 1));
  }
  std::weak_ptr<SelfPostingHandler> self;

 private:
  EasyLooper& looper_;
};

TEST(EasyLooperTest, HandlerPostingToItsOwnLooperIsServedInTheSamePoll) {
  EasyLooper looper(false);
  auto handler = std::make_shared<SelfPostingHandler>(looper);
  handler->self = handler;
  looper.SendMessage(handler, Msg(1));
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollCallback);
  EXPECT_EQ(handler->Whats(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(looper.WakeCount(), 1u);  // posts made while delivering need no wake-up
}

TEST(EasyLooperTest, PostFromAnotherThreadWakesABlockedLoop) {
  auto looper = std::make_shared<EasyLooper>(false);
  auto handler = std::make_shared<RecordingHandler>();
  const int kMessages = 200;
  std::atomic<bool> abandoned{false};
  orv::test::ScopedThread loop([&] {
    // No time-out: only the posts' wake-ups end these waits.
    while (!abandoned.load() && handler->Whats().size() < static_cast<size_t>(kMessages)) looper->PollOnce(-1);
  }, [&] {
    // A failed wait ends the test early: the loop is woken to see that.
    abandoned = true;
    looper->Wake();
  });
  for (int i = 0; i < kMessages; ++i) {
    looper->SendMessage(handler, Msg(i, new int(i)));
    // Let the loop run dry now and then, so later posts find it blocked.
    if (i % 20 == 0) {
      ASSERT_TRUE(handler->WaitForCount(static_cast<size_t>(i) + 1));
    }
  }
  ASSERT_TRUE(handler->WaitForCount(kMessages));
  loop.Join();
  const auto whats = handler->Whats();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(whats[static_cast<size_t>(i)], i);
}

TEST(EasyLooperTest, RemoveMessagesHandsOverExactlyTheMatchingPayloads) {
  EasyLooper looper(false);
  auto first = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  int* a1 = new int(1);
  int* a2 = new int(2);
  int* a3 = new int(3);
  int* b1 = new int(4);
  looper.SendMessage(first, Msg(1, a1));
  looper.SendMessage(first, Msg(2, a2));
  looper.SendMessageDelayed(1000, first, Msg(1, a3));
  looper.SendMessage(second, Msg(1, b1));
  EXPECT_EQ(first.use_count(), 4);  // each queued message holds its handler

  std::vector<void*> removed;
  auto free_payload = [&](EasyMessage& m) {
    removed.push_back(m.obj);
    delete static_cast<int*>(m.obj);
  };
  looper.RemoveMessages(first, 1, free_payload);
  EXPECT_EQ(removed, (std::vector<void*>{a1, a3}));
  removed.clear();
  looper.RemoveMessages(first, -1, free_payload);
  EXPECT_EQ(removed, std::vector<void*>{a2});
  EXPECT_EQ(first.use_count(), 1);

  // The other handler's message is untouched and still delivered (it frees b1).
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollCallback);
  EXPECT_TRUE(first->Whats().empty());
  EXPECT_EQ(second->Whats(), std::vector<int32_t>{1});
}

TEST(EasyLooperTest, PrepareKeepsOneLooperPerThread) {
  auto looper = EasyLooper::Prepare(false);
  EXPECT_EQ(EasyLooper::Prepare(false), looper);
  EXPECT_EQ(EasyLooper::GetForThread(), looper);
  std::shared_ptr<EasyLooper> other;
  std::thread([&] {
    EXPECT_EQ(EasyLooper::GetForThread(), nullptr);
    other = EasyLooper::Prepare(true);
    EXPECT_TRUE(other->GetAllowNonCallbacks());
  }).join();
  EXPECT_NE(other, looper);
  EXPECT_EQ(other.use_count(), 1);  // the ended thread's slot let go of its looper
  EasyLooper::SetForThread(nullptr);
}

TEST(EasyLooperTest, ThrowingHandlerLeavesTheLooperUsable) {
  EasyLooper looper(false);
  auto thrower = std::make_shared<Thrower>();
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessage(thrower, Msg(1));
  EXPECT_THROW(looper.PollOnce(0), std::runtime_error);
  EXPECT_EQ(thrower.use_count(), 1);
  const uint64_t wakes = looper.WakeCount();
  looper.SendMessage(handler, Msg(2));
  EXPECT_EQ(looper.WakeCount(), wakes + 1);  // not stuck in "delivering"
  EXPECT_EQ(looper.PollOnce(0), EasyLooper::kPollCallback);
  EXPECT_EQ(handler->Whats(), std::vector<int32_t>{2});
}

TEST(EasyLooperTest, MessagesQueuedBehindAThrowingHandlerAreStillServedWithoutAWakeUp) {
  EasyLooper looper(false);
  auto thrower = std::make_shared<Thrower>();
  auto handler = std::make_shared<RecordingHandler>();
  looper.SendMessage(thrower, Msg(1));
  looper.SendMessage(handler, Msg(2));           // due now, behind the thrower
  // Due soon, but far enough that a slow first poll (qemu, a loaded machine)
  // still finds it not yet due.
  looper.SendMessageDelayed(1000, handler, Msg(3));
  EXPECT_THROW(looper.PollOnce(0), std::runtime_error);
  // Both polls end by themselves: the first at once, the second at 3's due time.
  for (const std::vector<int32_t>& expected : {std::vector<int32_t>{2}, std::vector<int32_t>{2, 3}}) {
    const WatchedPoll poll = PollWithoutLimit(looper);
    EXPECT_FALSE(poll.woken_by_watchdog);
    EXPECT_EQ(poll.result, EasyLooper::kPollCallback);
    EXPECT_EQ(handler->Whats(), expected);
  }
}

}  // namespace
