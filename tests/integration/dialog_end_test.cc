// Every voice dialog ends, and the next one starts: the dialog engine with
// the real speech engine (made by its factory), the real recorder fed a
// speech-like signal in 20 ms frames, the real local engine bridge and the
// real cloud wrappers against the stand-in of the cloud on loopback, in full
// cloud mode with the assistant, the waits injected short.
//
// One table: vad mode (0, 1, 2) x who ends the speech (the cloud, the
// application's stop) x the cloud's answer (normal, TaskFailed at the start,
// TaskFailed at the voice end, the connection dropped at the voice end, a
// server close, silence). Each row: the listener gets exactly one event with
// the finish flag, the one the row expects (a failure's error with its code,
// soon after the engine hears of the failure); the stop answers its code; once
// the dialog has ended the recorder pauses and asks the application for no
// more audio; and a next voice dialog starts and finishes. The table runs as
// one ctest entry per vad mode and ender (tests/integration/CMakeLists.txt).
// Its third dimension is who detects the end of speech: the local engine, or
// the cloud ("force_cloud_vad"); Vad<n>Cloud and Vad<n>App detect it where
// their ender does, the other rows name theirs. A stop that ends the voice
// returns well before the recognition time-out.
//
// Beside the table: a stop during the assistant's speech output ends the
// answer at once; a transcription ends with the transcriber's completion, or,
// in the recognition-only cloud mode, with the recognition time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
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

constexpr int32_t kAudioPause = 1;
// Frames the application hands over before a stop-ended turn is stopped:
// enough for voice to reach the cloud (the local engine sends it in 100 ms
// batches).
constexpr int kFramesBeforeStop = 40;
// How long a dialog may take to end once its end is due.
constexpr auto kEndLimit = std::chrono::seconds(8);
// How long the application is watched for audio requests after the end.
constexpr auto kQuietWindow = std::chrono::milliseconds(300);
// A stop that ends the voice returns with the dialog's end, well before the
// recognition time-out (2 s) would end the dialog instead.
constexpr auto kStopLimit = std::chrono::milliseconds(1500);
// The speech engine's line once it has heard a voice start.
constexpr char kVoiceStartLine[] = "OnVoiceStart finish";

const auto* const g_bridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const auto* const g_standin = RegisterWrapperStandin();

enum class Ender { kCloud, kApp };

enum class Answer { kNormal, kFailAtStart, kFailAtEnd, kDropAtEnd, kServerClose, kSilent };

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kNormal: return "normal";
    case Answer::kFailAtStart: return "TaskFailed at the start";
    case Answer::kFailAtEnd: return "TaskFailed at the voice end";
    case Answer::kDropAtEnd: return "connection dropped at the voice end";
    case Answer::kServerClose: return "server close";
    case Answer::kSilent: return "silence";
  }
  return "";
}

// The stand-in's options for an answer; the cloud ends the speech after the
// third audio message where it is the ender.
std::string StandinOptions(Answer answer, Ender ender) {
  std::string options;
  switch (answer) {
    case Answer::kNormal: break;
    case Answer::kFailAtStart: options = "fail=40000001"; break;
    case Answer::kFailAtEnd: options = "failend=40000002"; break;
    case Answer::kDropAtEnd: options = "dropend"; break;
    case Answer::kServerClose: options = "close=1011,bye"; break;
    case Answer::kSilent: options = "silent"; break;
  }
  if (ender == Ender::kCloud) options += std::string(options.empty() ? "" : "/") + "vadafter=3";
  return options;
}

// The code the dialog's error carries: the wrappers report TaskFailed, a
// dropped connection and a request that hears nothing as 240062, a server
// close as 240069.
int32_t FailureCode(Answer answer) { return answer == Answer::kServerClose ? kChannelClosed : kNoFailureEvent; }

// The speech engine's line for a cloud failure it hears of, and how soon
// after it the dialog has ended.
constexpr char kFailureLine[] = "occur remote asr err=";
constexpr int64_t kFailureLimitMs = 1500;

// A failure that ends the dialog before the voice ends (the application
// does not get to stop it).
bool EndsEarly(Answer answer) {
  return answer == Answer::kFailAtStart || answer == Answer::kServerClose || answer == Answer::kSilent;
}

