// Voice turns through the local engine bridge (UpdateAudioData to the
// listener, every engine thread included) next to bare libopus encoding the
// same audio with the same settings on one thread (the floor).
//
// Each benchmark covers 60 s of speech-like audio in 20 ms blocks, either as
// one 60 s turn or as sixty 1 s turns (Start, the blocks as fast as they are
// taken, Stop with drain). The floor keeps one codec and resets it between
// turns, as a program encoding separate utterances would. Every iteration
// runs both sides one after the other (the order alternates), so both see the
// same machine load; the counters are medians over the iterations:
//   engine_ms, floor_ms  process CPU time for the 60 s of audio
//   ratio                median of the per-iteration ratios engine / floor
// Targets: ratio at most 1.2 for 1 s turns, 1.1 for the 60 s turn. Run:
//   build/<dir>/bench/rukcei/rukcei_turn_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/paired.h"
#include "pemb/utils.h"
#include "platform/android_log.h"
#include "rukcei/asr_cei.h"
#include "support/speech_fixture.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kBlocksPerSecond = 50;
constexpr int kBlock = 320;  // 16 kHz mono, 20 ms
constexpr int kBitrate = 16000;
constexpr int kComplexity = 2;
constexpr int kMaxOpuPacket = 255;
constexpr int kMaxOggPacket = 1280;

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = orv::test::SyntheticSpeech(16000, kSeconds * 1000);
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

// The engine side: an initialised engine for one encoder type.
class Engine {
 public:
  explicit Engine(const char* type) {
    char sys_template[] = "/tmp/orv-bench-XXXXXX";
    sys_ = mkdtemp(sys_template);
    pemb::MakeDirs(sys_ + "/mandarin/x");
    cei_.Create();
    cei_.SetListener(&listener_);
    cei_.Initialize(sys_.c_str(), sys_.c_str(), nullptr, 0);
    cei_.SetParam("cei_param_work_mode", "1", 2);
    cei_.SetParam("sr_param_encoder_type_str", type, 8);
  }
  ~Engine() {
    cei_.Uninitialize();
    cei_.Destroy();
    std::system(("rm -rf '" + sys_ + "'").c_str());
  }
  void Run(int turn_seconds) {
    const auto& audio = Audio();
    const int blocks_per_turn = turn_seconds * kBlocksPerSecond;
    for (int at = 0; at < kSeconds * kBlocksPerSecond; at += blocks_per_turn) {
      cei_.Start("g", 0);
      for (int b = at; b < at + blocks_per_turn; ++b) cei_.UpdateAudioData(audio.data() + b * kBlock, kBlock);
      cei_.Stop();
    }
  }
  int64_t bytes() const { return listener_.bytes.load(); }

 private:
  std::string sys_;
  rukcei::AsrCei cei_;
  CountingListener listener_;
};

// The floors: libopus alone, configured as the engine's encoder configures it.
class OpuFloor {
 public:
  OpuFloor() {
    int error = 0;
    enc_ = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc_, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(kComplexity));
    opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  }
  ~OpuFloor() { opus_encoder_destroy(enc_); }
  void Run(int turn_seconds) {
    const auto& audio = Audio();
    const int blocks_per_turn = turn_seconds * kBlocksPerSecond;
    unsigned char packet[kMaxOpuPacket + 1];
    for (int at = 0; at < kSeconds * kBlocksPerSecond; at += blocks_per_turn) {
      opus_encoder_ctl(enc_, OPUS_RESET_STATE);
      for (int b = at; b < at + blocks_per_turn; ++b) {
        benchmark::DoNotOptimize(opus_encode(enc_, audio.data() + b * kBlock, kBlock, packet + 1, kMaxOpuPacket));
      }
    }
  }

 private:
  OpusEncoder* enc_ = nullptr;
};

class OggFloor {
 public:
  OggFloor() {
    int error = 0;
    const unsigned char mapping[1] = {0};
    enc_ = opus_multistream_encoder_create(16000, 1, 1, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
    opus_multistream_encoder_ctl(enc_, OPUS_SET_BITRATE(kBitrate));
    opus_multistream_encoder_ctl(enc_, OPUS_SET_VBR(1));
    opus_multistream_encoder_ctl(enc_, OPUS_SET_VBR_CONSTRAINT(0));
    opus_multistream_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(kComplexity));
    opus_multistream_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(0));
    opus_multistream_encoder_ctl(enc_, OPUS_SET_LSB_DEPTH(16));
  }
  ~OggFloor() { opus_multistream_encoder_destroy(enc_); }
  void Run(int turn_seconds) {
    const auto& audio = Audio();
    const int blocks_per_turn = turn_seconds * kBlocksPerSecond;
    unsigned char packet[kMaxOggPacket];
    float frame[kBlock];
    for (int at = 0; at < kSeconds * kBlocksPerSecond; at += blocks_per_turn) {
      opus_multistream_encoder_ctl(enc_, OPUS_RESET_STATE);
      for (int b = at; b < at + blocks_per_turn; ++b) {
        for (int i = 0; i < kBlock; ++i) frame[i] = audio[static_cast<size_t>(b * kBlock + i)] / 32768.0f;
        benchmark::DoNotOptimize(opus_multistream_encode_float(enc_, frame, kBlock, packet, kMaxOggPacket));
      }
    }
  }

 private:
  OpusMSEncoder* enc_ = nullptr;
};

template <typename Floor>
void BM_Turns(benchmark::State& state, const char* type) {
  orv::platform::SetLogToStderr(false);
  const int turn_seconds = static_cast<int>(state.range(0));
  Audio();
  Engine engine(type);
  Floor floor;
  const orv::bench::PairedFigures figures = orv::bench::MeasurePaired(
      state, 1, CpuMs, [&] { engine.Run(turn_seconds); }, [&] { floor.Run(turn_seconds); });
  state.counters["engine_ms"] = figures.ours;
  state.counters["floor_ms"] = figures.floor;
  state.counters["ratio"] = figures.ratio;
  state.counters["voice_kbyte"] =
      static_cast<double>(engine.bytes()) / 1000.0 / static_cast<double>(state.iterations());
}

void TurnArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("turn_s")->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
}

void BM_OpuTurns(benchmark::State& state) { BM_Turns<OpuFloor>(state, "opu"); }
void BM_OggOpusTurns(benchmark::State& state) { BM_Turns<OggFloor>(state, "opus"); }
BENCHMARK(BM_OpuTurns)->Apply(TurnArgs);
BENCHMARK(BM_OggOpusTurns)->Apply(TurnArgs);

}  // namespace

BENCHMARK_MAIN();
