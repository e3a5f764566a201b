// Memory over a long run: many voice dialogs in one initialisation, through
// the C-level API with the real engines, against the stand-in of the cloud
// on loopback. Each dialog (vad mode 1, full cloud mode with the assistant)
// is fed speech-like frames until the application stops it, and ends with
// its results. Every `step` dialogs the program prints the process's
// resident memory and the heap's bytes in use (mallinfo2): a container that
// grows per dialog shows as heap bytes rising with the dialogs, allocator
// fragmentation as resident memory rising over a flat heap.
//   build/<dir>/bench/api/api_dialog_memory [dialogs [step [vad_mode [service_mode [log_level [save_log
//                                            [ender [dialog_params [trim]]]]]]]]]
// (defaults 3000, 250, vad mode 1, service mode 1: full cloud, log level 5: none, save_log 0 (1: the debug
// log, 2: the debug log and the debug WAV files, "save_wav"), ender "stop",
// no dialog parameters). The ender: "stop" (the application stops each dialog after 15 frames), "cancel"
// (it cancels it instead), "cloud" (the cloud detects the end of speech: nobody stops it), "text" (text
// dialogs instead of voice dialogs). trim 0 samples without `malloc_trim` first (free memory the allocator
// keeps then counts as resident: fragmentation shows). A line per sample: dialogs, rss_kb, heap_kb and the
// allocator's arenas, then the growth per dialog from the first sample to the last.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/orv_api.h"
#include "common/standin_rig.h"
#include "support/audio_setup.h"
#include "support/speech_like.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames the application hands over before it stops the dialog.
constexpr int kFramesPerDialog = 15;
constexpr auto kDialogLimit = std::chrono::seconds(10);

struct App {
  std::mutex mutex;
  std::vector<int16_t> speech = orv::test::SpeechLike(16000);
  size_t at = 0;
  std::atomic<int> frames{0};
  std::atomic<bool> finished{false};
  std::atomic<int> errors{0};
  std::atomic<int32_t> last_error{0};

  static App& Get() {
    static App* app = new App;
    return *app;
  }
  static void OnEvent(void*, int32_t event, int64_t, const char*, const char*, bool finish, int32_t code) {
    if (event == 10) {  // a recognition error
      Get().errors.fetch_add(1);
      Get().last_error.store(code);
    }
    if (finish) Get().finished.store(true);
  }
  static int32_t OnNeedAudio(void*, char* buffer, int32_t length) {
    if (length <= 0) return 0;
    App& app = Get();
    std::lock_guard<std::mutex> lock(app.mutex);
    const auto* bytes = reinterpret_cast<const char*>(app.speech.data());
    const size_t total = app.speech.size() * sizeof(int16_t);
    for (int32_t i = 0; i < length; ++i) buffer[i] = bytes[(app.at + static_cast<size_t>(i)) % total];
    app.at = (app.at + static_cast<size_t>(length)) % total;
    app.frames.fetch_add(1);
    return length;
  }
  static void OnAudioState(void*, int32_t) {}
};

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long HeapKb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks / 1024);
}