// Short waits; a request gives up after a second of silence.
KivWrapperWaits FastWaits() {
  KivWrapperWaits waits = ShortWaits();
  waits.start = std::chrono::milliseconds(1000);
  waits.end = std::chrono::milliseconds(2000);
  waits.receive = std::chrono::milliseconds(1000);
  waits.session.serverBackstop = std::chrono::milliseconds(1000);
  return waits;
}

class DialogEndTest : public ::testing::Test {
 protected:
  void SetUp() override { pemb::MakeDirs(workspace_.path() + "/mandarin/x"); }
  void TearDown() override { Release(); }

  void Build(const std::string& options, bool cloud_vad, int32_t service_type = 3,
             const KivWrapperWaits& waits = FastWaits()) {
    product_ = MakeProduct(workspace_.path(), service_mode_, service_type, true, cloud_vad);
    engine_ = MakeDialogEngine(product_.get(), waits);
    DialogListener listener = listener_.Make();
    listener.on_need_audio_data = [](void*, void* buffer, int32_t length) { return Mic().Read(buffer, length); };
    listener.on_audio_state_changed = [](void*, int32_t state) {
      if (state == kAudioPause) Mic().pauses.fetch_add(1);
    };
    engine_->RegisterDialogListener(listener);
    std::vector<AudioConfig> audio;
    AddDefaultAudioConfig(&audio);
    path_ = UniquePath(options);
    KivConfig kiv = MakeConfig(WsUrl(path_), {{"sr_format", "opus"}, {"sample_rate", "16000"}});
    ASSERT_EQ(engine_->Initialize(audio, product_.get(), kiv, save_.path()), 0);
  }

  void Release() {
    if (engine_ != nullptr) engine_->Release();
    engine_.reset();
  }

  // Starts a voice dialog in `vad_mode` with a fresh listener record.
  void StartVoiceDialog(int32_t vad_mode) {
    listener_.Clear();
    Mic().reads.store(0);
    DialogConfig config;
    config.SetVadMode(vad_mode);
    config.GenerateUuid();
    ASSERT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
  }

  const DeliveredEvent* FinishEvent(const std::vector<DeliveredEvent>& events) const {
    for (const auto& e : events) {
      if (e.finish) return &e;
    }
    return nullptr;
  }
  bool Finished() const {
    const auto events = listener_.Events();
    return FinishEvent(events) != nullptr;
  }
  static bool Has(const std::vector<DeliveredEvent>& events, int32_t event) {
    for (const auto& e : events) {
      if (e.event == event) return true;
    }
    return false;
  }
  static std::string Names(const std::vector<DeliveredEvent>& events) {
    std::string out;
    for (const auto& e : events) out += std::to_string(e.event) + (e.finish ? "! " : " ");
    return out;
  }

  // After the end: the recorder pauses, and then no audio is asked for.
  void ExpectNoAudioAfterTheEnd(int pauses_before) {
    EXPECT_TRUE(WaitUntil([&] { return Mic().pauses.load() > pauses_before; }, kEndLimit)) << "no pause";
    const int reads = Mic().reads.load();
    EXPECT_FALSE(WaitUntil([&] { return Mic().reads.load() != reads; }, kQuietWindow))
        << "audio asked for after the end: " << Mic().reads.load() - reads << " frames";
  }

  // Until the application has handed over enough audio for a stop and the
  // speech engine has heard the voice start in it (`heard`: the voice starts
  // it had heard before this dialog). The local engine's reports lag behind
  // the audio on a loaded machine, and a stop before the voice start finds
  // nothing to stop: it is refused and the dialog cancelled, without an
  // event (StopBeforeTheVoiceStarts).
  ::testing::AssertionResult SpeechHeard(const LogCapture& capture, size_t heard) const {
    if (!WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kEndLimit)) {
      return ::testing::AssertionFailure() << Mic().reads.load() << " frames asked for";
    }
    if (!capture.WaitForCount(kVoiceStartLine, heard + 1, kEndLimit)) {
      return ::testing::AssertionFailure() << "the speech engine heard no voice start";
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<DialogEngineImpl> engine_;
  RecordingListener listener_;
  std::string path_;
  int32_t service_mode_ = 1;

 private:
  TempDir workspace_;
  TempDir save_;
  std::unique_ptr<OrvConfig> product_;
};

// ---- the table ---------------------------------------------------------------

// The table's rows: vad mode, ender, cloud voice detection.
using EndRow = std::tuple<int32_t, Ender, bool>;

class EndTable : public DialogEndTest, public ::testing::WithParamInterface<EndRow> {
 protected:
  using Clock = std::chrono::steady_clock;

