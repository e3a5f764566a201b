// The C-level API called in a random order from four threads, against the
// answering stand-in (full cloud mode, the assistant): initialisations,
// releases, voice dialogs in every vad mode, text dialogs, stops, cancels,
// synthesis plays and cancels; now and then the need-audio, audio-state and
// event callbacks of both sides and the synthesis audio callback make one
// synchronous call themselves (a stop, a cancel, a start, a release, a text
// start, a synthesis play or cancel). One
// initialisation in four points the dialogs at a port nothing listens on, so
// that starts whose connection is refused meet the other calls too.
//
// It fails on a crash or a sanitizer report (the process dies), on a line of
// a bounded join that gave up ("did not end within", "did not exit in",
// "left to end": a thread left running on what its owner frees), and on a
// call that answers past its bound: a release or a cancel 1 s, a stop 8 s
// (its wait for the dialog's end), a start 8 s (a vad-mode-0 start's wait
// for the service), an initialisation 8 s, the other calls 1 s; each with
// kSlackMs for a loaded machine. A call that answers 240088 (no answer within
// the 20 s a call waits) is past its bound too; so is a release at the end
// that leaves a thread of the SDK behind.
//
// ORV_SHUFFLE_SECONDS sets the length (20 s by default; ctest sets its own,
// so a longer run is a direct run of the binary), ORV_SHUFFLE_SEED the seed
// (the clock's by default); both are printed, so a failing run can be
// repeated with the same seed (the interleaving and the callbacks' calls
// differ, the calls each application thread makes do not). A direct run
// needs ORV_SOURCE_DIR and ORV_BINARY_DIR, as ctest sets them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_api.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "microphone.h"
#include "platform/android_log.h"
#include "support/audio_setup.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const g_standin = RegisterWrapperStandin();

// Room for a loaded machine (every test at once, sanitizers) on top of each
// documented bound.
constexpr long long kSlackMs = 500;
constexpr int kThreads = 4;
constexpr int kCallbackCallOneIn = 6;      // event and audio-state callbacks
constexpr int kNeedAudioCallOneIn = 150;   // need-audio callbacks (one per frame)
constexpr int kTtsDataCallOneIn = 40;      // synthesis audio callbacks (one per chunk)

enum class Call { kInit, kRelease, kStart, kTextStart, kStop, kCancel, kTtsPlay, kTtsCancel };

const char* CallName(Call call) {
  switch (call) {
    case Call::kInit: return "init";
    case Call::kRelease: return "release";
    case Call::kStart: return "start";
    case Call::kTextStart: return "text start";
    case Call::kStop: return "stop";
    case Call::kCancel: return "cancel";
    case Call::kTtsPlay: return "synthesis play";
    case Call::kTtsCancel: return "synthesis cancel";
  }
  return "";
}

// The documented bound of each call.
long long BoundMs(Call call) {
  switch (call) {
    case Call::kStop:
    case Call::kStart:
      return 8000;
    case Call::kInit:
      return 8000;  // the speech engine's initialisation wait
    default:
      return 1000;
  }
}

// The log lines of the SDK, the last ones kept for a failure's report, and
// the count of joins that gave up.
class LogWatch {
 public:
  LogWatch() {
    platform::SetLogToStderr(std::getenv("ORV_TEST_VERBOSE") != nullptr);
    platform::SetLogSink(&LogWatch::Sink, this);
  }
  ~LogWatch() {
    platform::SetLogSink(nullptr, nullptr);
    platform::SetLogToStderr(true);
  }
  int gave_up() const { return gave_up_.load(); }
  // The lines before the first join that gave up.
  std::string BeforeFirstGiveUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return before_first_;
  }
  // The lines since `since` (the first and last kShown of them).
  std::string Since(Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (size_t i = 0; i < last_.size(); ++i) {
      if (times_[i] >= since) lines.push_back(last_[i]);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == kShown && lines.size() > 2 * kShown) {
        out += "...\n";
        i = lines.size() - kShown;
      }
      out += lines[i] + "\n";
    }
    return out;
  }

 private:
  static constexpr size_t kKept = 20000;
  static constexpr size_t kShown = 150;
  static bool GaveUp(const std::string& line) {
    for (const char* text : {"did not end within", "did not exit in", "left to end"}) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static void Sink(void* user, int, const char* tag, const char* text) {
    auto* self = static_cast<LogWatch*>(user);
    const std::string line = std::string(tag) + ": " + text;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->last_.push_back(line);
    self->times_.push_back(Clock::now());
    if (self->last_.size() > kKept) {
      self->last_.pop_front();
      self->times_.pop_front();
    }
    if (!GaveUp(line)) return;
    std::fprintf(stderr, "gave up: %s\n", line.c_str());
    if (self->gave_up_.fetch_add(1) > 0) return;
    const size_t from = self->last_.size() > kShown ? self->last_.size() - kShown : 0;
    for (size_t i = from; i < self->last_.size(); ++i) self->before_first_ += self->last_[i] + "\n";
  }
  std::mutex mutex_;
  std::deque<std::string> last_;
  std::deque<Clock::time_point> times_;
  std::string before_first_;
  std::atomic<int> gave_up_{0};
};

