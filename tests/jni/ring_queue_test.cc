#include "jni/ring_queue.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(10);

// Test messages are plain integers carried in the pointer itself.
void* AsMessage(uintptr_t value) { return reinterpret_cast<void*>(value); }
uintptr_t FromMessage(void* message) { return reinterpret_cast<uintptr_t>(message); }

// Whether thread `tid` of this process sleeps in the kernel now.
bool Sleeping(pid_t tid) {
  const std::string stat = orv::test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Waits (bounded) until thread `tid` of this process sleeps in the kernel.
bool WaitUntilSleeping(pid_t tid) { return orv::test::WaitUntil([tid] { return Sleeping(tid); }, kDeadline); }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST(RingQueueTest, CapacityIsRoundedUpToAPowerOfTwo) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {1024, 1024}, {512, 512}, {3000, 4096}, {1000, 1024}, {100, 128}, {2, 2}, {1, 2}, {0, 2},
      {RingQueue::kMaxCapacity + 1, RingQueue::kMaxCapacity}, {UINT32_MAX, RingQueue::kMaxCapacity},
  };
  for (const auto& [asked, expected] : cases) {
    EXPECT_EQ(RingQueue::RoundCapacity(asked), expected) << asked;
  }
  RingQueue queue(100);
  EXPECT_EQ(queue.capacity(), 128u);
}

// Fills the queue, overflows it, empties it and fills it again, for several
// laps and across the wrap of the 32-bit sequence numbers; with the queue's
// own slots and with caller-given ones; taken by timed pops or by takes that
// never wait.
TEST(RingQueueTest, FullQueueRefusesAndKeepsOrderLapAfterLap) {
  struct Case {
    uint32_t capacity;
    uint64_t first_ticket;
    bool own_storage;
    bool try_pop;
  };
  const Case cases[] = {
      {1024, 0, true, false},
      {4, 0, false, false},
      {8, UINT32_MAX - 20, true, false},
      {2, UINT32_MAX - 2, true, false},
      {4, UINT32_MAX - 6, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " first ticket " << c.first_ticket
                                    << (c.try_pop ? " TryPop" : " Pop"));
    std::vector<RingSlot> storage(c.own_storage ? 0 : c.capacity);
    RingQueue queue(c.capacity, c.own_storage ? nullptr : storage.data(), c.first_ticket);
    // 0 with the oldest message, -1 with null when there is none.
    auto take = [&](void** out, nanoseconds limit) {
      if (!c.try_pop) return queue.Pop(out, limit);
      return queue.TryPop(out) ? 0 : -1;
    };
    uintptr_t next_in = 1;
    uintptr_t next_out = 1;
    for (int lap = 0; lap < 6; ++lap) {
      for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(queue.Push(AsMessage(next_in++)));
      ASSERT_FALSE(queue.Push(AsMessage(999999))) << "lap " << lap;
      ASSERT_EQ(queue.Count(), c.capacity);
      // Half out, refill, then all out: the refused push left no hole.
      for (uint32_t i = 0; i < (c.capacity + 1) / 2; ++i) {
        void* out = nullptr;
        ASSERT_EQ(take(&out, seconds(1)), 0);
        ASSERT_EQ(FromMessage(out), next_out++);
      }
      while (queue.Push(AsMessage(next_in))) ++next_in;
      while (queue.Count() > 0) {
        void* out = nullptr;
        ASSERT_EQ(take(&out, seconds(1)), 0);
        ASSERT_EQ(FromMessage(out), next_out++);
      }
      // None left, and looking claimed no ticket: the next lap pairs.
      void* none = AsMessage(1);
      EXPECT_EQ(take(&none, nanoseconds(100)), -1);
      EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(next_out, next_in);
  }
}

TEST(RingQueueTest, TimedPopOnEmptyQueueLeavesPairingIntact) {
  RingQueue queue(8);
  for (auto limit : {nanoseconds(-1), nanoseconds(0), nanoseconds(100), nanoseconds(milliseconds(5))}) {
    void* out = AsMessage(7);
    EXPECT_EQ(queue.Pop(&out, limit), -1);
    EXPECT_EQ(out, nullptr);
  }
  ASSERT_TRUE(queue.Push(AsMessage(41)));
  ASSERT_TRUE(queue.Push(AsMessage(42)));
  void* out = nullptr;
  ASSERT_EQ(queue.Pop(&out), 0);
  EXPECT_EQ(FromMessage(out), 41u);
  ASSERT_EQ(queue.Pop(&out), 0);
  EXPECT_EQ(FromMessage(out), 42u);
  EXPECT_EQ(queue.Count(), 0u);
}

// Wakes every thread sleeping on any slot of `storage`, as a push does for
// the slot it fills. A test calls it only to free its own threads after a
// check failed.
void WakeEverySlot(std::vector<RingSlot>& storage) {
  for (RingSlot& slot : storage) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&slot.sequence), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }
}