  // When the speech engine next hears of a cloud failure (a watcher, started
  // before the turn: the failure may come at once); the clock's epoch when
  // it hears of none.
  std::future<Clock::time_point> WatchFailure() {
    const size_t seen = capture_->Count(kFailureLine);
    return std::async(std::launch::async, [this, seen] {
      return capture_->WaitForCount(kFailureLine, seen + 1, kEndLimit) ? Clock::now() : Clock::time_point();
    });
  }

  const LogCapture* capture_ = nullptr;
  // The status the listener reads inside the finishing event's callback, as
  // the application does for the event's code; -1 before it comes.
  std::atomic<int32_t> finish_status_{-1};
  void ReadStatusInTheFinishingCallback() {
    listener_.hook = [this](const DeliveredEvent& e) {
      if (e.finish) finish_status_.store(engine_->GetStatus());
    };
  }
  // One voice dialog of the row, from its start to the checks of its end.
  void Turn(int32_t vad_mode, Ender ender, Answer answer) {
    std::future<Clock::time_point> failed_at;
    if (answer != Answer::kNormal) failed_at = WatchFailure();
    listener_.Clear();
    finish_status_.store(-1);
    const int pauses = Mic().pauses.load();
    Mic().reads.store(0);
    const size_t heard = capture_->Count(kVoiceStartLine);
    DialogConfig config;
    config.SetVadMode(vad_mode);
    config.GenerateUuid();
    ASSERT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
    int32_t stop = 0;
    int32_t want_stop = kOrvErrNoDialog;
    // What the listener got before the application's stop (all of it when
    // there is none).
    std::vector<DeliveredEvent> before_stop;
    bool stopped = false;
    const bool woken = vad_mode != 2;  // vad mode 2 waits for a wake word
    if (ender == Ender::kApp && !EndsEarly(answer)) {
      ASSERT_TRUE(SpeechHeard(*capture_, heard));
      // A woken dialog hears of the voice start on the event thread: a stop
      // that overtakes it finds the dialog stopped, which takes no voice
      // start any more.
      if (woken) {
        ASSERT_TRUE(WaitUntil([&] { return Has(listener_.Events(), kEventVadStart); }, kEndLimit))
            << Names(listener_.Events());
      }
      before_stop = listener_.Events();
      stopped = true;
      ASSERT_FALSE(Finished()) << Names(listener_.Events());
      const auto stop_at = std::chrono::steady_clock::now();
      stop = engine_->StopDialog(false);
      EXPECT_LT(std::chrono::steady_clock::now() - stop_at, kStopLimit) << Names(listener_.Events());
      want_stop = 0;
      EXPECT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
    } else {
      // The cloud ends the dialog; a later stop finds none.
      EXPECT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
      stop = engine_->StopDialog(false);
    }
    const auto finished_at = Clock::now();
    EXPECT_EQ(stop, want_stop);
    ExpectNoAudioAfterTheEnd(pauses);

    // Exactly one event with the finish flag; after it only the dialog's
    // trace (delivered without a dialog) and the start's own event (delivered
    // on the starting thread, which in vad mode 0 waits for the cloud request
    // that may fail meanwhile).
    const auto events = listener_.Events();
    const std::string names = Names(events);
    int finishes = 0;
    bool after = false;
    for (const auto& e : events) {
      if (after) {
        EXPECT_TRUE(e.event == kEventDialogEx || e.event == kEventAsrInitialized) << names;
      }
      if (e.finish) {
        ++finishes;
        after = true;
      }
    }
    EXPECT_EQ(finishes, 1) << names;
    const DeliveredEvent* finish = FinishEvent(events);
    ASSERT_NE(finish, nullptr) << names;
    if (answer == Answer::kNormal) {
      // Without a wake word the cloud's results are not this dialog's; a
      // stop makes them its own.
      const int32_t want = woken || ender == Ender::kApp ? kEventDialogResult : kEventVadTimeout;
      EXPECT_EQ(finish->event, want) << names;
      EXPECT_EQ(finish_status_.load(), 0) << "the status inside the finishing callback; " << names;
      EXPECT_EQ(Has(events, kEventAsrResult), woken || ender == Ender::kApp) << names;
    } else {
      EXPECT_EQ(finish->event, kEventAsrError) << names;
      EXPECT_EQ(engine_->GetStatus(), FailureCode(answer)) << names;
      EXPECT_EQ(finish_status_.load(), FailureCode(answer)) << "the status inside the finishing callback; " << names;
      // The failure ends the dialog at once, not a time-out after it.
      ASSERT_TRUE(failed_at.valid());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(finished_at - failed_at.get());
      EXPECT_LT(took.count(), kFailureLimitMs) << "ms from the failure to the end";
    }
    if (!woken) {
      EXPECT_FALSE(Has(events, kEventVadStart)) << names;
      // The stop makes the speech's results the dialog's, partial ones too:
      // those the cloud sends after it reach the listener.
      EXPECT_FALSE(Has(stopped ? before_stop : events, kEventAsrPartialResult)) << names;
    } else if (!EndsEarly(answer)) {
      EXPECT_TRUE(Has(events, kEventVadStart)) << names;
      EXPECT_TRUE(Has(events, kEventAsrPartialResult)) << names;
    }
  }
};

TEST_P(EndTable, EveryAnswer) {
  const int32_t vad_mode = std::get<0>(GetParam());
  const Ender ender = std::get<1>(GetParam());
  const bool cloud_vad = std::get<2>(GetParam());
  const int baseline = CountThreads();
  ReadStatusInTheFinishingCallback();
  for (Answer answer : {Answer::kNormal, Answer::kFailAtStart, Answer::kFailAtEnd, Answer::kDropAtEnd,
                        Answer::kServerClose, Answer::kSilent}) {
    SCOPED_TRACE(AnswerName(answer));
    LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
    capture_ = &capture;
    Build(StandinOptions(answer, ender), cloud_vad);
    if (HasFatalFailure()) return;
    {
      SCOPED_TRACE("first dialog");
      Turn(vad_mode, ender, answer);
    }
    {
      SCOPED_TRACE("next dialog");
      Turn(vad_mode, ender, answer);
    }
    Release();
    EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
    EXPECT_EQ(capture.Count(kToken), 0u);
  }
}

std::string RowName(const ::testing::TestParamInfo<EndRow>& info) {
  const bool cloud_ends = std::get<1>(info.param) == Ender::kCloud;
  const bool cloud_vad = std::get<2>(info.param);
  return "Vad" + std::to_string(std::get<0>(info.param)) + (cloud_ends ? "Cloud" : "App") +
         (cloud_vad == cloud_ends ? "" : (cloud_vad ? "CloudVad" : "LocalVad"));
}

INSTANTIATE_TEST_SUITE_P(Rows, EndTable,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(Ender::kCloud, Ender::kApp),
                                            ::testing::Bool()),
                         RowName);

