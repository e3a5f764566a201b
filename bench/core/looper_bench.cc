// Message loop: post-to-delivery latency across threads and throughput of one
// producer feeding one loop, each next to a plain mutex + condition-variable
// queue doing the same work in the same run.
//
// Latency: the producer posts one message, stamped with the send time, and
// waits until it has been handled before posting the next, so every message
// finds the loop asleep and the figure includes the wake-up. Reported as the
// manual iteration time and as the counters p50_us and p99_us.
// Throughput: the producer posts a batch as fast as it can; the iteration
// ends when the last message of the batch has been handled.
//
//   build/<dir>/bench/core/core_looper_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/looper.h"
#include "core/thread.h"
#include "core/time_utils.h"

namespace {

constexpr int kBatch = 10000;  // messages per throughput iteration

// Median and 99th percentile of the collected latencies, as counters.
void ReportPercentiles(benchmark::State& state, std::vector<int64_t>& latencies_ns) {
  if (latencies_ns.empty()) return;
  std::sort(latencies_ns.begin(), latencies_ns.end());
  auto at = [&](double fraction) {
    const size_t index = std::min(latencies_ns.size() - 1, static_cast<size_t>(fraction * latencies_ns.size()));
    return static_cast<double>(latencies_ns[index]) / 1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Spins (yielding) until `counter` reaches `target`.
void AwaitCount(const std::atomic<int64_t>& counter, int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// --- the message loop -------------------------------------------------------

class StampHandler : public orv::EasyHandler {
 public:
  void HandleMessage(orv::EasyMessage& message) override {
    if (message.param1 == 1) {
      const int64_t sent = *static_cast<int64_t*>(message.obj);
      last_latency_ns.store(orv::GetUptimeNs() - sent, std::memory_order_relaxed);
    }
    handled.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> last_latency_ns{0};
};

struct LoopFixture {
  LoopFixture() : thread(std::make_shared<orv::HandlerThread>("bench_loop")), handler(std::make_shared<StampHandler>()) {
    thread->Start(thread);
    looper = thread->GetLooper();
  }
  ~LoopFixture() {
    thread->RequestExit();
    thread->Join();
  }
  std::shared_ptr<orv::HandlerThread> thread;
  std::shared_ptr<StampHandler> handler;
  std::shared_ptr<orv::EasyLooper> looper;
};

void BM_LooperPostToDelivery(benchmark::State& state) {
  LoopFixture loop;
  std::vector<int64_t> latencies;
  int64_t sent_at = 0;
  int64_t expected = 0;
  for (auto _ : state) {
    orv::EasyMessage message;
    message.param1 = 1;
    message.obj = &sent_at;  // read by the handler before `handled` moves on
    sent_at = orv::GetUptimeNs();
    loop.looper->SendMessage(loop.handler, message);
    AwaitCount(loop.handler->handled, ++expected);
    const int64_t latency = loop.handler->last_latency_ns.load(std::memory_order_relaxed);
    latencies.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  ReportPercentiles(state, latencies);
}
BENCHMARK(BM_LooperPostToDelivery)->UseManualTime()->Iterations(20000);

void BM_LooperThroughput(benchmark::State& state) {
  LoopFixture loop;
  int64_t expected = 0;
  orv::EasyMessage message;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) loop.looper->SendMessage(loop.handler, message);
    expected += kBatch;
    AwaitCount(loop.handler->handled, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["wakes_per_msg"] =
      static_cast<double>(loop.looper->WakeCount()) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_LooperThroughput)->UseRealTime();

// --- the plain queue ----------------------------------------------------------

// A deque under a mutex, with a consumer thread waiting on a condition. It
// carries what the looper carries (handler reference and message record) and
// delivers through the same HandleMessage, so only the queueing differs.
class PlainQueue {
 public:
  PlainQueue() : consumer_([this] { Consume(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void Post(const std::shared_ptr<orv::EasyHandler>& handler, const orv::EasyMessage& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Item{handler, message});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::shared_ptr<orv::EasyHandler> handler;
    orv::EasyMessage message;
  };
  void Consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item.handler->HandleMessage(item.message);
      item.handler.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_PlainQueuePostToDelivery(benchmark::State& state) {
  PlainQueue queue;
  auto handler = std::make_shared<StampHandler>();
  std::vector<int64_t> latencies;
  int64_t sent_at = 0;
  int64_t expected = 0;
  for (auto _ : state) {
    orv::EasyMessage message;
    message.param1 = 1;
    message.obj = &sent_at;
    sent_at = orv::GetUptimeNs();
    queue.Post(handler, message);
    AwaitCount(handler->handled, ++expected);
    const int64_t latency = handler->last_latency_ns.load(std::memory_order_relaxed);
    latencies.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  ReportPercentiles(state, latencies);
}
BENCHMARK(BM_PlainQueuePostToDelivery)->UseManualTime()->Iterations(20000);

void BM_PlainQueueThroughput(benchmark::State& state) {
  PlainQueue queue;
  auto handler = std::make_shared<StampHandler>();
  int64_t expected = 0;
  orv::EasyMessage message;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Post(handler, message);
    expected += kBatch;
    AwaitCount(handler->handled, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainQueueThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
