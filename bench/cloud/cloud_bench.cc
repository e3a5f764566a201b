// Cost of the protocol layer for one recognition turn, and the time the
// client adds between the server's final event and the requester's callback.
//
//   build/<dir>/bench/cloud/cloud_bench
//
// BM_TurnCommands: building a turn's commands (StartRecognition with its
//   usual keys and the context, StopRecognition), paired with the floor:
//   bare jsoncpp building the same documents (a fresh message id from
//   libuuid, the context parsed from the same text) and writing them with
//   its compact writer. The bench checks first that both give the same
//   documents. Counters (paired, see common/paired.h): ours_ns, floor_ns per
//   turn, ratio. Target: ratio at most 1.2.
// BM_TurnEvents: converting a turn's server messages (RecognitionStarted,
//   two RecognitionResultChanged, RecognitionCompleted) into events and
//   dispatching them to a callback, paired with the floor: bare jsoncpp
//   parsing the same texts, reading the header's name and status, and handing
//   a copy of the text to a function. The argument is the length of the
//   results (0: a few words; 300, 6000, 60000 bytes of text). Target: ratio
//   at most 1.2 for a few words, 1.08 for the sized results.
// BM_ConverterLine: converting one server message (RecognitionCompleted with
//   a result of the argument's length: 300 or 6000 bytes) with its debug
//   line written (process-wide level 1, to a log that discards it), paired
//   with the same conversion with the line dropped (level 3). Target: ratio
//   at most 1.3.
// BM_StartCommandLogged: a start command built and logged as the session
//   logs it (its credentials hidden, at debug level), paired with building it
//   alone, at the process-wide level of the argument (3: warning, the line
//   is dropped; 0: verbose, the line is written, to a log that discards it;
//   the line is made from the command's value, as the sessions make it).
//   Target: at most 1.05 at level 3, 1.3 at level 0.
// BM_FinalEventToCallback: full turns against the local stand-in over
//   loopback; each iteration's time is the span from the stand-in's clock
//   reading just before it sends RecognitionCompleted to the callback
//   (CLOCK_MONOTONIC is shared by both processes). Counters: median and p90
//   in microseconds. The span also holds the stand-in's own JSON and framing
//   work after its clock reading, so it is an upper bound of the client's
//   share. Target: median under 1 ms.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/kiv_client.h"
#include "cloud/kiv_event.h"
#include "cloud/kiv_session.h"
#include "cloud/request_params.h"
#include "cloud/result_converter.h"
#include "common/paired.h"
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

// The floor of one command: the document built member by member with
// jsoncpp and written by its compact writer.
class BareCommands {
 public:
  BareCommands() {
    builder_["indentation"] = "";
    writer_.reset(builder_.newStreamWriter());
    reader_.reset(Json::CharReaderBuilder().newCharReader());
    task_id_ = NewId();
  }
  std::string Start() {
    Json::Value root(Json::objectValue);
    root["header"] = Header("StartRecognition");
    Json::Value& payload = root["payload"];
    payload["format"] = "opus";
    payload["sample_rate"] = 16000;
    payload["max_end_silence"] = 800;
    payload["enable_intermediate_result"] = true;
    payload["enable_punctuation_prediction"] = true;
    Json::Value context;
    std::string errors;
    if (reader_->parse(kContext, kContext + std::strlen(kContext), &context, &errors)) root["context"] = context;
    return Write(root);
  }
  std::string Stop() {
    Json::Value root(Json::objectValue);
    root["header"] = Header("StopRecognition");
    return Write(root);
  }

 private:
  static std::string NewId() {
    uuid_t id;
    uuid_generate(id);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : id) {
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xF]);
    }
    return text;
  }
  Json::Value Header(const char* name) const {
    Json::Value header(Json::objectValue);
    header["appkey"] = "bench-key";
    header["message_id"] = NewId();
    header["name"] = name;
    header["namespace"] = "SpeechRecognizer";
    header["task_id"] = task_id_;
    return header;
  }
  std::string Write(const Json::Value& root) {
    std::ostringstream out;
    writer_->write(root, &out);
    return out.str();
  }
  Json::StreamWriterBuilder builder_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::unique_ptr<Json::CharReader> reader_;
  std::string task_id_;
};