// ---- beside the table ----------------------------------------------------------

// The assistant speaks its answer (200 chunks, 20 ms apart); the
// application's stop ends it: the stop is refused, the dialog engine cancels,
// the request closes, and no more speech reaches the application.
TEST_F(DialogEndTest, StopDuringSpeechOutputCutsTheAnswer) {
  Build("vadafter=3/chunks=200/gap=20", true);
  if (HasFatalFailure()) return;
  DialogConfig config;
  config.SetVadMode(1);
  config.SetDoSiOut(true);
  config.GenerateUuid();
  ASSERT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
  const int conn = ConnOf(path_);
  ASSERT_NE(conn, -1);
  auto speech = [&] {
    int n = 0;
    for (const auto& e : listener_.Events()) n += e.event == kEventTtsBinaryData ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return speech() >= 3; }, kEndLimit)) << Names(listener_.Events());
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->StopDialog(false), kOrvErrStopRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));
  EXPECT_TRUE(WaitClosed(conn, std::chrono::seconds(3)));
  const int spoken = speech();
  EXPECT_FALSE(WaitUntil([&] { return speech() != spoken; }, kQuietWindow)) << "speech after the stop";
  EXPECT_LT(spoken, 100);
  EXPECT_FALSE(Has(listener_.Events(), kEventTtsComplete));
  // The next dialog starts.
  listener_.Clear();
  config.GenerateUuid();
  EXPECT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
  EXPECT_TRUE(WaitUntil([&] { return speech() >= 1; }, kEndLimit)) << Names(listener_.Events());
  EXPECT_EQ(engine_->StopDialog(true), 0);
}

