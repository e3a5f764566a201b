// Throughput of the synthesis effect chain on 60 s of 16 kHz speech-like
// audio, next to the sox command doing the same work in the same run.
//
//   build/<dir>/bench/tts/tts_effector_bench
//
// Each pair (Chain/<name>, SoxCommand/<name>) processes the same input with
// the same effects in the same order; the ratio of their times is the figure
// to watch (target: the chain takes at most as long as the command). The
// command's time includes starting the process and reading and writing the
// raw files, which is part of what it costs to do the work with it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "support/speech_like.h"
#include "tts/effector/effect_chain.h"

namespace {

constexpr int kRate = 16000;
constexpr size_t kSeconds = 60;
// A cloud audio frame of 3200 bytes.
constexpr size_t kBlock = 1600;

struct Work {
  const char* name;
  const char* options;  // ours
  const char* command;  // the sox command's effects, in our chain's order
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const Work kWork[] = {
    {"pitch+tempo", "pitch 100 tempo -s 1.5", "tempo -s 1.5 pitch 100"},
    {"long", "highpass 100 tempo -s 1.2 pitch -200 equalizer 1000 2q 3 echo 0.8 0.7 60 0.25 reverb 30 lowpass 5000",
     "lowpass 5000 reverb 30 channels 1 echo 0.8 0.7 60 0.25 equalizer 1000 2q 3 pitch -200 rate 16000 tempo -s 1.2 "
     "highpass 100"},
};

const std::vector<int16_t>& Input() {
  static const std::vector<int16_t> input = orv::test::SpeechLike(kSeconds * kRate);
  return input;
}

const std::string& InputPath() {
  static const std::string path = [] {
    std::string p = "/tmp/orv_effector_bench_" + std::to_string(getpid()) + ".raw";
    FILE* f = std::fopen(p.c_str(), "wb");
    const std::vector<int16_t>& in = Input();
    for (int16_t s : in) {
      unsigned char bytes[2] = {static_cast<unsigned char>(s & 0xff), static_cast<unsigned char>((s >> 8) & 0xff)};
      std::fwrite(bytes, 1, 2, f);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

size_t RunChain(const Work& work) {
  const std::vector<int16_t>& input = Input();
  corv_effector::EffectChain chain(work.options, kRate);
  size_t produced = 0;
  for (size_t pos = 0; pos < input.size(); pos += kBlock) {
    size_t n = std::min(kBlock, input.size() - pos);
    produced += chain.Process(input.data() + pos, n).size();
  }
  produced += chain.Drain().size();
  return produced;
}

std::string Command(const Work& work) {
  const std::string raw = "-t raw -r 16000 -e signed-integer -b 16 -c 1";
  return "sox -D -V1 " + raw + " " + InputPath() + " " + raw + " " + InputPath() + ".out " + work.command;
}

void BM_Chain(benchmark::State& state) {
  const Work& work = kWork[state.range(0)];
  state.SetLabel(work.name);
  for (auto _ : state) benchmark::DoNotOptimize(RunChain(work));
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SoxCommand(benchmark::State& state) {
  const Work& work = kWork[state.range(0)];
  state.SetLabel(work.name);
  const std::string command = Command(work);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox command failed");
      break;
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(), benchmark::Counter::kIsRate);
}

// The chain and the command one after the other in every iteration, so that
// both see the same machine load; "ratio" is chain time / command time,
// "cpu_ratio" the same for CPU time.
void BM_ChainVsCommand(benchmark::State& state) {
  const Work& work = kWork[state.range(0)];
  state.SetLabel(work.name);
  const std::string command = Command(work);
  double chain_s = 0;
  double command_s = 0;
  double chain_cpu = 0;
  double command_cpu = 0;
  bool chain_first = true;
  for (auto _ : state) {
    // Alternate which one runs first, so that neither always finds the
    // caches warm.
    for (int turn = 0; turn < 2; ++turn) {
      auto t0 = std::chrono::steady_clock::now();
      if ((turn == 0) == chain_first) {
        double cpu0 = ThreadCpuSeconds();
        benchmark::DoNotOptimize(RunChain(work));
        chain_cpu += ThreadCpuSeconds() - cpu0;
        chain_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      } else {
        double cpu0 = ChildrenCpuSeconds();
        if (std::system(command.c_str()) != 0) state.SkipWithError("sox command failed");
        command_cpu += ChildrenCpuSeconds() - cpu0;
        command_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    chain_first = !chain_first;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["chain_ms"] = chain_s / n * 1000;
  state.counters["command_ms"] = command_s / n * 1000;
  state.counters["ratio"] = command_s > 0 ? chain_s / command_s : 0;
  // The same from CPU time (the command's includes its shell and start-up);
  // less sensitive to other load on the machine.
  state.counters["cpu_ratio"] = command_cpu > 0 ? chain_cpu / command_cpu : 0;
}

BENCHMARK(BM_Chain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainVsCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // As in a product build: SoX's debug chatter is below the log level.
  SetLogLevel(kLogLevelInfo);
  Input();
  InputPath();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove((InputPath() + ".out").c_str());
  std::remove(InputPath().c_str());
  return 0;
}
