// Speed of the synthesis engine against the local stand-in of the cloud.
//
//   build/<dir>/bench/tts/tts_engine_bench
//
// BM_FirstAudio: ttssdk_play to the first data callback that carries audio
//   (loopback stand-in, no effects, agc off, log level warning), alternating
//   in the run with the floor: a bare transport::engine::webSocketAgent
//   client that connects, sends the same StartSynthesis text and waits for
//   its first binary message. Counters: median and p90 of both in
//   microseconds and the ratio of the medians. Target: ratio at most 1.25.
// BM_PlayerBlock/<effects>: one 20 ms block of speech-like audio through the
//   player path (TtsPlayerThread::DataCallBack to the data callback and the
//   volume meter, for a task that runs against the stand-in), alternating
//   with the same block through TtsEffectorItf alone with the same effect
//   string. Counters: median per block of both in microseconds and their
//   ratio. Targets: "pitch 100 tempo -s 1.5" at most 1.1x; no effects under
//   20 us.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/request_params.h"
#include "core/log.h"
#include "platform/android_log.h"
#include "support/speech_like.h"
#include "support/standin.h"
#include "support/test_paths.h"
#include "transport/web_socket_agent.h"
#include "transport/websocket_tcp.h"
#include "tts/tts_params.h"
#include "tts/tts_player_thread.h"
#include "tts/tts_sound_mgr.h"
#include "tts/ttssdk_itf.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlockSamples = 320;  // 20 ms at 16 kHz
constexpr int kFirstAudioRounds = 40;
constexpr int kBlocks = 1500;
constexpr auto kWait = std::chrono::seconds(10);

void Quiet() {
  orv::platform::SetLogToStderr(false);
  SetLogLevel(kLogLevelWarning);
}

orv::test::Standin::Options StandinOptions() {
  setenv("ORV_SOURCE_DIR", ORV_BENCH_SOURCE_DIR, 0);
  orv::test::Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  options.scenario = "cloud";
  return options;
}

// One stand-in for the run, stopped when the program ends.
orv::test::Standin* TheStandin() {
  static orv::test::Standin standin(StandinOptions());
  return &standin;
}

std::string Url(const std::string& options) {
  return "ws://127.0.0.1:" + std::to_string(TheStandin()->wsPort()) + "/cloud" + (options.empty() ? "" : "/" + options);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- first audio ---------------------------------------------------------------

struct FirstAudio {
  std::mutex mutex;
  std::condition_variable changed;
  bool audio = false;
  bool ended = false;
  Clock::time_point at;
};
FirstAudio g_first;

void OnEvent(void*, int event, const char*, int) {
  if (event != 1 && event != 2 && event != 5) return;
  std::lock_guard<std::mutex> lock(g_first.mutex);
  g_first.ended = true;
  g_first.changed.notify_all();
}

void OnData(void*, const char*, int, const char*, int audio_len, const char*) {
  if (audio_len <= 0) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_first.mutex);
  if (!g_first.audio) {
    g_first.audio = true;
    g_first.at = now;
    g_first.changed.notify_all();
  }
}

void OnVolume(void*, int, int) {}

const CorvTts::TtsCallbacks kCallbacks = {OnEvent, OnData, OnVolume, nullptr, nullptr};

// The bare client's receiver: notes the first binary message.
class FirstBinary : public transport::engine::FrameReceiver {
 public:
  void Handle(util::WebsocketFrame& frame) override {
    if (frame.opcode != 2) return;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!seen_) {
      seen_ = true;
      at_ = now;
      changed_.notify_all();
    }
  }
  bool Wait(Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [this] { return seen_; })) return false;
    *at = at_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool seen_ = false;
  Clock::time_point at_;
};

// The StartSynthesis the engine sends for the task (same keys and values).
std::string StartCommand(const std::string& task_id) {
  SynthesisRequestParam params;
  params.setParam("text", "first audio");
  params.setParam("appkey", "bench-key");
  params.setParam("TaskId", task_id.c_str());
  params.setParam("format", "pcm");
  params.setParam("sample_rate", "16000");
  params.setParam("voice", "sorwin");
  params.setParam("enable_subtitle", "0");
  params.setContext("{}");
  return params.getStartCommand();
}