struct Late {
  std::string where;
  Call call;
  int32_t answer;
  long long took_ms;
};

// The run's shared state: the initialisation text, the seed, and the calls
// that answered late.
struct Shuffle {
  static Shuffle& Get() {
    static Shuffle* run = new Shuffle;  // the SDK's threads may call in until the process ends
    return *run;
  }

  std::string init;
  std::string refused_init;  // the same with a service that refuses the connection
  std::atomic<bool> calls_from_callbacks{true};
  std::atomic<long> calls{0};
  std::atomic<long> callback_calls{0};
  std::mutex mutex;
  std::vector<Late> late;
  LogWatch* log = nullptr;
  std::string first_late_lines;  // the lines logged while the first late call ran

  void Note(const char* where, Call call, int32_t answer, long long took) {
    calls.fetch_add(1);
    if (took <= BoundMs(call) + kSlackMs && answer != kOrvErrSyncTimeout) return;
    std::fprintf(stderr, "late: %s %s answered %d in %lld ms\n", where, CallName(call), answer, took);
    std::lock_guard<std::mutex> lock(mutex);
    if (late.empty() && log != nullptr) {
      first_late_lines = log->Since(Clock::now() - std::chrono::milliseconds(took + 100));
    }
    late.push_back(Late{where, call, answer, took});
  }
};

void OnEvent(void*, int32_t, int64_t, const char*, const char*, bool, int32_t);
int32_t OnNeedAudio(void*, char* buffer, int32_t length);
void OnAudioState(void*, int32_t state);

int32_t MakeCall(Call call, std::mt19937& random) {
  Shuffle& run = Shuffle::Get();
  switch (call) {
    case Call::kInit: {
      const OrvDialogCallbacks callbacks{&OnEvent, nullptr, &OnNeedAudio, &OnAudioState, nullptr, nullptr, nullptr};
      const std::string& init = random() % 4 == 0 ? run.refused_init : run.init;
      return orv_initialize(init.c_str(), &callbacks, nullptr, 2, false);
    }
    case Call::kRelease: return orv_release(nullptr);
    case Call::kStart: return orv_dialog_start(static_cast<int32_t>(random() % 3), nullptr, nullptr);
    case Call::kTextStart: return orv_text_dialog_start("what time is it", nullptr, true, nullptr, nullptr);
    case Call::kStop: return orv_dialog_cancel(false, nullptr);
    case Call::kCancel: return orv_dialog_cancel(true, nullptr);
    case Call::kTtsPlay: return orv_tts_play("1", "task", "a short sentence", nullptr);
    case Call::kTtsCancel: return orv_tts_cancel("", nullptr);
  }
  return -1;
}

void TimedCall(const char* where, Call call, std::mt19937& random) {
  int32_t answer = -1;
  const long long took = Timed([&] { answer = MakeCall(call, random); });
  Shuffle::Get().Note(where, call, answer, took);
}

// A callback's own random numbers (each SDK thread gets its own engine).
std::mt19937& CallbackRandom() {
  static std::atomic<uint32_t> next{0};
  thread_local std::mt19937 random(std::random_device{}() + next.fetch_add(1));
  return random;
}

// True on "tts_abs_handler_thread", where the synthesis events of a pause,
// a resume, a cancel and a release are delivered.
bool OnSynthesisApiThread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::string(name).rfind("tts_abs_handler", 0) == 0;
}

// Now and then (one in `one_in`), one synchronous call from the callback. A
// synthesis callback on the synthesis API thread makes only synthesis calls:
// a dialog call made there can wait for the dialog side's event thread while
// that thread's callback waits for a synthesis call queued on this thread,
// until the dialog release's 5 s join gives up.
void MaybeCallHere(const char* where, int one_in, bool synthesis_only = false) {
  Shuffle& run = Shuffle::Get();
  if (!run.calls_from_callbacks.load()) return;
  std::mt19937& random = CallbackRandom();
  if (random() % static_cast<uint32_t>(one_in) != 0) return;
  static const Call kCalls[] = {Call::kTtsPlay,   Call::kTtsCancel, Call::kStop,   Call::kCancel,
                                Call::kStart,     Call::kRelease,   Call::kTextStart};
  const size_t kinds = synthesis_only ? 2 : sizeof(kCalls) / sizeof(kCalls[0]);
  const Call call = kCalls[random() % kinds];
  run.callback_calls.fetch_add(1);
  TimedCall(where, call, random);
}

void OnEvent(void*, int32_t, int64_t, const char*, const char*, bool, int32_t) {
  MaybeCallHere("event callback", kCallbackCallOneIn);
}

int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
  MaybeCallHere("need-audio callback", kNeedAudioCallOneIn);
  return Mic().Read(buffer, length);
}

