// Throughput of the callback queue: 1, 2 and 4 producers push into one
// queue of 1024 slots that one consumer empties (the Java binding's shape:
// engine threads producing, one callback thread consuming). The lock-free
// RingQueue runs next to a mutex-guarded bounded queue with a condition
// variable, the natural alternative, with the same refusal on a full queue.
//
//   build/<dir>/bench/jni/bench_ring_queue [--benchmark_repetitions=5]
//
// items_per_second counts messages through the queue (pushed and popped).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "jni/ring_queue.h"

namespace {

constexpr uint32_t kCapacity = 1024;
constexpr uintptr_t kMessagesPerProducer = 200000;
constexpr auto kPopLimit = std::chrono::milliseconds(100);

// A bounded queue behind one mutex; a full queue refuses the push.
class MutexQueue {
 public:
  explicit MutexQueue(size_t capacity) : capacity_(capacity) {}

  bool Push(void* message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (messages_.size() >= capacity_) return false;
      messages_.push_back(message);
    }
    not_empty_.notify_one();
    return true;
  }

  int Pop(void** out, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_empty_.wait_for(lock, limit, [this] { return !messages_.empty(); })) {
      *out = nullptr;
      return -1;
    }
    *out = messages_.front();
    messages_.pop_front();
    return 0;
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<void*> messages_;
};

// One run: `producers` threads push kMessagesPerProducer messages each
// (pushing a refused one again), the calling thread pops them all.
template <typename Queue>
double RunOnce(Queue& queue, int producers) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&queue, &go] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (uintptr_t n = 1; n <= kMessagesPerProducer; ++n) {
        while (!queue.Push(reinterpret_cast<void*>(n))) std::this_thread::yield();
      }
    });
  }
  const uintptr_t total = kMessagesPerProducer * static_cast<uintptr_t>(producers);
  uintptr_t sum = 0;
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (uintptr_t received = 0; received < total;) {
    void* out = nullptr;
    if (queue.Pop(&out, kPopLimit) == 0) {
      sum += reinterpret_cast<uintptr_t>(out);
      ++received;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  for (auto& thread : threads) thread.join();
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(end - start).count();
}

template <typename Queue>
void BM_Queue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Queue queue(kCapacity);
  for (auto _ : state) state.SetIterationTime(RunOnce(queue, producers));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMessagesPerProducer) * producers);
}

void BM_RingQueue(benchmark::State& state) { BM_Queue<RingQueue>(state); }
void BM_MutexQueue(benchmark::State& state) { BM_Queue<MutexQueue>(state); }

BENCHMARK(BM_RingQueue)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexQueue)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
