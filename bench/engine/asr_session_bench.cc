// The speech engine's sessions, each against its floor in the same run:
// - the application's stop to the final result at the listener (the engine
//   with its recognition wrapper against the stand-in), against the cloud
//   client's own stop to final event (a bare KivAsr on the same stand-in);
// - a full-local turn (mode 2): CPU per second of audio and events per
//   second, through the engine against the local engine bridge alone;
// - Start to the voice start.
// Times are reported as median_us / p99_us counters, the turn as
// cpu_ms_per_audio_s and events_per_audio_s.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/kiv_asr.h"
#include "cloud/wrapper_support.h"
#include "common/standin_rig.h"
#include "core/log.h"
#include "core/orv_config.h"
#include "engine/asr_cei_if.h"
#include "engine/asr_engine.h"
#include "engine/dialog_event_callback_if.h"
#include "pemb/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// The counter gives every call a URL of its own, ending in n=1, n=2 and so on, so no two clients
// in this process share one.
std::string Url() {
  static int n = 0;
  return "ws://127.0.0.1:" + std::to_string(orv::bench::BenchStandin().wsPort()) + "/cloud/n=" + std::to_string(++n);
}

// CPU time of the whole process, so work on the engine's own threads counts too, while sleeping
// and waiting cost nothing. One second and 500000000 ns give 1500 ms.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Takes the samples by value because it sorts them. An empty set leaves the counters unset.
void Report(benchmark::State& state, std::vector<double> us, const std::string& prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[prefix + "median_us"] = us[us.size() / 2];
  // Nearest rank, counted from zero: 100 samples give ceil(99) - 1 = index 98, the second largest.
  state.counters[prefix + "p99_us"] =
      us[std::min(us.size() - 1, static_cast<size_t>(std::ceil(us.size() * 0.99)) - 1)];
}

// The dialog side: counts the reports and wakes a waiter on the ones asked.
class Events : public orv::DialogEventCallbackIf {
 public:
  // Belongs before a session's Start. Called later, it could wipe a report that has already come
  // in, and the wait for it would run into its timeout.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    finals_ = 0;
    vad_starts_ = 0;
    count_ = 0;
  }
  // Counts from the last Reset, so a final that came before this call satisfies it at once. False
  // means that ten seconds passed without it.
  bool WaitFinal(int n) { return Wait([&] { return finals_ >= n; }); }
  bool WaitVadStart() { return Wait([&] { return vad_starts_ >= 1; }); }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  int VadStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return vad_starts_;
  }

  // A partial result raises only the event count. The waiter is woken for it as well, but its
  // predicate sends it back to sleep until finals_ is high enough.
  void SendAsrEventRecognitionResult(const std::string&, bool partial, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (!partial) ++finals_;
    changed_.notify_all();
  }
  void SendAsrEventVadStart() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    ++vad_starts_;
    changed_.notify_all();
  }
  void SendAsrEventVadTimeout() override { Add(); }
  void SendAsrEventVadEnd() override { Add(); }
  void SendAsrKwsSpotted(int32_t, int32_t, int32_t, const std::string&) override { Add(); }
  void SendAsrKwsStart() override { Add(); }
  void SendAsrKwsEnd(const std::string&) override { Add(); }
  void SendAsrKwsTrusted(int32_t, int32_t, int32_t, const std::string&) override { Add(); }
  // Left out of the count, as are SendAsrDestroy and SendRecorderData, so events_per_audio_s does
  // not include them.
  void SendAsrInitDone(bool) override {}
  void SendAsrDestroy() override {}
  void SendAsrError(int32_t, const std::string&) override { Add(); }
  void SendSessionUpdate(const std::string&) override { Add(); }
  void SendDialogResult(const std::string&, bool) override { Add(); }
  void SendText2ActionResult(int32_t, const std::string&, uint32_t) override { Add(); }
  void SendWwvResult(int32_t, bool) override { Add(); }
  void SendVprResult(const std::string&) override { Add(); }
  void SendAttrResult(const std::string&) override { Add(); }
  void SendTtsData(const uint8_t*, size_t) override { Add(); }
  void SendTtsComplete(const std::string&) override { Add(); }
  void SendWuwHint() override { Add(); }
  void SendWarning(int32_t, const std::string&) override { Add(); }
  void SendException(const std::string&) override { Add(); }
  void SendSentenceStart(const std::string&) override { Add(); }
  void SendSentenceEnd(const std::string&) override { Add(); }
  void SendSentenceSemantics(const std::string&) override { Add(); }
  void SendTranscriberComplete(const std::string&) override { Add(); }
  void SendRecorderData(const int16_t*, size_t, int32_t) override {}

 private:
  // Wakes nobody, since the waits look only at finals_ and vad_starts_, which this does not
  // change.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    // pred runs with mutex_ held, so it has to read the fields directly; calling Count() or
    // VadStarts() from it would lock the same mutex twice.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int finals_ = 0;
  int vad_starts_ = 0;
  int count_ = 0;
};