// A transcription (service type 4) with enable_dialog on: no dialog result
// is expected, so the transcriber's completion finishes the dialog, the
// application's stop answers 0 at once, and the next dialog starts. Also
// with a service that begins the sentence as soon as it answers the
// request, which may come before the voice start reaches the dialog: the
// sentence's start is delivered too. In vad mode 2 (no wake word) the
// speech's results become the dialog's own only at the stop; a sentence the
// service began before and ends after it gets its start delivered, before
// its end, also when the sentence ends right at the stop with no result
// before its end. Every sentence end comes after its start.
TEST_F(DialogEndTest, TranscriptionEndsWithItsCompletion) {
  struct Case {
    const char* options;
    int32_t vad_mode;
    std::vector<std::string> orders;  // the dialog's own events, any of these
  };
  const Case cases[] = {
      {"", 1, {"0 6 42 18 43 8 45! "}},
      {"sentenceatonce", 1, {"0 6 42 18 43 8 45! ", "0 42 6 18 43 8 45! "}},
      {"sentenceatonce/sentenceatstop", 2, {"0 8 42 18 43 45! "}},
      {"sentenceatonce/sentenceendatstop", 2, {"0 8 42 43 45! "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " vad " + std::to_string(c.vad_mode));
    LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
    Build(c.options, false, 4);
    if (HasFatalFailure()) return;
    for (int turn = 0; turn < 2; ++turn) {
      SCOPED_TRACE(turn == 0 ? "first dialog" : "next dialog");
      StartVoiceDialog(c.vad_mode);
      if (HasFatalFailure()) return;
      if (c.vad_mode == 2) {
        // Not woken: the sentence's start (and nothing else of the speech)
        // is refused before the stop.
        ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kFramesBeforeStop; }, kEndLimit));
        ASSERT_TRUE(capture.WaitForCount("foreground dialog ignore event 42", turn + 1, kEndLimit));
      } else {
        ASSERT_TRUE(WaitUntil([&] { return Has(listener_.Events(), kEventSentenceEnd); }, kEndLimit))
            << Names(listener_.Events());
      }
      ASSERT_FALSE(Finished()) << Names(listener_.Events());
      const auto stop_at = std::chrono::steady_clock::now();
      EXPECT_EQ(engine_->StopDialog(false), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - stop_at, kStopLimit) << Names(listener_.Events());
      // The stop returns as the finishing event is handed over.
      ASSERT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
      // The dialog's own events, in order, without the traces (delivered
      // without a dialog); exactly one with the finish flag, the last.
      std::string names;
      int open_sentences = 0;
      for (const auto& e : listener_.Events()) {
        if (e.event == kEventDialogEx) continue;
        names += std::to_string(e.event) + (e.finish ? "! " : " ");
        if (e.event == kEventSentenceStart) ++open_sentences;
        if (e.event == kEventSentenceEnd) {
          EXPECT_GT(open_sentences, 0) << "a sentence end before its start: " << names;
          --open_sentences;
        }
      }
      EXPECT_NE(std::find(c.orders.begin(), c.orders.end(), names), c.orders.end()) << names;
    }
    Release();
  }
}

