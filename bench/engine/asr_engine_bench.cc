// The speech engine's two hot paths, each against its own baseline in the
// same run: a recorder frame through the engine to the local engine against
// the bridge's own UpdateAudioData, and a command round trip on
// "asr_thread" against a bare handler-thread post-and-reply. Each reports
// the median and the 99th percentile in microseconds (counters median_us,
// p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "cloud/kiv_config.h"
#include "core/context.h"
#include "core/orv_config.h"
#include "core/thread_owner.h"
#include "engine/asr_cei_if.h"
#include "engine/asr_engine.h"
#include "engine/dialog_event_callback_if.h"
#include "pemb/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Hands the engine its config and answers every request for audio or a dialog update with nothing.
// The frames come from the benchmarks instead, so no application work mixes into the timings.
class SilentOwner : public orv::AsrEngineOwner {
 public:
  OrvConfig* GetConfig() override { return &config; }
  int32_t RequestAudioData(void*, int32_t) override { return 0; }
  void RequestAudioState(int32_t) override {}
  void OnRmsChanged(float*, int32_t) override {}
  bool RequestUpdateDialog(std::string&) override { return false; }
  OrvConfig config;
};

// Takes each report from the engine and drops it, so the timed paths carry no listener cost beyond
// the virtual call.
class NoEvents : public orv::DialogEventCallbackIf {
 public:
  void SendAsrEventVadTimeout() override {}
  void SendAsrEventRecognitionResult(const std::string&, bool, bool) override {}
  void SendAsrEventVadStart() override {}
  void SendAsrEventVadEnd() override {}
  void SendAsrKwsSpotted(int32_t, int32_t, int32_t, const std::string&) override {}
  void SendAsrKwsStart() override {}
  void SendAsrKwsEnd(const std::string&) override {}
  void SendAsrKwsTrusted(int32_t, int32_t, int32_t, const std::string&) override {}
  void SendAsrInitDone(bool) override {}
  void SendAsrDestroy() override {}
  void SendAsrError(int32_t, const std::string&) override {}
  void SendSessionUpdate(const std::string&) override {}
  void SendDialogResult(const std::string&, bool) override {}
  void SendText2ActionResult(int32_t, const std::string&, uint32_t) override {}
  void SendWwvResult(int32_t, bool) override {}
  void SendVprResult(const std::string&) override {}
  void SendAttrResult(const std::string&) override {}
  void SendTtsData(const uint8_t*, size_t) override {}
  void SendTtsComplete(const std::string&) override {}
  void SendWuwHint() override {}
  void SendWarning(int32_t, const std::string&) override {}
  void SendException(const std::string&) override {}
  void SendSentenceStart(const std::string&) override {}
  void SendSentenceEnd(const std::string&) override {}
  void SendSentenceSemantics(const std::string&) override {}
  void SendTranscriberComplete(const std::string&) override {}
  void SendRecorderData(const int16_t*, size_t, int32_t) override {}
};

// One initialised engine in a session, shared by the benchmarks.
struct Engine {
  // The bridge is initialised before the engine is built, and the engine gets pointers to the
  // members owner and events, so this struct must stay where it is while the engine lives.
  Engine() {
    // The process id keeps the directories of two runs at the same time apart.
    workspace = "/tmp/orv_engine_bench_" + std::to_string(::getpid());
    pemb::MakeDirs(workspace + "/mandarin/x");
    orv::AsrCeiIf::GetInstance().Initialize();
    engine = std::make_unique<orv::AsrEngine>(&owner, &events);
    std::vector<AudioConfig> audio;
    AddDefaultAudioConfig(&audio);
    KivConfig kiv;
    kiv.SetSrFormat("opus");
    ok = engine->Initialize(audio, true, true, false, "default_tag", workspace, "", 0, 5, kiv, orv::Context()) == 0;
    orv::EasyMessage start;
    start.what = orv::MSG_ASR_CMD_START;
    // The start command is posted only if Initialize returned 0. ok therefore means that the
    // engine is set up and its session has started, and the benchmarks check it before they time
    // anything.
    ok = ok && engine->PostCommand(start, 3000, -1) == 0;
  }
  // Goes backwards through the set-up: the session is cancelled, the engine shut down and
  // destroyed, and only then the bridge uninitialised. The workspace is removed last, when the
  // engine is gone.
  ~Engine() {
    orv::EasyMessage cancel;
    cancel.what = orv::MSG_ASR_CMD_CANCEL;
    engine->PostCommand(cancel, 3000, -1);
    engine->Uninitialize();
    engine.reset();
    orv::AsrCeiIf::GetInstance().Uninitialize();
    std::system(("rm -rf '" + workspace + "'").c_str());
  }
  std::string workspace;
  // owner and events are declared before engine so that they are built first and destroyed after
  // it.
  SilentOwner owner;
  NoEvents events;
  std::unique_ptr<orv::AsrEngine> engine;
  bool ok = false;
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// process exit. If the set-up fails it is not tried again, and the benchmarks that need the engine
// skip.
Engine& Shared() {
  static Engine engine;
  return engine;
}

// Sorts the caller's vector in place. An empty vector leaves the counters unset.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // Nearest rank, counted from zero: 3000 samples give ceil(2970) - 1 = index 2969, and a single
  // sample gives index 0. The min keeps the index inside the vector.
  state.counters["p99_us"] = us[std::min(us.size() - 1, static_cast<size_t>(std::ceil(us.size() * 0.99)) - 1)];
}