// The application hands over no audio: the frames come from the benchmark.
class SilentOwner : public orv::AsrEngineOwner {
 public:
  OrvConfig* GetConfig() override { return &config; }
  int32_t RequestAudioData(void*, int32_t) override { return 0; }
  void RequestAudioState(int32_t) override {}
  void OnRmsChanged(float*, int32_t) override {}
  bool RequestUpdateDialog(std::string&) override { return false; }
  OrvConfig config;
};

// Ties the bridge's set-up to an object's lifetime. It is held in function-local statics, so it is
// initialised on first use and uninitialised at process exit, after the engines local to the
// benchmarks are gone.
struct Bridge {
  Bridge() { orv::AsrCeiIf::GetInstance().Initialize(); }
  ~Bridge() { orv::AsrCeiIf::GetInstance().Uninitialize(); }
};

// One engine in `mode`, with its own wrappers against the stand-in.
struct Engine {
  explicit Engine(int32_t mode, int32_t type) {
    // Static, so the bridge is set up once and stays up from one Engine to the next.
    static Bridge bridge;
    // Every Engine in this process gets the same directory and its destructor deletes it, so only
    // one may live at a time.
    workspace = "/tmp/orv_session_bench_" + std::to_string(::getpid());
    pemb::MakeDirs(workspace + "/mandarin/x");
    // Mode and type go into the owner's config before the engine is built, as the engine reads its
    // config through the owner. The mode is also passed to Initialize below and has to be the
    // same.
    owner.config.SetServiceMode(mode);
    owner.config.SetServiceType(type);
    orv::AsrEngineOptions options;
    // The bare KivAsr gets the same waits, so the two stop-to-final figures differ by the engine's
    // share and not by their timeouts.
    options.kiv_waits = orv::test::ShortWaits();
    engine = std::make_unique<orv::AsrEngine>(&owner, &events, options);
    std::vector<AudioConfig> audio;
    AddDefaultAudioConfig(&audio);
    KivConfig kiv;
    kiv.SetUrl(Url().c_str());
    kiv.SetKey("bench-key");
    kiv.SetToken("bench-token");
    kiv.SetSrFormat("opus");
    // True for modes 2 and 5, which the local turn and the voice start benchmark use, and false
    // for mode 4, which the stop-to-final benchmark uses.
    const bool local = mode == 0 || mode == 2 || mode == 3 || mode == 5;
    ok = engine->Initialize(audio, true, true, local, "default_tag", workspace, "", 0, mode, kiv, orv::Context()) == 0;
  }
  // Also runs when a benchmark leaves early through SkipWithError, so a failed turn still has its
  // session cancelled and its workspace removed.
  ~Engine() {
    engine->Cancel();
    engine->Uninitialize();
    engine.reset();
    std::system(("rm -rf '" + workspace + "'").c_str());
  }
  std::string workspace;
  // owner and events come before engine because the engine holds pointers to them and must be
  // destroyed first.
  SilentOwner owner;
  Events events;
  std::unique_ptr<orv::AsrEngine> engine;
  bool ok = false;
};