// The document of a command text with its ids blanked, for comparing.
Json::Value WithoutIds(const std::string& text) {
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return {};
  root["header"]["message_id"] = "";
  root["header"]["task_id"] = "";
  return root;
}

// A turn's usual parameters and the context.
void SetTurnParams(KivRequestParam* params) {
  params->setParam("appkey", "bench-key");
  params->setParam("format", "opus");
  params->setParam("sample_rate", "16000");
  params->setParam("enable_intermediate_result", "true");
  params->setParam("enable_punctuation_prediction", "true");
  params->setParam("max_end_silence", "800");
  params->setContext(kContext);
}

void BM_TurnCommands(benchmark::State& state) {
  Quiet();
  KivRequestParam params;
  SetTurnParams(&params);
  BareCommands bare;
  if (WithoutIds(params.getStartCommand()) != WithoutIds(bare.Start()) ||
      WithoutIds(params.getStopCommand()) != WithoutIds(bare.Stop())) {
    state.SkipWithError("the floor builds other documents than ours");
    return;
  }
  orv::bench::RunPaired(
      state, 200,
      [&] {
        std::string start = params.getStartCommand();
        std::string stop = params.getStopCommand();
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(stop);
      },
      [&] {
        std::string start = bare.Start();
        std::string stop = bare.Stop();
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(stop);
      });
}
BENCHMARK(BM_TurnCommands)->Iterations(200)->UseRealTime();

std::string ServerEvent(const char* name, const std::string& result) {
  std::string text = std::string("{\"header\":{\"message_id\":\"5b0c2f6e9d7a4c1e8f3a2b1c0d9e8f7a\",\"name\":\"") + name +
                     "\",\"namespace\":\"SpeechRecognizer\",\"status\":20000000,\"status_text\":"
                     "\"Gateway:SUCCESS:Success.\",\"task_id\":\"0a1b2c3d4e5f60718293a4b5c6d7e8f9\"},\"payload\":{";
  if (!result.empty()) text += "\"result\":\"" + result + "\",\"index\":1,\"time\":1220";
  return text + "}}";
}

void Count(KivEvent* event, void* user) {
  static_cast<std::atomic<int64_t>*>(user)->fetch_add(event->getStatusCode() != 0 ? 1 : 0,
                                                       std::memory_order_relaxed);
}

// The floor's event: the text, its type and its status.
struct BareEvent {
  std::string text;
  int type = -1;
  int status = 0;
};

void CountBare(const BareEvent* event, void* user) {
  static_cast<std::atomic<int64_t>*>(user)->fetch_add(event->status != 0 ? 1 : 0, std::memory_order_relaxed);
}

