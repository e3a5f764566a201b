// Dialog API layer: cost of one synchronous request round trip through
// "abs_handler_thread" (build the request, post, wait for the answer) and of
// an asynchronous request until its completion, next to the floor: the same
// request handed to a second thread and answered through a plain mutex and
// condition variables (the least a request-reply between two threads costs).
//
//   build/<dir>/bench/api/api_abs_layer_bench
//
// BM_SyncRoundTripVsFloor runs both in every iteration (paired, see
// common/paired.h): ours_ns and floor_ns per request, ratio. Target: ratio
// at most 1.5 (the layer also logs, checks and routes every request).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "api/orv_abs_layer.h"
#include "common/paired.h"
#include "core/log.h"

namespace {

using orvsdk::OrvAbsLayer;

// An operation that does no work, so only the layer's own cost is measured.
class NullOpHandler : public OrvAbsLayer::OrvAbsLayerHandler {
 public:
  using OrvAbsLayerHandler::OrvAbsLayerHandler;
  int32_t HandleSetParam(OrvApiRequest&) override { return 0; }
};

std::unique_ptr<OrvAbsLayer> MakeLayer() {
  OrvAbsLayer::Options options;
  options.make_handler = [](OrvAbsLayer* layer) { return std::make_shared<NullOpHandler>(layer); };
  return std::make_unique<OrvAbsLayer>(std::move(options));
}

void BM_SyncRequestRoundTrip(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);  // the layer logs every request
  auto layer = MakeLayer();
  for (auto _ : state) {
    auto request = std::make_shared<OrvApiRequest>();
    request->params["param_set_key"] = "k";
    benchmark::DoNotOptimize(layer->SetParam(std::move(request)));
  }
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_SyncRequestRoundTrip)->UseRealTime();

void OnDone(void* user_data, int32_t, const char*) {
  static_cast<std::atomic<int64_t>*>(user_data)->fetch_add(1, std::memory_order_release);
}

void BM_AsyncRequestToCompletion(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);
  auto layer = MakeLayer();
  std::atomic<int64_t> done{0};
  int64_t expected = 0;
  for (auto _ : state) {
    auto request = std::make_shared<OrvApiRequest>();
    request->async = true;
    request->on_completion = &OnDone;
    request->completion_user_data = &done;
    layer->SetParam(std::move(request));
    ++expected;
    while (done.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_AsyncRequestToCompletion)->UseRealTime();

// The floor: one server thread that takes a request, runs the operation and
// answers, with a mutex and two condition variables.
class RequestReply {
 public:
  RequestReply() : handler_(nullptr), server_([this] { Serve(); }) {}
  ~RequestReply() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    request_ready_.notify_one();
    server_.join();
  }
  int32_t Call(std::shared_ptr<OrvApiRequest> request) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = std::move(request);
    answered_ = false;
    request_ready_.notify_one();
    answer_ready_.wait(lock, [this] { return answered_; });
    return answer_;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      request_ready_.wait(lock, [this] { return pending_ != nullptr || stop_; });
      if (stop_) return;
      std::shared_ptr<OrvApiRequest> request = std::move(pending_);
      pending_ = nullptr;
      lock.unlock();
      const int32_t answer = handler_.HandleSetParam(*request);
      lock.lock();
      answer_ = answer;
      answered_ = true;
      answer_ready_.notify_one();
    }
  }
  NullOpHandler handler_;
  std::mutex mutex_;
  std::condition_variable request_ready_;
  std::condition_variable answer_ready_;
  std::shared_ptr<OrvApiRequest> pending_;
  bool answered_ = false;
  bool stop_ = false;
  int32_t answer_ = 0;
  std::thread server_;
};

void BM_FloorRequestReply(benchmark::State& state) {
  RequestReply floor;
  for (auto _ : state) {
    auto request = std::make_shared<OrvApiRequest>();
    request->params["param_set_key"] = "k";
    benchmark::DoNotOptimize(floor.Call(std::move(request)));
  }
}
BENCHMARK(BM_FloorRequestReply)->UseRealTime();

void BM_SyncRoundTripVsFloor(benchmark::State& state) {
  SetLogLevel(kLogLevelNone);
  auto layer = MakeLayer();
  RequestReply floor;
  orv::bench::RunPaired(
      state, 500,
      [&] {
        auto request = std::make_shared<OrvApiRequest>();
        request->params["param_set_key"] = "k";
        benchmark::DoNotOptimize(layer->SetParam(std::move(request)));
      },
      [&] {
        auto request = std::make_shared<OrvApiRequest>();
        request->params["param_set_key"] = "k";
        benchmark::DoNotOptimize(floor.Call(std::move(request)));
      });
  SetLogLevel(kLogLevelVerbose);
}
BENCHMARK(BM_SyncRoundTripVsFloor)->Iterations(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