TEST(RingQueueTest, SleepingConsumersEachGetOneOfTwoLaterPushes) {
  // The slots are the test's own, so that it can wake its consumers itself
  // when a push fails to (they would sleep for ever otherwise).
  std::vector<RingSlot> storage(16);
  RingQueue queue(16, storage.data());
  std::atomic<pid_t> tids[2] = {{0}, {0}};
  std::atomic<int> returned{0};
  uintptr_t got[2] = {0, 0};
  int results[2] = {1, 1};
  bool pushed = false;
  // Ends the consumers' waits however the test ends: the two messages come,
  // and a consumer a push left asleep is woken here (the check below has
  // failed by then). A consumer that still does not return within the
  // deadline would hold the test until ctest's time-out: it ends the binary
  // with a message instead.
  auto finish = [&] {
    if (!pushed) {
      pushed = true;
      queue.Push(AsMessage(1));
      queue.Push(AsMessage(2));
    }
    if (returned.load() == 2) return;
    WakeEverySlot(storage);
    if (orv::test::WaitUntil([&] { return returned.load() == 2; }, kDeadline)) return;
    std::fprintf(stderr, "a consumer of the ring queue never returned from its pop\n");
    std::_Exit(1);
  };
  std::vector<orv::test::ScopedThread> consumers;
  consumers.reserve(2);
  for (int i = 0; i < 2; ++i) {
    consumers.emplace_back([&, i] {
      tids[i] = CurrentTid();
      void* out = nullptr;
      // One waits without a limit, one with the longest limit there is.
      results[i] = i == 0 ? queue.Pop(&out) : queue.Pop(&out, nanoseconds::max());
      got[i] = FromMessage(out);
      returned.fetch_add(1);
    }, finish);
  }
  for (auto& tid : tids) {
    ASSERT_TRUE(orv::test::WaitUntil([&] { return tid.load() != 0; }, kDeadline));
    ASSERT_TRUE(WaitUntilSleeping(tid.load()));
  }
  pushed = true;
  ASSERT_TRUE(queue.Push(AsMessage(1)));
  ASSERT_TRUE(queue.Push(AsMessage(2)));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return returned.load() == 2; }, seconds(5)))
      << "the pushes woke " << returned.load() << " of the two sleeping consumers";
  for (auto& consumer : consumers) consumer.Join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(got[0] + got[1], 3u);
  EXPECT_NE(got[0], got[1]);
}

// A consumer waiting for a message sleeps until one comes, and leaves it
// queued for a pop.
TEST(RingQueueTest, WaitReadySleepsUntilAMessageComesAndTakesNothing) {
  std::vector<RingSlot> storage(4);
  RingQueue queue(4, storage.data());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ready{false};
  orv::test::ScopedThread waiter([&] {
    tid = CurrentTid();
    queue.WaitReady();
    ready = true;
  }, [&] {
    if (ready.load()) return;
    queue.Push(AsMessage(9));
    WakeEverySlot(storage);
  });
  ASSERT_TRUE(orv::test::WaitUntil([&] { return tid.load() != 0; }, kDeadline));
  ASSERT_TRUE(orv::test::WaitUntil([&] { return ready.load() || Sleeping(tid.load()); }, kDeadline));
  ASSERT_FALSE(ready.load()) << "returned without a message";
  ASSERT_TRUE(queue.Push(AsMessage(8)));
  EXPECT_TRUE(orv::test::WaitUntil([&] { return ready.load(); }, seconds(5))) << "the push woke no waiter";
  waiter.Join();
  EXPECT_EQ(queue.Count(), 1u);
  queue.WaitReady();  // a message is there: at once
  void* out = nullptr;
  ASSERT_EQ(queue.Pop(&out, nanoseconds(0)), 0);
  EXPECT_EQ(FromMessage(out), 8u);
}

