// Every dialog call answers promptly when the cloud stalls: the dialog
// engine with the real speech engine, recorder, local engine bridge and
// cloud wrappers (full cloud mode, the assistant) against a stand-in that
// takes the connection and the start command and never answers it, with the
// product's waits and the SDK's own receive time-out (12 s), so that only
// the start's own wait (8 s), a cancel, a release or the stop's wait may end
// the start.
//
// One table: vad mode (0: the start runs on the caller's thread; 1, 2: on the
// local engine's callback thread) x what the application does while the
// start waits: its stop (with a stop wait of 2 s, which runs out first), its
// cancel, or a release and a new initialisation. Each row: the call returns
// within its wait (a cancel and a release within a second), a vad-mode-0
// start that cannot proceed does not answer 0, the stalled dialog reports
// nothing afterwards, and the next dialog (the service answers from its
// second connection on) starts, gives its events at once and finishes once.
//
// Beside the table: a service that answers the start after 6 s, cancelled
// 1 s in: the next dialog does not wait for the old start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/audio_config.h"
#include "cloud/kiv_config.h"
#include "cloud/wrapper_support.h"
#include "core/orv_codes.h"
#include "core/orv_config.h"
#include "dialog/dialog_engine_impl.h"
#include "dialog/dialog_events.h"
#include "dialog/recording_listener.h"
#include "dialog_setup.h"
#include "microphone.h"
#include "engine/asr_engine.h"
#include "pemb/utils.h"
#include "support/bridge_environment.h"
#include "support/log_capture.h"
#include "support/speech_like.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancel or a release ends a stalled start within this.
constexpr auto kPrompt = 1000ms;
// The stop wait of the stop rows: shorter than the start's own wait.
constexpr int32_t kStopWaitMs = 2000;
// The product's start wait.
constexpr auto kStartWait = 8000ms;
// What the next dialog may take to give its first cloud event, and to end.
constexpr auto kAtOnce = 3000ms;
// Frames the application hands over before it stops the next dialog.
constexpr int kFramesBeforeStop = 40;

const auto* const g_bridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const auto* const g_standin = RegisterWrapperStandin();

enum class Action { kStop, kCancel, kReleaseInit };

const char* ActionName(Action action) {
  switch (action) {
    case Action::kStop: return "Stop";
    case Action::kCancel: return "Cancel";
    case Action::kReleaseInit: return "ReleaseInit";
  }
  return "";
}

class StalledDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { pemb::MakeDirs(workspace_.path() + "/mandarin/x"); }
  void TearDown() override {
    if (engine_ != nullptr) engine_->Release();
    engine_.reset();
  }

  // The product's waits (the recognition and dialog time-outs 2 s);
  // `debug`: the speech engine's debug logs and voice dumps on.
  void Build(const std::string& path, bool debug = false) {
    product_ = MakeProduct(workspace_.path(), 1, 3, true, false);
    product_->SetSaveLogs(debug);
    product_->SetSaveWaves(debug);
    engine_ = std::make_unique<DialogEngineImpl>(product_.get(), MakeAsrEngineFactory(AsrEngineOptions()));
    DialogListener listener = listener_.Make();
    listener.on_need_audio_data = [](void*, void* buffer, int32_t length) { return Mic().Read(buffer, length); };
    listener.on_audio_state_changed = [](void*, int32_t) {};
    engine_->RegisterDialogListener(listener);
    path_ = path;
    ASSERT_EQ(Init(), 0);
  }

  int32_t Init() {
    std::vector<AudioConfig> audio;
    AddDefaultAudioConfig(&audio);
    const KivConfig kiv = MakeConfig(WsUrl(path_), {{"sr_format", "opus"}, {"sample_rate", "16000"}});
    return engine_->Initialize(audio, product_.get(), kiv, save_.path());
  }

  static DialogConfig Config(int32_t vad_mode) {
    DialogConfig config;
    config.SetVadMode(vad_mode);
    config.GenerateUuid();
    return config;
  }

  int Finishes() const {
    int n = 0;
    for (const auto& e : listener_.Events()) n += e.finish ? 1 : 0;
    return n;
  }
  bool Has(int32_t event) const {
    for (const auto& e : listener_.Events()) {
      if (e.event == event) return true;
    }
    return false;
  }
  std::string Names() const {
    std::string out;
    for (const auto& e : listener_.Events()) out += std::to_string(e.event) + (e.finish ? "! " : " ");
    return out;
  }

  // The dialog after the stalled one, on connection `index` of the path,
  // which the service answers: it starts at once, its cloud request starts
  // at once, its results come, and its stop ends it with one finishing
  // event.
  void NextDialog(int32_t vad_mode, size_t index) {
    SCOPED_TRACE("next dialog");
    listener_.Clear();
    Mic().reads.store(0);
    const auto begin = Clock::now();
    int32_t started = -1;
    EXPECT_LT(Timed([&] { started = engine_->StartDialog(Config(vad_mode), nullptr, nullptr); }), kAtOnce.count());
    ASSERT_EQ(started, 0);
    const int conn = WaitConn(path_, index, kAtOnce);
    ASSERT_GE(conn, 0) << "no cloud request";
    EXPECT_TRUE(WaitCommand(conn, "StartTask", kAtOnce));
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kAtOnce));
    if (vad_mode != 2) {
      // Woken: the cloud's partial results are this dialog's.
      EXPECT_TRUE(WaitUntil([&] { return Has(kEventAsrPartialResult); }, kAtOnce)) << Names();
    }
    EXPECT_EQ(engine_->StopDialog(false), 0);
    EXPECT_TRUE(WaitUntil([&] { return Finishes() > 0; }, kAtOnce)) << Names();
    EXPECT_LT(MsSince(begin), (kAtOnce + kAtOnce).count());
    EXPECT_EQ(Finishes(), 1) << Names();
    EXPECT_TRUE(Has(kEventDialogResult)) << Names();
  }

  std::unique_ptr<DialogEngineImpl> engine_;
  RecordingListener listener_;
  std::string path_;

 private:
  TempDir workspace_;
  TempDir save_;
  std::unique_ptr<OrvConfig> product_;
};

// ---- the table ---------------------------------------------------------------

class StalledTable : public StalledDialogTest, public ::testing::WithParamInterface<std::tuple<int32_t, Action>> {};