// Runs step once per iteration and uses the same measured time for the library and for the
// percentiles. The benchmark must be registered with UseManualTime, or the time set here is not
// the one reported.
template <typename Step>
void Timed(benchmark::State& state, Step step) {
  std::vector<double> us;
  // Room for all iterations up front, so the vector does not grow between steps.
  us.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto begin = Clock::now();
    step();
    const auto end = Clock::now();
    // SetIterationTime takes seconds; the samples are kept in microseconds.
    const double elapsed = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  Report(state, us);
}

std::vector<int16_t> Frame() {
  std::vector<int16_t> frame(320);
  // A repeatable sawtooth between -1000 and 999. The arithmetic is unsigned, so i = 0 wraps below
  // zero and the cast to int16_t brings it back to -1000; i = 55 gives 2035 % 2000 - 1000 = -965.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  return frame;
}

// The baseline uses the bridge that Shared() set up, with its session running, so both frame
// benchmarks meet the local engine in the same state.
void BM_BridgeUpdateAudioData(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("engine not initialised");
  const std::vector<int16_t> frame = Frame();
  Timed(state, [&] { orv::AsrCeiIf::GetInstance().UpdateAudioData(frame.data(), 320); });
}
BENCHMARK(BM_BridgeUpdateAudioData)->UseManualTime()->Iterations(3000);

void BM_EngineRecorderFrame(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("engine not initialised");
  const std::vector<int16_t> frame = Frame();
  // Looked up before the loop so that the access to the shared engine is not timed.
  orv::AsrEngine* engine = Shared().engine.get();
  // The frame's size is passed twice: 320 samples, which are 640 bytes of int16_t.
  Timed(state, [&] { orv::AsrEngine::OnRecorderFrame(engine, frame.data(), 320, 640); });
}
BENCHMARK(BM_EngineRecorderFrame)->UseManualTime()->Iterations(3000);

// Answers each message with 0 straight away, so the round trip holds just the post, the thread
// switch and the reply.
class Replier : public orv::EasyHandler {
 public:
  void HandleMessage(orv::EasyMessage& message) override { owner->Answer(message, 0); }
  orv::ThreadOwner* owner = nullptr;
};

void BM_BareHandlerPostAndReply(benchmark::State& state) {
  orv::ThreadOwner thread("bench_thread", nullptr);
  auto replier = std::make_shared<Replier>();
  // Must be set before Start, because HandleMessage uses owner without a check.
  replier->owner = &thread;
  if (thread.Start(replier) != orv::ThreadOwner::kStartOk) return state.SkipWithError("no thread");
  orv::EasyMessage message;
  Timed(state, [&] { thread.PostAndWait(message, 3000, orv::ThreadOwner::WaitCodes{-1, -2}); });
  // Ends the thread while the replier and the message still exist.
  thread.Stop();
}
BENCHMARK(BM_BareHandlerPostAndReply)->UseManualTime()->Iterations(5000);

// The engine's command path with the least work of its own: a command
// without a handler (its one log line, the dispatch, cmd_mutex, the answer).
void BM_EngineCommandRoundTrip(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("engine not initialised");
  orv::EasyMessage message;
  message.what = 12;
  // Waits in the same way as the bare handler thread does, so the difference between the two
  // medians is what the engine's command path adds.
  Timed(state, [&] { Shared().engine->PostCommand(message, 3000, -1); });
}
BENCHMARK(BM_EngineCommandRoundTrip)->UseManualTime()->Iterations(5000);

// A command that reads the local engine (three log lines on this engine).
void BM_EngineVadReadRoundTrip(benchmark::State& state) {
  if (!Shared().ok) return state.SkipWithError("engine not initialised");
  orv::EasyMessage message;
  message.what = orv::GET_VAD_TIMEOUT;
  Timed(state, [&] { Shared().engine->PostCommand(message, 3000, -1); });
}
BENCHMARK(BM_EngineVadReadRoundTrip)->UseManualTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
