// The worker thread's joins: several joiners, a bounded wait and a leave at
// once, while the thread still runs. Under ThreadSanitizer a join that
// touches the thread object outside its lock is reported here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "transport/web_socket_agent.h"

namespace {

using namespace std::chrono_literals;
using orv::test::Latch;

// Runs until `release` is set.
class HeldWorker : public transport::engine::AsyncBase {
 public:
  HeldWorker() : AsyncBase("held_worker") {}
  ~HeldWorker() override { join(); }
  void run() override {
    runs++;
    started.Set();
    release.Wait(10s);
  }
  int onError(const std::string&) override { return 0; }

  std::atomic<int> runs{0};
  Latch started;
  Latch release;
};

TEST(AsyncBaseTest, JoinersBoundedWaitAndLeaveMeetOnARunningThread) {
  auto worker = std::make_shared<HeldWorker>();
  ASSERT_TRUE(worker->start());
  ASSERT_TRUE(worker->started.Wait());

  std::atomic<int> joined{0};
  std::atomic<int> bounded_ended{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      worker->join();
      joined++;
    });
  }
  callers.emplace_back([&] {
    if (worker->joinFor(10s)) bounded_ended++;
  });
  // The thread still runs: a bounded wait of no time reports it running.
  EXPECT_FALSE(worker->joinFor(0ms));

  worker->release.Set();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(3, joined.load());
  EXPECT_EQ(1, bounded_ended.load());
  EXPECT_EQ(1, worker->runs.load());
  // Ended and joined: nothing is left to leave running.
  EXPECT_FALSE(worker->leaveRunning(worker));
}

TEST(AsyncBaseTest, ALeftThreadKeepsItsObjectUntilItEnds) {
  auto worker = std::make_shared<HeldWorker>();
  std::weak_ptr<HeldWorker> seen = worker;
  ASSERT_TRUE(worker->start());
  ASSERT_TRUE(worker->started.Wait());
  Latch* release = &worker->release;
  ASSERT_TRUE(worker->leaveRunning(worker));
  worker.reset();
  EXPECT_FALSE(seen.expired());
  release->Set();
  EXPECT_TRUE(orv::test::WaitUntil([&] { return seen.expired(); }, 10s));
}

}  // namespace