// The application's stop before the speech engine has heard the voice
// start (here the application has no audio yet; on a loaded machine the
// local engine's voice start can also come after the stop): there is nothing
// to stop. The stop is refused at once (240014) and the dialog cancelled: no
// event with the finish flag, the recorder pauses and asks for no more
// audio, and the next dialog, with speech, starts and ends by itself.
TEST_F(DialogEndTest, StopBeforeTheVoiceStarts) {
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  Build("vadafter=3", false);
  if (HasFatalFailure()) return;
  // Well below the 100 empty answers in a row that make a microphone error.
  constexpr int kEmptyAnswers = 5;
  for (const int32_t vad_mode : {0, 1, 2}) {
    SCOPED_TRACE("vad mode " + std::to_string(vad_mode));
    const int pauses = Mic().pauses.load();
    const size_t heard = capture.Count(kVoiceStartLine);
    Mic().empty.store(true);
    StartVoiceDialog(vad_mode);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return Mic().reads.load() >= kEmptyAnswers; }, kEndLimit));
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_->StopDialog(false), kOrvErrStopRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, kStopLimit);
    ExpectNoAudioAfterTheEnd(pauses);
    Mic().empty.store(false);
    EXPECT_EQ(capture.Count(kVoiceStartLine), heard);
    EXPECT_FALSE(Finished()) << Names(listener_.Events());

    StartVoiceDialog(vad_mode);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
    int finishes = 0;
    for (const auto& e : listener_.Events()) finishes += e.finish ? 1 : 0;
    EXPECT_EQ(finishes, 1) << Names(listener_.Events());
  }
}

// Each dialog's trace (EVENT_DIALOG_EX) carries its own dialog's uuid, also
// when it comes after the next dialog has started; a text dialog's carries
// none, also after a voice dialog.
TEST_F(DialogEndTest, EachTraceCarriesItsOwnDialogsUuid) {
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  Build("", false);
  if (HasFatalFailure()) return;
  auto traces = [&] {
    std::vector<std::string> out;
    for (const auto& e : listener_.Events()) {
      if (e.event == kEventDialogEx) out.push_back(e.uuid);
    }
    return out;
  };
  std::vector<std::string> voice_uuids;
  for (int turn = 0; turn < 2; ++turn) {
    DialogConfig config;
    config.SetVadMode(1);
    config.GenerateUuid();
    voice_uuids.push_back(config.GetUuid());
    if (turn == 0) listener_.Clear();
    Mic().reads.store(0);
    const size_t heard = capture.Count(kVoiceStartLine);
    ASSERT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
    ASSERT_TRUE(SpeechHeard(capture, heard));
    // The stop returns as the finishing event is handed over; the next
    // dialog starts at once, before the first one's trace may have come.
    EXPECT_EQ(engine_->StopDialog(false), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return traces().size() >= 2; }, kEndLimit)) << Names(listener_.Events());
  EXPECT_EQ(traces(), voice_uuids);

  listener_.Clear();
  DialogConfig text;
  text.GenerateUuid();
  ASSERT_EQ(engine_->StartTextDialog(text, "how are you", nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return !traces().empty(); }, kEndLimit)) << Names(listener_.Events());
  EXPECT_EQ(traces(), std::vector<std::string>{""});
  EXPECT_TRUE(Has(listener_.Events(), kEventText2ActionDialogResult)) << Names(listener_.Events());
}

// A transcription in the recognition-only cloud mode (4, the default), where
// no transcription request runs: the recognition time-out ends the dialog
// with its error, the stop answers 0 within its wait, and the next starts.
TEST_F(DialogEndTest, TranscriptionInRecognitionModeEndsWithTheTimeOut) {
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  service_mode_ = 4;
  Build("", false, 4);
  if (HasFatalFailure()) return;
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn == 0 ? "first dialog" : "next dialog");
    const size_t heard = capture.Count(kVoiceStartLine);
    StartVoiceDialog(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SpeechHeard(capture, heard));
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_->StopDialog(false), 0) << Names(listener_.Events());
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(4)) << Names(listener_.Events());
    // The stop returns as the finishing event is handed over.
    ASSERT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
    const auto events = listener_.Events();
    const DeliveredEvent* finish = FinishEvent(events);
    ASSERT_NE(finish, nullptr) << Names(events);
    EXPECT_EQ(finish->event, kEventAsrError) << Names(events);
    EXPECT_EQ(engine_->GetStatus(), kAsrErrAsrTimeout) << Names(events);
  }
}