// The allocator's arenas (the main one and one per set of threads that
// allocated at once): each keeps free memory of its own, so resident memory
// rises with their number without any container growing.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = Clock::now() + kDialogLimit;
  while (!flag.load()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitFrames(int frames) {
  const auto deadline = Clock::now() + kDialogLimit;
  while (App::Get().frames.load() < frames) {
    if (App::Get().finished.load() || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Run {
  int vad_mode = 1;
  std::string ender = "stop";
  const char* dialog_params = nullptr;
};

// One dialog, from the start to its finishing event.
bool OneDialog(const Run& run) {
  App& app = App::Get();
  app.finished.store(false);
  app.frames.store(0);
  if (run.ender == "text") {
    if (orv_text_dialog_start("what is the weather", nullptr, false, run.dialog_params, nullptr) != 0) return false;
    return WaitFor(app.finished);
  }
  if (orv_dialog_start(run.vad_mode, run.dialog_params, nullptr) != 0) return false;
  if (run.ender != "cloud" && WaitFrames(kFramesPerDialog)) {
    const int32_t stopped = orv_dialog_cancel(run.ender == "cancel", nullptr);
    if (stopped != 0 && stopped != 240014) return false;  // one finishing meanwhile refuses the stop
    if (run.ender == "cancel") return true;              // a cancelled dialog ends with the call, no event
  }
  return WaitFor(app.finished);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const int dialogs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  const int step = argc > 2 ? std::max(1, std::atoi(argv[2])) : 250;
  Run run;
  run.vad_mode = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::string service_mode = argc > 4 ? argv[4] : "1";
  const int log_level = argc > 5 ? std::atoi(argv[5]) : kLogLevelNone;
  const int save_log = argc > 6 ? std::atoi(argv[6]) : 0;
  if (argc > 7) run.ender = argv[7];
  if (argc > 8 && argv[8][0] != '\0') run.dialog_params = argv[8];
  const bool trim = argc <= 9 || std::atoi(argv[9]) != 0;
  orv::test::Standin& standin = orv::bench::BenchStandin();
  if (!standin.ok()) {
    std::fprintf(stderr, "the stand-in did not start: %s\n", standin.error().c_str());
    return 1;
  }
  char templ[] = "/tmp/orv-bench-XXXXXX";
  const char* made = mkdtemp(templ);
  if (made == nullptr) return 1;
  const std::string dir = made;
  mkdir((dir + "/mandarin").c_str(), 0700);
  mkdir((dir + "/debug").c_str(), 0700);
  const std::string url = "ws://127.0.0.1:" + std::to_string(standin.wsPort()) + "/cloud" +
                          (run.ender == "cloud" ? "/vadafter=3" : "");
  Write(dir + "/orv.json", std::string(R"({"audio_config":{"a16k":)") + orv::test::kAudioMember + "}}");
  const std::string init = R"({"workspace":")" + dir + R"(","device_id":"bench-device","url":")" + url +
                           R"(","app_key":"bench-key","token":"bench-token","service_mode":")" + service_mode +
                           (save_log > 1 ? R"(","save_wav":"true"})" : R"("})");
  OrvDialogCallbacks callbacks{&App::OnEvent, nullptr, &App::OnNeedAudio, &App::OnAudioState,
                               nullptr,       nullptr, nullptr};
  if (orv_initialize(init.c_str(), &callbacks, nullptr, log_level, save_log != 0) != 0) {
    std::fprintf(stderr, "initialisation failed\n");
    return 1;
  }
  std::printf("%8s %8s %8s %8s\n", "dialogs", "rss_kb", "heap_kb", "arenas");
  long first_rss = 0;
  long first_heap = 0;
  int first_at = 0;
  long last_rss = 0;
  long last_heap = 0;
  int failed = 0;
  for (int i = 1; i <= dialogs; ++i) {
    if (!OneDialog(run)) ++failed;
    if (i % step != 0 && i != dialogs) continue;
    if (trim) malloc_trim(0);
    last_rss = ResidentKb();
    last_heap = HeapKb();
    if (first_at == 0) {
      first_at = i;
      first_rss = last_rss;
      first_heap = last_heap;
    }
    std::printf("%8d %8ld %8ld %8d\n", i, last_rss, last_heap, Arenas());
    std::fflush(stdout);
  }
  const int span = dialogs - first_at;
  if (span > 0) {
    std::printf("from dialog %d to %d: rss %+.3f KB a dialog, heap %+.3f KB a dialog\n", first_at, dialogs,
                static_cast<double>(last_rss - first_rss) / span, static_cast<double>(last_heap - first_heap) / span);
  }
  std::printf("dialogs that did not end as expected: %d; recognition errors: %d (the last: %d)\n", failed,
              App::Get().errors.load(), App::Get().last_error.load());
  orv_release(nullptr);
  std::error_code removed;
  std::filesystem::remove_all(dir, removed);  // the workspace, debug files included
  return failed == 0 ? 0 : 2;
}
