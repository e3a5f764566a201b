// Dialog API layer: cost of one synchronous request round trip through
// "abs_handler_thread" (build the request, post, wait for the answer) and of
// an asynchronous request until its completion, next to calling the same
// operation directly.
//
//   build/<dir>/bench/api/api_abs_layer_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "api/orv_abs_layer.h"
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

void BM_DirectOperationCall(benchmark::State& state) {
  NullOpHandler handler(nullptr);
  for (auto _ : state) {
    auto request = std::make_shared<OrvApiRequest>();
    request->params["param_set_key"] = "k";
    benchmark::DoNotOptimize(handler.HandleSetParam(*request));
  }
}
BENCHMARK(BM_DirectOperationCall);

}  // namespace

BENCHMARK_MAIN();