void OnAudioState(void*, int32_t) { MaybeCallHere("audio-state callback", kCallbackCallOneIn); }

void OnTtsEvent(void*, int, const char*, int) {
  MaybeCallHere("synthesis event callback", kCallbackCallOneIn, OnSynthesisApiThread());
}

void OnTtsData(void*, const char*, int, const char*, int, const char*) {
  MaybeCallHere("synthesis audio callback", kTtsDataCallOneIn);
}

// One application thread's next call.
Call NextCall(std::mt19937& random) {
  const uint32_t pick = random() % 100;
  if (pick < 10) return Call::kInit;
  if (pick < 18) return Call::kRelease;
  if (pick < 43) return Call::kStart;
  if (pick < 51) return Call::kTextStart;
  if (pick < 66) return Call::kStop;
  if (pick < 76) return Call::kCancel;
  if (pick < 90) return Call::kTtsPlay;
  return Call::kTtsCancel;
}

uint32_t SeedFromEnvironment() {
  const char* text = std::getenv("ORV_SHUFFLE_SEED");
  if (text != nullptr && *text != '\0') return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  return static_cast<uint32_t>(Clock::now().time_since_epoch().count());
}

int SecondsFromEnvironment() {
  const char* text = std::getenv("ORV_SHUFFLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

TEST(ShuffledCalls, FourThreadsAndTheCallbacksCallInAnyOrder) {
  LogWatch log;
  TempDir workspace;
  mkdir(workspace.File("mandarin").c_str(), 0700);
  mkdir(workspace.File("tts").c_str(), 0700);
  const std::string url = WsUrl(UniquePath(""));
  WriteFile(workspace.File("orv.json"), std::string(R"({"orv_config":{"service_mode":"kModeFullCloud"},)") +
                                            R"("audio_config":{"a16k":)" + kAudioMember +
                                            R"(},"kiv_config":{"url":")" + url + R"(","key":")" + kAppKey +
                                            R"(","token":")" + kToken + R"("}})");
  WriteFile(workspace.File("tts/parameter.cfg"),
            R"({"mode_type":2,"encode_type":"pcm","common_info":{"sample_rate":16000,"play_audio":0}})");
  Shuffle& run = Shuffle::Get();
  run.log = &log;
  run.init = R"({"workspace":")" + workspace.path() + R"(","device_id":"dev-shuffled","url":")" + url +
             R"(","app_key":")" + kAppKey + R"(","token":")" + kToken + R"("})";
  // Nothing listens on port 1 of the loopback: a connection is refused at once.
  run.refused_init = R"({"workspace":")" + workspace.path() +
                     R"(","device_id":"dev-shuffled","url":"ws://127.0.0.1:1/refused","app_key":")" + kAppKey +
                     R"(","token":")" + kToken + R"("})";

  const uint32_t seed = SeedFromEnvironment();
  const int seconds = SecondsFromEnvironment();
  std::printf("seed %u, %d s (ORV_SHUFFLE_SEED, ORV_SHUFFLE_SECONDS)\n", seed, seconds);
  std::fflush(stdout);

  // The API layers' threads live until the process ends: built before the
  // baseline.
  ASSERT_EQ(orv_dialog_cancel(true, nullptr), kOrvErrNotInitialized);
  orv_tts_cancel("", nullptr);
  const int baseline = CountThreads();
  const OrvTtsCallbacks tts{&OnTtsEvent, &OnTtsData, nullptr, nullptr, nullptr};
  ASSERT_EQ(orv_tts_initialize(run.init.c_str(), &tts, nullptr, 2, false), 0);

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<ScopedThread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, seed, end] {
        std::mt19937 random(seed + static_cast<uint32_t>(i));
        while (Clock::now() < end) {
          TimedCall("thread", NextCall(random), random);
          // Now and then a moment for the dialog to run.
          if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        }
      });
    }
  }
  run.calls_from_callbacks.store(false);
  int32_t released = -1;
  const long long took = Timed([&] { released = orv_release(nullptr); });
  EXPECT_TRUE(released == 0 || released == kOrvErrNotInitialized) << released;
  EXPECT_LT(took, BoundMs(Call::kRelease) + kSlackMs);
  EXPECT_EQ(orv_tts_release(nullptr), 0);
  std::printf("%ld calls, %ld of them from callbacks\n", run.calls.load(), run.callback_calls.load());

  EXPECT_EQ(log.gave_up(), 0) << "a bounded join gave up; the lines before the first:\n"
                               << log.BeforeFirstGiveUp();
  std::lock_guard<std::mutex> lock(run.mutex);
  run.log = nullptr;
  if (!run.late.empty()) std::printf("the lines of the first late call:\n%s", run.first_late_lines.c_str());
  for (const Late& late : run.late) {
    ADD_FAILURE() << late.where << ": " << CallName(late.call) << " answered " << late.answer << " in "
                  << late.took_ms << " ms, bound " << BoundMs(late.call) << " ms";
  }
  EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
}

}  // namespace
}  // namespace orv::test
