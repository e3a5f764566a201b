// Cost of the protocol layer for one recognition turn, and the time the
// client adds between the server's final event and the requester's callback.
//
//   build/<dir>/bench/cloud/cloud_bench
//
// BM_TurnCommands: building a turn's commands (StartRecognition with its
//   usual keys and the context, StopRecognition); items = commands.
// BM_TurnEvents: converting a turn's server messages (RecognitionStarted,
//   two RecognitionResultChanged, RecognitionCompleted) into events and
//   dispatching them to a callback; items = messages.
// BM_FinalEventToCallback: full turns against the local stand-in over
//   loopback; each iteration's time is the span from the stand-in's clock
//   reading just before it sends RecognitionCompleted to the callback
//   (CLOCK_MONOTONIC is shared by both processes). Counters: median and p90
//   in microseconds. The span also holds the stand-in's own JSON and framing
//   work after its clock reading, so it is an upper bound of the client's
//   share. Target: median under 1 ms.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_event.h"
#include "cloud/request_params.h"
#include "cloud/result_converter.h"
#include "core/log.h"
#include "platform/android_log.h"
#include "transport/ws_frame.h"
#ifdef ORV_BENCH_STANDIN
#include "support/standin.h"
#endif

namespace {

const char* const kContext =
    "{\"app\":{\"code\":\"01B\",\"version\":\"2.5.6\"},\"sdk\":{\"version\":\"2.5.6\"},"
    "\"system\":{\"os\":\"android\"},\"custom\":{}}";

void Quiet() {
  static const bool done = [] {
    orv::platform::SetLogToStderr(false);
    SetLogLevel(kLogLevelNone);
    return true;
  }();
  (void)done;
}

void BM_TurnCommands(benchmark::State& state) {
  Quiet();
  KivRequestParam params;
  params.setParam("appkey", "bench-key");
  params.setParam("format", "opus");
  params.setParam("sample_rate", "16000");
  params.setParam("enable_intermediate_result", "true");
  params.setParam("enable_punctuation_prediction", "true");
  params.setParam("max_end_silence", "800");
  params.setContext(kContext);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string start = params.getStartCommand();
    std::string stop = params.getStopCommand();
    bytes += start.size() + stop.size();
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(stop);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TurnCommands);

std::string ServerEvent(const char* name, const char* result) {
  std::string text = std::string("{\"header\":{\"message_id\":\"5b0c2f6e9d7a4c1e8f3a2b1c0d9e8f7a\",\"name\":\"") + name +
                     "\",\"namespace\":\"SpeechRecognizer\",\"status\":20000000,\"status_text\":"
                     "\"Gateway:SUCCESS:Success.\",\"task_id\":\"0a1b2c3d4e5f60718293a4b5c6d7e8f9\"},\"payload\":{";
  if (result != nullptr) text += std::string("\"result\":\"") + result + "\",\"index\":1,\"time\":1220";
  return text + "}}";
}

void Count(KivEvent* event, void* user) {
  static_cast<std::atomic<int64_t>*>(user)->fetch_add(event->getStatusCode() != 0 ? 1 : 0,
                                                       std::memory_order_relaxed);
}

void BM_TurnEvents(benchmark::State& state) {
  Quiet();
  std::vector<util::WebsocketFrame> frames;
  for (const std::string& text :
       {ServerEvent("RecognitionStarted", nullptr), ServerEvent("RecognitionResultChanged", "what is the"),
        ServerEvent("RecognitionResultChanged", "what is the weather"),
        ServerEvent("RecognitionCompleted", "what is the weather like today")}) {
    util::WebsocketFrame frame;
    frame.opcode = transport::kOpText;
    frame.payload.assign(text.begin(), text.end());
    frames.push_back(frame);
  }
  IWebSocketFrameResultConverter converter("UTF-8");
  std::atomic<int64_t> seen{0};
  KivSpeechCallback table;
  table.setOnRecognitionStarted(&Count, &seen);
  table.setOnRecognitionResultChanged(&Count, &seen);
  table.setOnRecognitionCompleted(&Count, &seen);
  for (auto _ : state) {
    for (const auto& frame : frames) {
      std::unique_ptr<KivEvent> event = converter.convertResult(frame);
      KivEvent copy = *event;  // the session hands its owner a copy
      table.Dispatch(&copy);
    }
  }
  if (seen.load() != state.iterations() * 4) state.SkipWithError("events lost");
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_TurnEvents);

#ifdef ORV_BENCH_STANDIN

struct Latency {
  std::mutex mutex;
  std::vector<double> us;
  double last = 0;
};

void OnCompleted(KivEvent* event, void* user) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& text = event->getResponse();
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return;
  const Json::Value& sent = root["payload"]["sent_ns"];
  if (!sent.isIntegral()) return;
  auto* latency = static_cast<Latency*>(user);
  std::lock_guard<std::mutex> lock(latency->mutex);
  latency->last = static_cast<double>(now - sent.asInt64()) / 1000.0;
  latency->us.push_back(latency->last);
}

void BM_FinalEventToCallback(benchmark::State& state) {
  Quiet();
  setenv("ORV_SOURCE_DIR", ORV_BENCH_SOURCE_DIR, 0);
  orv::test::Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  static orv::test::Standin standin(options);
  if (!standin.ok()) {
    state.SkipWithError(standin.error().c_str());
    return;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(standin.wsPort()) + "/cloud/t=bench";
  Latency latency;
  KivSpeechCallback table;
  table.setOnRecognitionCompleted(&OnCompleted, &latency);
  KivClient client;
  for (auto _ : state) {
    std::unique_ptr<KivRequest> request(client.createRecognizerRequest(&table, nullptr));
    request->setParam("Url", url.c_str());
    request->setParam("Host", "127.0.0.1");
    if (request->start() != 0 || request->stop() != 0) {
      state.SkipWithError("turn failed");
      return;
    }
    std::lock_guard<std::mutex> lock(latency.mutex);
    state.SetIterationTime(latency.last / 1e6);
  }
  std::vector<double> us = latency.us;
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}
BENCHMARK(BM_FinalEventToCallback)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

#endif  // ORV_BENCH_STANDIN

}  // namespace

BENCHMARK_MAIN();