bool FloorOnce(double* us) {
  const std::string url = Url("");
  const Clock::time_point start = Clock::now();
  FirstBinary receiver;
  try {
    auto agent = std::make_unique<transport::engine::webSocketAgent>(transport::WebSocketTcp::Connect(
        transport::parseWebSocketUrl(url), 12, "", 5000, 5000, 5000, 12000, "127.0.0.1"));
    agent->setSession(&receiver);
    if (agent->sendText(StartCommand("floor")) <= 0 || !agent->startReceive()) return false;
    Clock::time_point at;
    const bool ok = receiver.Wait(&at);
    *us = Us(at - start);
    agent->setSession(nullptr);
    agent->stop();
    agent->join();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

bool EngineOnce(int round, double* us) {
  {
    std::lock_guard<std::mutex> lock(g_first.mutex);
    g_first.audio = false;
    g_first.ended = false;
  }
  const std::string id = "first-" + std::to_string(round);
  const Clock::time_point start = Clock::now();
  if (ttssdk_play("1", id.c_str(), "first audio") != 0) return false;
  std::unique_lock<std::mutex> lock(g_first.mutex);
  if (!g_first.changed.wait_for(lock, kWait, [] { return g_first.audio; })) return false;
  *us = Us(g_first.at - start);
  return g_first.changed.wait_for(lock, kWait, [] { return g_first.ended; });
}

void BM_FirstAudio(benchmark::State& state) {
  Quiet();
  if (!TheStandin()->ok()) {
    state.SkipWithError(TheStandin()->error().c_str());
    return;
  }
  orv::test::TempDir workspace;
  mkdir(workspace.File("tts").c_str(), 0700);
  orv::test::WriteFile(workspace.File("tts/parameter.cfg"),
                       "{\"mode_type\":2,\"encode_type\":\"pcm\",\"common_info\":{\"speed_level\":1,\"pitch_level\":0,"
                       "\"volume\":1,\"agc\":0,\"play_audio\":1,\"sample_rate\":16000}}");
  if (ttssdk_initialize("127.0.0.1", Url("").c_str(), "bench-key", nullptr, workspace.path().c_str(), nullptr,
                        &kCallbacks, 0, true, false, nullptr, nullptr) != 0) {
    state.SkipWithError("ttssdk_initialize failed");
    return;
  }
  std::vector<double> engine, floor;
  for (auto _ : state) {
    for (int round = 0; round < kFirstAudioRounds; ++round) {
      double us = 0;
      if (!EngineOnce(round, &us)) {
        state.SkipWithError("no audio from the engine");
        break;
      }
      engine.push_back(us);
      if (!FloorOnce(&us)) {
        state.SkipWithError("no audio from the bare client");
        break;
      }
      floor.push_back(us);
    }
  }
  ttssdk_release();
  state.counters["engine_median_us"] = Percentile(engine, 0.5);
  state.counters["engine_p90_us"] = Percentile(engine, 0.9);
  state.counters["floor_median_us"] = Percentile(floor, 0.5);
  state.counters["floor_p90_us"] = Percentile(floor, 0.9);
  state.counters["median_ratio"] = Percentile(floor, 0.5) > 0 ? Percentile(engine, 0.5) / Percentile(floor, 0.5) : 0;
}
BENCHMARK(BM_FirstAudio)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- one block through the player ------------------------------------------------

class CountingListener : public CorvTts::TextToSpeechListener {
 public:
  void OnEvent(int64_t, int, const char*, int) override {}
  void OnData(int64_t, const char*, int, const char*, int audio_len, const char*) override { bytes += audio_len; }
  void OnVolume(int64_t, int, int) override { ++levels; }
  void OnExtra(int64_t, intptr_t, intptr_t, intptr_t, intptr_t) override {}
  void SetCallbacks(const CorvTts::TtsCallbacks*) override {}
  std::atomic<long long> bytes{0};
  std::atomic<int> levels{0};
};

void BM_PlayerBlock(benchmark::State& state, float pitch, float speed, const char* effect) {
  Quiet();
  if (!TheStandin()->ok()) {
    state.SkipWithError(TheStandin()->error().c_str());
    return;
  }
  CountingListener listener;
  TtsParams params;
  params.mode_type = 2;
  params.agc = false;
  params.pitch_level = pitch;
  params.speed_level = speed;
  // A task that stays open (no audio of its own, no completion) while the
  // blocks go through its player.
  params.url = Url("chunks=0/hold");
  params.host = "127.0.0.1";
  params.direct_host = true;
  CorvTts::TtsPlayerThread player(1, &listener);
  if (player.Initialize(params) != 0 || !player.PreSpeak(2, "bench", "block")) {
    state.SkipWithError("player did not start");
    return;
  }
  TtsParams task = params;
  std::thread speaker([&] { player.Speak(task); });
  // The task's audio player has started once the synthesis runs.
  const Clock::time_point deadline = Clock::now() + kWait;
  while (player.play_status() != CorvTts::TtsPlayerThread::kStatusSynthesising && Clock::now() < deadline) {
    std::this_thread::yield();
  }

  const std::vector<int16_t> speech = orv::test::SpeechLike(static_cast<size_t>(kBlocks) * kBlockSamples);
  TtsEffectorItf effector;
  effector.Start(effect, TtsSoundMgr::kEffectRate);
  std::vector<int16_t> out;
  std::vector<double> player_us, effector_us;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      const int16_t* block = speech.data() + static_cast<size_t>(b) * kBlockSamples;
      Clock::time_point t0 = Clock::now();
      CorvTts::TtsPlayerThread::DataCallBack(&player, 2, nullptr, 0, reinterpret_cast<const char*>(block),
                                             kBlockSamples * 2, 0);
      Clock::time_point t1 = Clock::now();
      out.clear();
      if (effect[0] != '\0') effector.Process(block, kBlockSamples, &out);
      Clock::time_point t2 = Clock::now();
      benchmark::DoNotOptimize(out.data());
      player_us.push_back(Us(t1 - t0));
      effector_us.push_back(Us(t2 - t1));
    }
  }
  player.CancelPlay();
  speaker.join();
  player.Release();
  if (listener.bytes.load() == 0) state.SkipWithError("no audio reached the data callback");
  state.counters["player_median_us"] = Percentile(player_us, 0.5);
  state.counters["player_p90_us"] = Percentile(player_us, 0.9);
  state.counters["effector_median_us"] = Percentile(effector_us, 0.5);
  state.counters["median_ratio"] =
      Percentile(effector_us, 0.5) > 0 ? Percentile(player_us, 0.5) / Percentile(effector_us, 0.5) : 0;
  state.counters["volume_levels"] = listener.levels.load();
}
BENCHMARK_CAPTURE(BM_PlayerBlock, pitch100_tempo1_5, 100.0f, 1.5f, "pitch 100 tempo -s 1.5")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlayerBlock, no_effects, 0.0f, 1.0f, "")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