std::vector<int16_t> Frame() {
  std::vector<int16_t> frame(320);
  for (size_t i = 0; i < frame.size(); ++i) {
    // A fast sine inside a slow one, so the frame swells and fades instead of holding one level.
    // The slow factor peaks near i = 143 and changes sign near i = 286; the amplitude stays within
    // 3000, far from the int16_t limits.
    frame[i] = static_cast<int16_t>(3000 * std::sin(i * 0.3) * std::sin(i * 0.011));
  }
  return frame;
}

constexpr int kFramesPerTurn = 25;  // 0.5 s of audio

// Starts a session and feeds frames until the local engine reports the
// voice start (it comes with the first audio).
bool StartAndWaitVoice(Engine& e, orv::DialogConfig& config, const std::vector<int16_t>& frame) {
  // Cleared before Start, so that a voice start reported during Start is kept.
  e.events.Reset();
  // The callers reuse one config for all their turns, so each session needs a new id here.
  config.GenerateUuid();
  if (e.engine->Start(config, nullptr) != 0) return false;
  // Feeds up to 200 frames about a millisecond apart, far faster than their 20 ms of audio, and
  // looks for the voice start before each one. If it has not come by then, the last line waits up
  // to ten seconds more.
  for (int i = 0; i < 200; ++i) {
    if (e.events.VadStarts() > 0) return true;
    orv::AsrEngine::OnRecorderFrame(e.engine.get(), frame.data(), 320, 640);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return e.events.WaitVadStart();
}

// The application's stop to the final result at the listener.
void BM_EngineStopToFinal(benchmark::State& state) {
  Engine e(4, 0);
  if (!e.ok) return state.SkipWithError("engine not initialised");
  const std::vector<int16_t> frame = Frame();
  std::vector<double> us;
  orv::DialogConfig config;
  for (auto _ : state) {
    if (!StartAndWaitVoice(e, config, frame)) return state.SkipWithError("no voice start");
    // Fed without pacing, so whatever the engine still has to process when Stop is called falls
    // into the measured time.
    for (int i = 0; i < kFramesPerTurn; ++i) orv::AsrEngine::OnRecorderFrame(e.engine.get(), frame.data(), 320, 640);
    // Taken before Stop, so the time Stop itself needs is included. The start and the feeding stay
    // outside.
    const auto begin = Clock::now();
    e.engine->Stop();
    // One is enough because StartAndWaitVoice cleared the counts for this turn.
    if (!e.events.WaitFinal(1)) return state.SkipWithError("no final result");
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  Report(state, us);
}
BENCHMARK(BM_EngineStopToFinal)->UseManualTime()->Iterations(100);

// The cloud client's own: a bare KivAsr's end to its final event.
struct BareAsr {
  // Shared between the benchmark and the result callback. finals grows over the whole run and is
  // not reset between turns.
  std::mutex mutex;
  std::condition_variable changed;
  int finals = 0;
};

void BM_BareKivAsrEndToFinal(benchmark::State& state) {
  orv::bench::BenchSetUp();
  // Declared before asr so that it is destroyed after it: the callback reaches it through
  // user_data.
  BareAsr bare;
  KivAsrListener listener;
  // The lambda captures nothing, and its state comes in through user. A partial value of 0 marks a
  // final result.
  listener.on_result = [](int partial, const std::string&, void* user) {
    auto* b = static_cast<BareAsr*>(user);
    std::lock_guard<std::mutex> lock(b->mutex);
    if (partial == 0) ++b->finals;
    b->changed.notify_all();
  };
  listener.user_data = &bare;
  KivConfig kiv;
  kiv.SetUrl(Url().c_str());
  kiv.SetKey("bench-key");
  kiv.SetToken("bench-token");
  kiv.SetSrFormat("opus");
  KivAsr asr;
  asr.SetWaits(orv::test::ShortWaits());
  asr.Init(listener, kiv);
  const std::vector<uint8_t> bytes(200, 1);
  orv::Context context;
  std::vector<double> us;
  int finals = 0;
  for (auto _ : state) {
    asr.Start("", &context);
    // Five packets of 200 bytes, one for every five frames (100 ms) of the engine's turn. The
    // bytes are constant filler, not encoded speech.
    for (int i = 0; i < kFramesPerTurn / 5; ++i) asr.SendAudio(bytes.data(), static_cast<int>(bytes.size()));
    const auto begin = Clock::now();
    asr.End(false, nullptr);
    std::unique_lock<std::mutex> lock(bare.mutex);
    // finals holds the count seen after the previous turn: in the third turn it is 2, and the wait
    // ends at 3. A final that arrives before the lock is taken is noticed at once, as the
    // predicate is checked before sleeping.
    if (!bare.changed.wait_for(lock, std::chrono::seconds(10), [&] { return bare.finals > finals; })) {
      return state.SkipWithError("no final result");
    }
    finals = bare.finals;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
  }
  asr.Release();
  Report(state, us);
}
BENCHMARK(BM_BareKivAsrEndToFinal)->UseManualTime()->Iterations(100);

// A full-local turn (mode 2) through the engine: CPU and events per second
// of audio.
constexpr int kTurnFrames = 250;  // 5 s of audio

void TurnFigures(benchmark::State& state, double cpu_ms, int events, int turns) {
  // A frame is 20 ms, so 10 turns of 250 frames are 50 s of audio. The frames fed while waiting
  // for the voice start are not part of this figure.
  const double audio_s = turns * kTurnFrames * 0.02;
  state.counters["cpu_ms_per_audio_s"] = cpu_ms / audio_s;
  state.counters["events_per_audio_s"] = events / audio_s;
}

void BM_EngineLocalTurn(benchmark::State& state) {
  Engine e(2, 3);
  if (!e.ok) return state.SkipWithError("engine not initialised");
  const std::vector<int16_t> frame = Frame();
  orv::DialogConfig config;
  double cpu = 0;
  int events = 0;
  int turns = 0;
  for (auto _ : state) {
    // The CPU window runs from before Start to the final result; the Cancel at the end of the turn
    // is outside it.
    const double before = CpuMs();
    if (!StartAndWaitVoice(e, config, frame)) return state.SkipWithError("no voice start");
    for (int i = 0; i < kTurnFrames; ++i) orv::AsrEngine::OnRecorderFrame(e.engine.get(), frame.data(), 320, 640);
    e.engine->Stop();
    if (!e.events.WaitFinal(1)) return state.SkipWithError("no final result");
    cpu += CpuMs() - before;
    // Read before the next turn's Reset clears the count. Reports that come after this point are
    // not included.
    events += e.events.Count();
    ++turns;
    e.engine->Cancel();
  }
  TurnFigures(state, cpu, events, turns);
}
// Wall time, because much of a turn passes in waiting while other threads work; the CPU figure has
// its own counter.
BENCHMARK(BM_EngineLocalTurn)->Iterations(10)->UseRealTime();

// The same audio through the bridge alone, its events counted.
class CountingListener : public orv::AsrEventListener {
 public:
  void OnTextNote(const char*) override {}
  void OnVoiceStart() override { ++events; }
  void NotifyOnVoiceData(const uint8_t*, int32_t) override { ++events; }
  void OnVoiceEnd() override { ++events; }
  // A timeout also ends the turn, so it releases the waiter, but it does not count as an event.
  void OnVoiceTimeout() override { Final(); }
  // Two partials and a final add three to events and one to finals.
  void NotifyOnLocalRecognitionResult(const std::string&, bool partial) override {
    ++events;
    if (!partial) Final();
  }
  void OnKwsStart(const std::string&) override {}
  void OnKwsData(const uint8_t*, int32_t) override {}
  void OnKwsEnd(const std::string&) override {}
  void OnKwsSpotted(const orv::KwsEventInfo&) override {}
  void OnKwsTrusted(const orv::KwsEventInfo&) override {}
  void OnCeiCancelled() override {}
  void OnDebugWavPath(int32_t, const std::string&) override {}
  void NotifyOnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override {}
  // finals is never reset, so n is the total since the listener was created and not the number for
  // one turn.
  bool WaitFinal(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return finals >= n; });
  }
  // Atomic because the callbacks raise it without taking the mutex.
  std::atomic<int> events{0};

 private:
  void Final() {
    // Raised under the mutex so that a waiter cannot miss it between checking its predicate and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    ++finals;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int finals = 0;
};

void BM_BridgeLocalTurn(benchmark::State& state) {
  orv::bench::BenchSetUp();
  static Bridge bridge;
  orv::AsrCeiIf& cei = orv::AsrCeiIf::GetInstance();
  const std::string workspace = "/tmp/orv_session_bench_bridge_" + std::to_string(::getpid());
  pemb::MakeDirs(workspace + "/mandarin/x");
  CountingListener listener;
  // The bridge gets a pointer to this local, so the listener is removed again before the function
  // ends.
  cei.AddAsrEventListener(&listener);
  if (cei.InitCei(workspace, "", "", 0) != 0) return state.SkipWithError("local engine not initialised");
  cei.SetParam("cei_param_work_mode", "1", 32);
  // The same format as the engine's kiv config, so that the two local turns are comparable.
  cei.SetParam("sr_param_encoder_type_str", "opus", 32);
  const std::vector<int16_t> frame = Frame();
  double cpu = 0;
  int turns = 0;
  for (auto _ : state) {
    const double before = CpuMs();
    cei.Start("default_tag", true);
    for (int i = 0; i < kTurnFrames; ++i) cei.UpdateAudioData(frame.data(), 320);
    cei.Stop();
    // The third turn has turns = 2 and waits for the third final of the run.
    if (!listener.WaitFinal(turns + 1)) return state.SkipWithError("no final result");
    cpu += CpuMs() - before;
    ++turns;
  }
  // Removed before the local engine is shut down, so nothing from the shutdown enters the event
  // count read below.
  cei.RemoveAsrEventListener(&listener);
  cei.UninitCei();
  TurnFigures(state, cpu, listener.events.load(), turns);
  std::system(("rm -rf '" + workspace + "'").c_str());
}
BENCHMARK(BM_BridgeLocalTurn)->Iterations(10)->UseRealTime();

// Start to the voice start at the listener (local only: the voice start is
// reported without a cloud request).
void BM_EngineStartToVoiceStart(benchmark::State& state) {
  Engine e(5, 3);
  if (!e.ok) return state.SkipWithError("engine not initialised");
  const std::vector<int16_t> frame = Frame();
  orv::DialogConfig config;
  std::vector<double> us;
  for (auto _ : state) {
    // The measured time covers all of StartAndWaitVoice, including the new id and the 1 ms sleeps
    // between frames. A voice start that comes during a sleep is seen only when it ends, so the
    // figures are no finer than about a millisecond.
    const auto begin = Clock::now();
    if (!StartAndWaitVoice(e, config, frame)) return state.SkipWithError("no voice start");
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(elapsed);
    us.push_back(elapsed * 1e6);
    // Ends the session outside the measured time, so the next iteration can start a new one.
    e.engine->Cancel();
  }
  Report(state, us);
}
BENCHMARK(BM_EngineStartToVoiceStart)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