TEST_P(StalledTable, EveryCallAnswersInItsWait) {
  const int32_t vad_mode = std::get<0>(GetParam());
  const Action action = std::get<1>(GetParam());
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  const int baseline = CountThreads();
  // Silent on the first connection only: the next dialog finds the service.
  // A release meets the local engine's and the cloud's callbacks with the
  // debug logs and dumps they write on.
  Build(UniquePath("silent/first=1"), action == Action::kReleaseInit);
  if (HasFatalFailure()) return;
  if (action == Action::kStop) engine_->SetStopWaitMs(kStopWaitMs);

  // The stalled dialog: in vad mode 0 the start itself waits for the cloud.
  const auto start_at = Clock::now();
  auto start = std::async(std::launch::async, [&] { return engine_->StartDialog(Config(vad_mode), nullptr, nullptr); });
  if (vad_mode != 0) {
    EXPECT_EQ(start.get(), 0);
  }
  const int conn = WaitConn(path_, 0, kStartWait);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitCommand(conn, "StartTask"));

  long long took = 0;
  int32_t answer = -1;
  switch (action) {
    case Action::kStop:
      took = Timed([&] { answer = engine_->StopDialog(false); });
      // Its wait ran out while the start still waited (in vad mode 0 for
      // the engine, otherwise for the dialog's end): the stop says so, and
      // the start is ended with it.
      EXPECT_EQ(answer, kOrvErrStopTimeout);
      EXPECT_GE(took, kStopWaitMs - 100);
      EXPECT_LT(took, kStopWaitMs + kPrompt.count());
      break;
    case Action::kCancel:
      took = Timed([&] { answer = engine_->StopDialog(true); });
      EXPECT_EQ(answer, 0);
      EXPECT_LT(took, kPrompt.count());
      break;
    case Action::kReleaseInit:
      took = Timed([&] { engine_->Release(); });
      EXPECT_LT(took, kPrompt.count());
      break;
  }
  const auto ended_at = Clock::now();
  if (vad_mode == 0) {
    // The start ends with the call, and does not claim to have started.
    ASSERT_EQ(start.wait_for(kPrompt), std::future_status::ready) << "the start still waits";
    const int32_t started = start.get();
    EXPECT_NE(started, 0);
    EXPECT_LT(MsSince(start_at), kStartWait.count());
  }
  // The stalled request is ended: the server sees its connection close.
  EXPECT_TRUE(WaitClosed(conn, kPrompt));
  EXPECT_FALSE(capture.Contains("no first event after"));
  // A stop ends a start that runs on the local engine's thread as its own
  // time-out would: the dialog (whose start answered 0) ends with the
  // request's failure, at once. Everything else calls the start off.
  const bool expired = action == Action::kStop && vad_mode != 0;
  if (expired) {
    EXPECT_TRUE(WaitUntil([&] { return Finishes() > 0; }, kPrompt)) << Names();
    EXPECT_TRUE(capture.Contains("the wait for the first event given up, shutting the connection down"));
  } else {
    EXPECT_TRUE(capture.Contains("start cancelled while waiting for the first event"));
  }
  if (action == Action::kReleaseInit) {
    EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
    int32_t init = -1;
    EXPECT_LT(Timed([&] { init = Init(); }), kAtOnce.count());
    ASSERT_EQ(init, 0);
  }
  // A called-off dialog reports nothing afterwards, an ended one its failure
  // once (in particular no late failure that would finish the next dialog).
  EXPECT_EQ(Finishes(), expired ? 1 : 0) << Names();
  if (expired) {
    EXPECT_TRUE(Has(kEventAsrError)) << Names();
  }
  NextDialog(vad_mode, 1);
  EXPECT_LT(MsSince(ended_at), kStartWait.count()) << "the next dialog waited for the old start";
  engine_->Release();
  engine_.reset();
  EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
  EXPECT_EQ(capture.Count(kToken), 0u);
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<int32_t, Action>>& info) {
  return "Vad" + std::to_string(std::get<0>(info.param)) + ActionName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledTable,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(Action::kStop, Action::kCancel, Action::kReleaseInit)),
                         RowName);

// ---- beside the table ----------------------------------------------------------

// The service answers the start after 6 s; the application cancels 1 s into
// the start (on the local engine's callback thread): the next dialog's
// request starts and gives its events at once, not after the 5 s the old
// start still had.
TEST_F(StalledDialogTest, ALateAnswerCancelledDoesNotDelayTheNextDialog) {
  constexpr auto kLate = 6000ms;
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  Build(UniquePath("delaystart=" + std::to_string(kLate.count()) + "/first=1"));
  if (HasFatalFailure()) return;
  ASSERT_EQ(engine_->StartDialog(Config(1), nullptr, nullptr), 0);
  const int conn = WaitConn(path_, 0, kStartWait);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitCommand(conn, "StartTask"));
  // The scenario, not a race: the cancel comes 1 s into the start's wait.
  std::this_thread::sleep_for(1000ms);
  const auto cancelled_at = Clock::now();
  EXPECT_LT(Timed([&] { EXPECT_EQ(engine_->StopDialog(true), 0); }), kPrompt.count());
  // The cancel does not wait for the start it ends: the start's thread says
  // so once it has left its wait.
  EXPECT_TRUE(capture.WaitFor("start cancelled while waiting for the first event"));
  NextDialog(1, 1);
  EXPECT_LT(MsSince(cancelled_at), (kLate - 1000ms).count()) << "the next dialog waited for the old start";
}

}  // namespace
}  // namespace orv::test