// A text dialog against a service that never answers it (the other
// services answer), cancelled by the application: the cancel returns at
// once and ends it (its connection closes, a next text dialog is admitted at
// once), and it reports nothing. A voice dialog started while that next
// text dialog runs leaves it alone: the text dialog ends with its own
// failure (its wait for the service's first event, 2 s here, runs out),
// which does not finish the voice dialog, and the voice dialog then ends
// with its own finishing event (its receive time-outs, 3 s here, are longer
// than it waits meanwhile).
TEST_F(DialogEndTest, ACancelledTextDialogNeverFinishesTheNextVoiceDialog) {
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  KivWrapperWaits waits = FastWaits();
  waits.receive = std::chrono::milliseconds(3000);
  waits.session.firstEvent = std::chrono::milliseconds(2000);
  Build("silentda", false, 3, waits);
  if (HasFatalFailure()) return;
  auto next_conn = [&](int after) {
    const Json::Value up = TheStandin().WaitFor(
        [&](const Json::Value& r) {
          return r["event"].asString() == "upgrade" && r["path"].asString() == path_ && r["conn"].asInt() > after;
        },
        kEndLimit);
    return up.isNull() ? -1 : up["conn"].asInt();
  };
  DialogConfig text;
  text.GenerateUuid();
  ASSERT_EQ(engine_->StartTextDialog(text, "how are you", nullptr), 0);
  const int cancelled = next_conn(-1);
  ASSERT_NE(cancelled, -1);
  ASSERT_TRUE(WaitCommand(cancelled, "ExecuteDialog"));
  const auto cancel_at = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->StopDialog(true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_at, std::chrono::seconds(1));
  EXPECT_TRUE(WaitClosed(cancelled, std::chrono::seconds(1)));
  ASSERT_EQ(engine_->StartTextDialog(text, "and now", nullptr), 0);
  const int running = next_conn(cancelled);
  ASSERT_NE(running, -1);
  ASSERT_TRUE(WaitCommand(running, "ExecuteDialog"));

  const size_t heard = capture.Count(kVoiceStartLine);
  StartVoiceDialog(1);
  if (HasFatalFailure()) return;
  // The running text dialog ends by itself, with its own failure.
  ASSERT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
  EXPECT_EQ(FinishEvent(listener_.Events())->event, kEventText2ActionError) << Names(listener_.Events());
  EXPECT_TRUE(WaitClosed(running, std::chrono::seconds(1)));
  EXPECT_TRUE(capture.WaitForCount("finish da", 2, kEndLimit));
  ASSERT_TRUE(SpeechHeard(capture, heard));
  // The voice dialog is still running: its stop waits for its own end.
  EXPECT_EQ(engine_->StopDialog(false), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        int n = 0;
        for (const auto& e : listener_.Events()) n += e.finish ? 1 : 0;
        return n >= 2;
      },
      kEndLimit));
  const auto events = listener_.Events();
  const std::string names = Names(events);
  std::vector<int32_t> finishes;
  for (const auto& e : events) {
    if (e.finish) finishes.push_back(e.event);
    EXPECT_NE(e.event, kEventText2ActionDialogResult) << names;
  }
  EXPECT_EQ(finishes, (std::vector<int32_t>{kEventText2ActionError, kEventDialogResult})) << names;
}

// A text dialog against a service that never answers it, with the SDK's own
// receive time-outs: it ends after the start wait for the service's first
// event (shortened to 1 s here) with EVENT_TEXT2ACTION_ERROR, finishing.
TEST_F(DialogEndTest, ATextDialogWaitsForASilentServiceAtMostTheStartWait) {
  LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
  KivWrapperWaits waits;
  waits.start = std::chrono::milliseconds(1000);
  waits.session.firstEvent = waits.start;
  Build("silentda", false, 3, waits);
  if (HasFatalFailure()) return;
  DialogConfig text;
  text.GenerateUuid();
  const auto start_at = std::chrono::steady_clock::now();
  ASSERT_EQ(engine_->StartTextDialog(text, "how are you", nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return Finished(); }, kEndLimit)) << Names(listener_.Events());
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, std::chrono::seconds(3));
  const auto events = listener_.Events();
  const DeliveredEvent* finish = FinishEvent(events);
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->event, kEventText2ActionError) << Names(events);
  EXPECT_EQ(engine_->GetStatus(), kDaExecuteFailed);
}

}  // namespace
}  // namespace orv::test