TEST(RingQueueTest, DrainNeverWaits) {
  RingQueue queue(4);
  std::vector<uintptr_t> discarded;
  auto discard = [&](void* message) { discarded.push_back(FromMessage(message)); };
  EXPECT_EQ(queue.Drain(discard), 0u);

  for (uintptr_t i = 1; i <= 4; ++i) ASSERT_TRUE(queue.Push(AsMessage(i)));
  // A full queue that took a fifth message would leave the slots out of
  // step, and the drain and pop below would never return.
  ASSERT_FALSE(queue.Push(AsMessage(5)));
  ASSERT_EQ(queue.Drain(discard), 4u);
  EXPECT_EQ(discarded, (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.Drain(discard), 0u);

  // Still pairs after the drain.
  ASSERT_TRUE(queue.Push(AsMessage(6)));
  void* out = nullptr;
  ASSERT_EQ(queue.Pop(&out, seconds(1)), 0);
  EXPECT_EQ(FromMessage(out), 6u);
}

// Producers push numbered messages and push a refused one again until it is
// taken; consumers pop with short limits. The consumers start only once the
// queue has refused a push, so the full queue is part of every run. Every
// message arrives exactly once, and each consumer sees each producer's
// messages in the order they were pushed.
TEST(RingQueueTest, ManyProducersAndConsumersLoseAndReorderNothing) {
  struct Case {
    int producers;
    int consumers;
    uint32_t capacity;
  };
  const Case cases[] = {{1, 1, 8}, {4, 1, 16}, {4, 2, 64}, {3, 3, 4}, {2, 4, 2}};
  constexpr uintptr_t kPerProducer = 20000;
  // Message = producer << kShift | number (numbers from 1).
  constexpr int kShift = 20;
  static_assert(kPerProducer < (uintptr_t{1} << kShift), "numbers fit below the producer id");
  using Clock = std::chrono::steady_clock;

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.producers << " producers, " << c.consumers << " consumers, capacity "
                                    << c.capacity);
    RingQueue queue(c.capacity);
    const uintptr_t total = kPerProducer * static_cast<uintptr_t>(c.producers);
    std::atomic<bool> refused{false};
    std::atomic<uintptr_t> received{0};
    std::atomic<bool> order_broken{false};
    std::vector<std::vector<uint8_t>> seen(c.producers, std::vector<uint8_t>(kPerProducer + 1, 0));
    // The bound is on progress: a lost message (or a thread that hangs)
    // leaves the consumers without one for kDeadline. How fast the queue
    // moves is the benchmark's business (bench/jni).
    auto now = [] { return Clock::now().time_since_epoch().count(); };
    std::atomic<Clock::rep> last_taken{now()};
    auto stalled = [&] { return now() - last_taken.load() > Clock::duration(kDeadline).count(); };
    // Only a pop frees a slot of a full queue: a refused push looks for one
    // for a moment (a quiet machine's consumers are that quick), then sleeps
    // until one comes. (Producers that spun on yield instead were put back
    // behind every other thread of a loaded machine at each refusal, while
    // the consumers waited for their messages: a whole row took longer than
    // the bound.)
    constexpr int kLooks = 20000;
    std::mutex pop_mutex;
    std::condition_variable popped;
    std::atomic<int> waiting{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p) {
      threads.emplace_back([&, p] {
        for (uintptr_t n = 1; n <= kPerProducer; ++n) {
          void* message = AsMessage((static_cast<uintptr_t>(p) << kShift) | n);
          for (;;) {
            // Read before the push: a pop that frees the slot comes after it.
            const uintptr_t popped_before = received.load();
            if (queue.Push(message)) break;
            refused = true;
            bool freed = false;
            for (int look = 0; look < kLooks && !freed; ++look) freed = received.load() != popped_before;
            if (freed) continue;
            std::unique_lock<std::mutex> lock(pop_mutex);
            waiting.fetch_add(1);
            // Looked at again every 100 ms: the stall bound is checked there.
            popped.wait_for(lock, milliseconds(100), [&] { return received.load() != popped_before || stalled(); });
            waiting.fetch_sub(1);
            if (stalled()) return;
          }
        }
      });
    }
    std::vector<std::vector<uintptr_t>> last(c.consumers, std::vector<uintptr_t>(c.producers, 0));
    std::vector<std::vector<uintptr_t>> taken(c.consumers);
    for (int k = 0; k < c.consumers; ++k) {
      threads.emplace_back([&, k] {
        while (!refused.load() && !stalled()) std::this_thread::yield();
        while (received.load() < total && !stalled()) {
          void* out = nullptr;
          if (queue.Pop(&out, milliseconds(2)) != 0) continue;
          const uintptr_t value = FromMessage(out);
          const int producer = static_cast<int>(value >> kShift);
          const uintptr_t number = value & ((uintptr_t{1} << kShift) - 1);
          if (producer >= c.producers || number <= last[k][producer]) order_broken = true;
          if (producer < c.producers) last[k][producer] = number;
          taken[k].push_back(value);
          last_taken.store(now());
          received.fetch_add(1);
          // One slot freed: one waiting producer is woken to fill it.
          if (waiting.load() > 0) {
            { std::lock_guard<std::mutex> lock(pop_mutex); }
            popped.notify_one();
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(refused.load());
    EXPECT_FALSE(order_broken.load());
    ASSERT_EQ(received.load(), total) << "no message taken for " << kDeadline.count() << " s";
    // Exactly once: every number of every producer, no repeats.
    size_t repeats = 0;
    for (const auto& list : taken) {
      for (uintptr_t value : list) {
        uint8_t& mark = seen[value >> kShift][value & ((uintptr_t{1} << kShift) - 1)];
        repeats += mark;
        mark = 1;
      }
    }
    EXPECT_EQ(repeats, 0u);
    EXPECT_EQ(queue.Count(), 0u);
    void* none = nullptr;
    EXPECT_EQ(queue.Pop(&none, nanoseconds(100)), -1);
  }
}

}  // namespace
