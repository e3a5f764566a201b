// Cost of one 20 ms block through the local engine, from UpdateAudioData to
// the listener, for "pcm", "opu" and Ogg Opus voice, next to libopus
// encoding the same audio alone with the same settings (the floor).
//
// Each iteration is one turn of kBlocks blocks of speech-like audio (Start,
// the blocks as fast as they are taken, Stop with drain). The counters are
// per block: "cpu_us" is the process CPU time (every thread of the engine
// included), "wall_us" the elapsed time. Run:
//   build/<dir>/bench/rukcei/rukcei_turn_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "pemb/utils.h"
#include "platform/android_log.h"
#include "rukcei/asr_cei.h"
#include "ruksdk/speech_fixture.h"

namespace {

constexpr int kBlocks = 250;  // 5 s of audio per turn
constexpr int kBlock = 320;   // 16 kHz mono, 20 ms
constexpr int kBitrate = 16000;
constexpr int kComplexity = 2;
constexpr int kMaxOpuPacket = 255;
constexpr int kMaxOggPacket = 1280;

double CpuUs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}
double WallUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = orv::test::SyntheticSpeech(16000, kBlocks * 20);
  return audio;
}

class CountingListener : public rukcei::AsrCeiListener {
 public:
  void OnTextNote(const char*) override {}
  void OnReserved() override {}
  void OnVoiceStart() override {}
  void OnVoiceData(const unsigned char*, int32_t length) override { bytes += length; }
  void OnVoiceEnd() override {}
  void OnSrResult(const char*, int32_t) override {}
  void OnKeywordSpotted(rukcei::CeiKeywordInfo*) override {}
  void OnKeywordStart(const char*) override {}
  void OnKeywordData(const unsigned char*, int32_t) override {}
  void OnKeywordTrusted(rukcei::CeiKeywordInfo*) override {}
  void OnKeywordEnd(const char*) override {}
  void OnCancelled() override {}
  void OnZubUpload(int64_t, const char*, int64_t, char*, int32_t, int32_t) override {}
  void OnDebugWavPath(int32_t, const char*) override {}
  std::atomic<int64_t> bytes{0};
};

void Report(benchmark::State& state, double cpu, double wall) {
  const double blocks = static_cast<double>(state.iterations()) * kBlocks;
  state.counters["cpu_us"] = cpu / blocks;
  state.counters["wall_us"] = wall / blocks;
}

void BM_EngineBlock(benchmark::State& state, const char* type) {
  orv::platform::SetLogToStderr(false);
  char sys_template[] = "/tmp/orv-bench-XXXXXX";
  const std::string sys = mkdtemp(sys_template);
  pemb::MakeDirs(sys + "/mandarin/x");
  rukcei::AsrCei cei;
  CountingListener listener;
  cei.Create();
  cei.SetListener(&listener);
  cei.Initialize(sys.c_str(), sys.c_str(), nullptr, 0);
  cei.SetParam("cei_param_work_mode", "1", 2);
  cei.SetParam("sr_param_encoder_type_str", type, 8);
  const auto& audio = Audio();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuUs(), w0 = WallUs();
    cei.Start("g", 0);
    for (int b = 0; b < kBlocks; ++b) cei.UpdateAudioData(audio.data() + b * kBlock, kBlock);
    cei.Stop();
    cpu += CpuUs() - c0;
    wall += WallUs() - w0;
  }
  Report(state, cpu, wall);
  state.counters["bytes_per_block"] = static_cast<double>(listener.bytes.load()) /
                                      (static_cast<double>(state.iterations()) * kBlocks);
  cei.Uninitialize();
  cei.Destroy();
  std::system(("rm -rf '" + sys + "'").c_str());
}

void BM_OpusFloorOpu(benchmark::State& state) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  unsigned char packet[kMaxOpuPacket + 1];
  const auto& audio = Audio();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuUs(), w0 = WallUs();
    for (int b = 0; b < kBlocks; ++b) {
      benchmark::DoNotOptimize(opus_encode(enc, audio.data() + b * kBlock, kBlock, packet + 1, kMaxOpuPacket));
    }
    cpu += CpuUs() - c0;
    wall += WallUs() - w0;
  }
  Report(state, cpu, wall);
  opus_encoder_destroy(enc);
}

void BM_OpusFloorOgg(benchmark::State& state) {
  int error = 0;
  const unsigned char mapping[1] = {0};
  OpusMSEncoder* enc = opus_multistream_encoder_create(16000, 1, 1, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
  opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
  opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_multistream_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kComplexity));
  opus_multistream_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_multistream_encoder_ctl(enc, OPUS_SET_LSB_DEPTH(16));
  unsigned char packet[kMaxOggPacket];
  std::vector<float> frame(kBlock);
  const auto& audio = Audio();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuUs(), w0 = WallUs();
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kBlock; ++i) frame[static_cast<size_t>(i)] = audio[static_cast<size_t>(b * kBlock + i)] / 32768.0f;
      benchmark::DoNotOptimize(opus_multistream_encode_float(enc, frame.data(), kBlock, packet, kMaxOggPacket));
    }
    cpu += CpuUs() - c0;
    wall += WallUs() - w0;
  }
  Report(state, cpu, wall);
  opus_multistream_encoder_destroy(enc);
}

BENCHMARK_CAPTURE(BM_EngineBlock, pcm, "pcm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineBlock, opu, "opu")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpusFloorOpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineBlock, ogg_opus, "opus")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpusFloorOgg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