void BM_TurnEvents(benchmark::State& state) {
  Quiet();
  const size_t result_bytes = static_cast<size_t>(state.range(0));
  // A result of the argument's length: the words repeated, as a long
  // dictation comes back.
  auto result = [result_bytes](const char* words) {
    std::string text = words;
    while (result_bytes > 0 && text.size() < result_bytes) text += std::string(" ") + words;
    if (result_bytes > 0) text.resize(result_bytes);
    return text;
  };
  std::vector<util::WebsocketFrame> frames;
  for (const std::string& text :
       {ServerEvent("RecognitionStarted", ""), ServerEvent("RecognitionResultChanged", result("what is the")),
        ServerEvent("RecognitionResultChanged", result("what is the weather")),
        ServerEvent("RecognitionCompleted", result("what is the weather like today"))}) {
    util::WebsocketFrame frame;
    frame.opcode = transport::kOpText;
    frame.payload.assign(text.begin(), text.end());
    frames.push_back(frame);
  }
  IWebSocketFrameResultConverter converter("UTF-8");
  std::atomic<int64_t> seen{0};
  const auto table = std::make_shared<KivSpeechCallback>();
  table->setOnRecognitionStarted(&Count, &seen);
  table->setOnRecognitionResultChanged(&Count, &seen);
  table->setOnRecognitionCompleted(&Count, &seen);
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const char* const names[] = {"RecognitionStarted", "RecognitionResultChanged", "RecognitionCompleted"};
  std::atomic<int64_t> bare_seen{0};
  // About the same time per batch at every length.
  const int batch = result_bytes >= 60000 ? 4 : result_bytes >= 6000 ? 30 : 200;
  orv::bench::RunPaired(
      state, batch,
      [&] {
        for (const auto& frame : frames) {
          std::unique_ptr<KivEvent> event = converter.convertResult(frame);
          KivEvent copy = *event;  // the session hands its owner a copy
          table->Dispatch(&copy);
        }
      },
      [&] {
        for (const auto& frame : frames) {
          BareEvent event;
          event.text.assign(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
          Json::Value root;
          std::string errors;
          if (!reader->parse(event.text.data(), event.text.data() + event.text.size(), &root, &errors)) continue;
          const Json::Value& header = root["header"];
          const std::string name = header["name"].asString();
          for (int type = 0; type < 3; ++type) {
            if (name == names[type]) event.type = type;
          }
          event.status = header["status"].asInt();
          BareEvent copy = event;
          CountBare(&copy, &bare_seen);
        }
      });
  if (seen.load() != bare_seen.load()) state.SkipWithError("events lost");
}
BENCHMARK(BM_TurnEvents)->Arg(0)->Arg(300)->Arg(6000)->Arg(60000)->Iterations(200)->UseRealTime();

void BM_ConverterLine(benchmark::State& state) {
  Quiet();
  const size_t result_bytes = static_cast<size_t>(state.range(0));
  std::string result = "what is the weather like today";
  while (result.size() < result_bytes) result += " what is the weather like today";
  result.resize(result_bytes);
  const std::string text = ServerEvent("RecognitionCompleted", result);
  util::WebsocketFrame frame;
  frame.opcode = transport::kOpText;
  frame.payload.assign(text.begin(), text.end());
  IWebSocketFrameResultConverter converter("UTF-8");
  int64_t seen = 0;
  auto convert = [&](int level) {
    SetLogLevel(level);
    std::unique_ptr<KivEvent> event = converter.convertResult(frame);
    seen += event->getStatusCode() != 0 ? 1 : 0;
  };
  orv::bench::RunPaired(
      state, result_bytes >= 6000 ? 30 : 200, [&] { convert(kLogLevelDebug); }, [&] { convert(kLogLevelWarning); });
  SetLogLevel(kLogLevelNone);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ConverterLine)->Arg(300)->Arg(6000)->Iterations(200)->UseRealTime();

void BM_StartCommandLogged(benchmark::State& state) {
  Quiet();
  KivRequestParam params;
  SetTurnParams(&params);
  SetLogLevel(static_cast<int>(state.range(0)));
  orv::bench::RunPaired(
      state, 200,
      [&] {
        std::string start = params.getStartCommand();
        LogKivCommand(kLogLevelDebug, "KivSession", "Header: ", start, &params);
        benchmark::DoNotOptimize(start);
      },
      [&] {
        std::string start = params.getStartCommand();
        benchmark::DoNotOptimize(start);
      });
  SetLogLevel(kLogLevelNone);
}
BENCHMARK(BM_StartCommandLogged)->Arg(3)->Arg(0)->Iterations(200)->UseRealTime();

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
  const auto table = std::make_shared<KivSpeechCallback>();
  table->setOnRecognitionCompleted(&OnCompleted, &latency);
  KivClient client;
  for (auto _ : state) {
    std::unique_ptr<KivRequest> request(client.createRecognizerRequest(table, nullptr));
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
