// Voice and text dialogs end to end: the dialog engine with the real speech
// engine (made by its factory), the real recorder fed espeak-ng speech in
// 20 ms frames, the real local engine bridge encoding Ogg Opus, and the real
// cloud wrappers talking to the stand-in of the cloud on loopback, with the
// waits injected short.
//
// One table: (service mode, service type, vad mode, cloud VAD, stand-in
// option, action) -> the listener's events and finish flags, the GetInfo
// texts and the commands the stand-in received. Where audio streams, the
// joined audio the stand-in received passes opusinfo and lasts about as long
// as the speech sent; after each row's release the thread count is back at
// its baseline, and no credential is logged.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
#include "engine/asr_cei_if.h"
#include "engine/asr_engine.h"
#include "pemb/utils.h"
#include "support/bridge_environment.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace orv::test {
namespace {

constexpr size_t kFrameBytes = 640;  // 20 ms at 16 kHz, 16-bit mono

std::string RunTool(const std::string& command, int* status = nullptr) {
  std::string out;
  int rc = -1;
  if (std::FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    rc = pclose(pipe);
  }
  if (status != nullptr) *status = rc;
  return out;
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The application's microphone: espeak-ng speech, then silence, one 20 ms
// frame per request.
class Microphone {
 public:
  void Load(const std::string& pcm) { pcm_ = pcm; }
  void Rewind() {
    offset_.store(0);
    frames_.store(0);
  }
  int32_t Read(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    const size_t bytes = static_cast<size_t>(length);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, bytes);
    const size_t at = offset_.fetch_add(bytes);
    if (at < pcm_.size()) std::memcpy(out, pcm_.data() + at, std::min(bytes, pcm_.size() - at));
    frames_.fetch_add(1);
    return length;
  }
  bool SpeechServed() const { return offset_.load() >= pcm_.size(); }
  size_t SpeechBytes() const { return pcm_.size(); }
  size_t BytesServed() const { return offset_.load(); }

 private:
  std::string pcm_;
  std::atomic<size_t> offset_{0};
  std::atomic<int> frames_{0};
};

Microphone& Mic() {
  static Microphone mic;
  return mic;
}

enum class Action {
  kStop,            // speak, then stop (the local engine's voice end follows the stop)
  kCloudVad,        // speak; the cloud ends the speech, no stop
  kCancelThenNew,   // cancel mid-turn, then a new dialog that runs to its end
  kTextDialog,      // a text dialog
  kTwoTextDialogs,  // a second text dialog while the first runs: 240031
  kCancelText,      // a text dialog cancelled while it runs
};

struct Row {
  const char* name;
  int32_t mode;
  int32_t type;
  int32_t vad_mode;
  bool cloud_vad;
  std::string options;  // the stand-in's options ("" : plain answers)
  Action action;
  bool si_out = false;
  // Expected: these events in this order (others may come between), the
  // last of them with the finish flag when `finish`; no event of `absent`.
  std::vector<int32_t> events = {};
  bool finish = true;
  std::vector<int32_t> absent = {};
  // Commands the stand-in got, in this order; empty: no connection at all.
  std::vector<std::string> commands = {};
  bool audio = false;  // audio streamed to the cloud
  int32_t info_kind = -1;  // GetInfo kind whose text must name `info_text`
  std::string info_text = {};
  bool dialog = true;  // the product's dialog switch
};

class VoiceDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have_tools_ = HaveTool("espeak-ng") && HaveTool("sox") && HaveTool("opusinfo");
    if (!have_tools_) return;
    TempDir work;
    RunTool("espeak-ng -w '" + work.File("s.wav") + "' 'what is the weather like in the city today'");
    RunTool("sox '" + work.File("s.wav") + "' -r 16000 -c 1 -b 16 -e signed-integer -L '" + work.File("s.raw") + "'");
    std::string pcm = ReadFile(work.File("s.raw"));
    pcm.resize(pcm.size() / kFrameBytes * kFrameBytes);
    Mic().Load(pcm);
  }

  void SetUp() override {
    if (!have_tools_) GTEST_SKIP() << "espeak-ng, sox or opusinfo not installed";
    pemb::MakeDirs(workspace_.path() + "/mandarin/x");
  }

  // One dialog engine per row, released before the row's checks end.
  void Build(const Row& row, const std::string& path) {
    product_ = MakeProduct(workspace_.path(), row.mode, row.type, row.dialog, row.cloud_vad);
    engine_ = MakeDialogEngine(product_.get(), ShortWaits());
    DialogListener listener = listener_.Make();
    listener.on_need_audio_data = [](void*, void* buffer, int32_t length) { return Mic().Read(buffer, length); };
    engine_->RegisterDialogListener(listener);
    std::vector<AudioConfig> audio;
    AddDefaultAudioConfig(&audio);
    KivConfig kiv = MakeConfig(WsUrl(path), {{"sr_format", "opus"}, {"sample_rate", "16000"}});
    ASSERT_EQ(engine_->Initialize(audio, product_.get(), kiv, save_.path()), 0);
  }

  DialogConfig VoiceConfig(const Row& row) {
    DialogConfig config;
    config.SetVadMode(row.vad_mode);
    config.SetDoSiOut(row.si_out);
    config.GenerateUuid();
    return config;
  }

  // Starts a voice dialog and waits until the speech has been served (or,
  // when the cloud ends the speech, until the dialog has finished).
  void Speak(const Row& row) {
    Mic().Rewind();
    DialogConfig config = VoiceConfig(row);
    ASSERT_EQ(engine_->StartDialog(config, nullptr, nullptr), 0);
    if (row.action == Action::kCloudVad) {
      // The cloud ends the speech: the voice end comes without a stop, and
      // the microphone is no longer read.
      ASSERT_TRUE(WaitUntil([&] {
        for (const auto& e : listener_.Events()) {
          if (e.event == kEventDialogEx) return true;
        }
        return false;
      })) << Names(listener_.Events());
      EXPECT_FALSE(Mic().SpeechServed());
    } else {
      // A failing cloud may end the dialog before the speech is over.
      ASSERT_TRUE(WaitUntil([&] { return Mic().SpeechServed() || Finished(); }, std::chrono::seconds(10)));
    }
  }

  bool Finished() const {
    for (const auto& e : listener_.Events()) {
      if (e.finish && e.event != kEventAsrInitialized) return true;
    }
    return false;
  }
  bool WaitFinished(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil([&] { return Finished(); }, limit);
  }

  std::string Info(int32_t kind) {
    const int32_t length = engine_->GetInfoLength(kind);
    if (length <= 0) return "";
    InfoBuffer buffer(length);
    if (!engine_->GetInfo(kind, &buffer)) return "";
    return std::string(reinterpret_cast<const char*>(buffer.GetData()));
  }

  void Release() {
    if (engine_ != nullptr) engine_->Release();
    engine_.reset();
  }

  static std::string Names(const std::vector<DeliveredEvent>& events) {
    std::string out;
    for (const auto& e : events) out += std::to_string(e.event) + (e.finish ? "! " : " ");
    return out;
  }

  // The joined audio of connection `conn`, checked with opusinfo: its
  // playback length in milliseconds, -1 when opusinfo refused it.
  static int OpusLengthMs(int conn) {
    std::string bytes;
    for (const auto& r : TheStandin().RecordsOf(conn)) {
      if (r["event"].asString() != "audio") continue;
      const std::string hex = r["hex"].asString();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    TempDir dir;
    WriteFile(dir.File("a.opus"), bytes);
    int status = 0;
    const std::string info = RunTool("opusinfo '" + dir.File("a.opus") + "'", &status);
    // A stream the cloud cut at its voice end has no end-of-stream page:
    // opusinfo warns (and answers non-zero) but reads it all.
    const bool cut = info.find("EOS not set") != std::string::npos;
    if ((status != 0 && !cut) || info.find("ERROR") != std::string::npos) {
      ADD_FAILURE() << "opusinfo: " << info;
      return -1;
    }
    const size_t at = info.find("Playback length: ");
    int minutes = 0;
    double seconds = 0;
    if (at == std::string::npos || std::sscanf(info.c_str() + at, "Playback length: %dm:%lfs", &minutes, &seconds) != 2) {
      return -1;
    }
    return static_cast<int>((minutes * 60 + seconds) * 1000);
  }

  static bool have_tools_;
  TempDir workspace_;
  TempDir save_;
  std::unique_ptr<OrvConfig> product_;
  std::unique_ptr<DialogEngineImpl> engine_;
  RecordingListener listener_;
};

bool VoiceDialogTest::have_tools_ = false;

// The process's local engine bridge and the stand-in, for the whole program.
const auto* const g_bridge = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);
const auto* const g_standin = RegisterWrapperStandin();

void ExpectInOrder(const std::vector<DeliveredEvent>& got, const std::vector<int32_t>& want, bool finish,
                   const std::string& names) {
  size_t at = 0;
  const DeliveredEvent* last = nullptr;
  for (const auto& e : got) {
    if (at < want.size() && e.event == want[at]) {
      last = &e;
      ++at;
    }
  }
  EXPECT_EQ(at, want.size()) << "events " << names;
  if (finish && last != nullptr && at == want.size()) {
    EXPECT_TRUE(last->finish) << "events " << names;
  }
}

const int32_t kStarted = kEventAsrInitialized;

TEST_F(VoiceDialogTest, Table) {
  const std::vector<std::string> kAssistant = {"StartTask", "ControlJob", "StopTask"};
  const std::vector<std::string> kRecognizer = {"StartRecognition", "StopRecognition"};
  const std::vector<Row> rows = {
      {"assistant mode 1 with a dialog", 1, 3, 2, false, "keepaudio", Action::kStop, false,
       {kStarted, kEventVadEnd, kEventAsrResult, kEventDialogResult},
       true, {kEventAsrError}, kAssistant, true, kInfoDialog, "dialog answer"},
      {"assistant mode 0 with a dialog", 0, 3, 2, false, "keepaudio", Action::kStop, false,
       {kStarted, kEventAsrResult, kEventDialogResult}, true, {kEventAsrError}, kAssistant, true,
       kInfoAsr, "final text"},
      {"assistant mode 1 with speech output", 1, 3, 2, false, "keepaudio", Action::kStop, true,
       {kStarted, kEventAsrResult, kEventDialogResult, kEventTtsComplete}, true, {kEventAsrError}, kAssistant, true},
      {"recognizer mode 1", 1, 0, 2, false, "keepaudio", Action::kStop, false,
       {kStarted, kEventAsrResult}, true, {kEventAsrError}, kRecognizer, true, kInfoAsr,
       "final text"},
      {"recognizer mode 0", 0, 0, 2, false, "keepaudio", Action::kStop, false, {kStarted, kEventAsrResult}, true,
       {kEventAsrError}, kRecognizer, true},
      {"recognizer mode 3", 3, 0, 2, false, "keepaudio", Action::kStop, false, {kStarted, kEventAsrResult}, true,
       {kEventAsrError}, kRecognizer, true},
      {"recognizer mode 4", 4, 0, 2, false, "keepaudio", Action::kStop, false, {kStarted, kEventAsrResult}, true,
       {kEventAsrError}, kRecognizer, true},
      {"transcriber mode 1", 1, 4, 2, false, "keepaudio", Action::kStop, false,
       {kStarted, kEventTranscriberComplete}, true, {kEventAsrError},
       {"StartTranscription", "StopTranscription"}, true, -1, "", false},
      {"assistant in vad mode 0", 1, 3, 0, false, "keepaudio", Action::kStop, false,
       {kStarted, kEventAsrResult, kEventDialogResult}, true, {kEventAsrError}, kAssistant, true},
      // Without a spotted wake word the dialog takes results only after a
      // stop: the turn the cloud ended finishes as a VAD time-out.
      {"assistant with cloud vad", 1, 3, 2, true, "keepaudio/vadafter=8", Action::kCloudVad, false,
       {kStarted, kEventVadTimeout}, true, {kEventAsrError, kEventAsrResult},
       {"StartTask", "StopTask"}, true},
      {"default set-up: no cloud request", 4, 3, 2, false, "", Action::kStop, false, {kStarted, kEventAsrError},
       true, {kEventAsrResult}, {}, false},
      {"cancel mid-turn, then a new dialog", 1, 3, 2, false, "keepaudio", Action::kCancelThenNew, false,
       {kStarted, kEventAsrResult, kEventDialogResult}, true, {kEventAsrError}, {"StartTask"}, false},
      {"text dialog", 1, 3, 2, false, "", Action::kTextDialog, false, {kEventText2ActionDialogResult}, true, {},
       {"ExecuteDialog"}, false, kInfoTextDialog, "how are you"},
      {"second text dialog while one runs", 1, 3, 2, false, "silent", Action::kTwoTextDialogs, false, {}, false, {},
       {"ExecuteDialog"}, false},
      {"text dialog cancelled", 1, 3, 2, false, "silent", Action::kCancelText, false, {}, false,
       {kEventText2ActionDialogResult}, {"ExecuteDialog"}, false},
  };
  const int baseline = CountThreads();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
    listener_.Clear();
    const std::string path = UniquePath(row.options);
    Build(row, path);
    if (HasFatalFailure()) return;
    switch (row.action) {
      case Action::kStop:
        Speak(row);
        EXPECT_EQ(engine_->StopDialog(false), 0);
        break;
      case Action::kCloudVad:
        Speak(row);
        break;
      case Action::kCancelThenNew: {
        Speak(row);
        EXPECT_EQ(engine_->StopDialog(true), 0);
        listener_.Clear();
        Speak(row);
        EXPECT_EQ(engine_->StopDialog(false), 0);
        break;
      }
      case Action::kTextDialog:
      case Action::kTwoTextDialogs:
      case Action::kCancelText: {
        DialogConfig config;
        config.GenerateUuid();
        EXPECT_EQ(engine_->StartTextDialog(config, "how are you", nullptr), 0);
        if (row.action == Action::kTwoTextDialogs) {
          // Once its query is at the service: a cancel before the query's
          // command is written ends the dialog without it.
          const int conn = ConnOf(path);
          ASSERT_NE(conn, -1);
          ASSERT_TRUE(WaitCommand(conn, "ExecuteDialog"));
          EXPECT_EQ(engine_->StartTextDialog(config, "and now", nullptr), kOrvErrTextDialogStart);
          EXPECT_EQ(engine_->CancelTextDialog(), 0);
        }
        if (row.action == Action::kCancelText) {
          const int conn = ConnOf(path);
          ASSERT_NE(conn, -1);
          ASSERT_TRUE(WaitCommand(conn, "ExecuteDialog"));
          EXPECT_EQ(engine_->CancelTextDialog(), 0);
        }
        break;
      }
    }
    if (row.finish) {
      EXPECT_TRUE(WaitFinished()) << Names(listener_.Events());
    }
    const auto events = listener_.Events();
    const std::string names = Names(events);
    ExpectInOrder(events, row.events, row.finish, names);
    for (int32_t absent : row.absent) {
      for (const auto& e : events) {
        EXPECT_NE(e.event, absent) << names;
      }
    }
    if (row.info_kind >= 0) {
      EXPECT_NE(Info(row.info_kind).find(row.info_text), std::string::npos) << names << Info(row.info_kind);
    }
    if (row.commands.empty()) {
      EXPECT_EQ(ConnOf(path, std::chrono::milliseconds(300)), -1);
    } else {
      const int conn = ConnOf(path);
      ASSERT_NE(conn, -1);
      for (const std::string& name : row.commands) EXPECT_TRUE(WaitCommand(conn, name)) << name;
      const Received got = ReceivedOn(conn);
      size_t at = 0;
      for (const std::string& name : got.names) {
        if (at < row.commands.size() && name == row.commands[at]) ++at;
      }
      EXPECT_EQ(at, row.commands.size());
      if (row.audio) {
        EXPECT_GT(got.audio_messages, 0);
        const int length = OpusLengthMs(conn);
        const int spoken = static_cast<int>(std::min(Mic().BytesServed(), Mic().SpeechBytes()) / 32);
        EXPECT_GT(length, spoken / 2) << "opus " << length << " ms for " << spoken << " ms of speech";
        EXPECT_LT(length, spoken + 2000) << "opus " << length << " ms for " << spoken << " ms of speech";
      }
    }
    Release();
    EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
    EXPECT_EQ(capture.Count(kToken), 0u);
    EXPECT_EQ(capture.Count(kAppKey), 0u);
    // A fault seldom breaks one row only: the rows after it would each fail
    // after their own waits.
    if (HasFailure()) return;
  }
}

// A failing cloud: one error in the cloud-only modes, none in the mixed
// ones; the session always ends.
TEST_F(VoiceDialogTest, FailingCloud) {
  const std::vector<std::string> failures = {"fail=10000015", "failstop=10000020", "drop", "close=1011,bye",
                                             "silent", "notjson", "unknown"};
  const int baseline = CountThreads();
  for (const std::string& failure : failures) {
    for (int32_t mode : {1, 4, 0, 3}) {
      const bool assistant = mode == 1 || mode == 0;
      Row row{"failure", mode, assistant ? 3 : 0, 2, false, failure, Action::kStop};
      SCOPED_TRACE(failure + " mode " + std::to_string(mode));
      LogCapture capture(std::getenv("ORV_TEST_VERBOSE") == nullptr);
      listener_.Clear();
      const std::string path = UniquePath(failure);
      Build(row, path);
      if (HasFatalFailure()) return;
      Speak(row);
      const int32_t stopped = engine_->StopDialog(false);
      // A stop that waits out its bound is a fault, except against the
      // silent server: the cloud request's start (on the local engine's
      // callback thread) holds the voice end until the session's backstop
      // gives up (8 s), so the session time-out comes late.
      if (failure != "silent") {
        EXPECT_NE(stopped, kOrvErrStopTimeout);
      }
      EXPECT_TRUE(WaitFinished(std::chrono::seconds(15))) << Names(listener_.Events());
      const auto events = listener_.Events();
      int errors = 0;
      for (const auto& e : events) errors += e.event == kEventAsrError || e.event == kEventDialogError ? 1 : 0;
      // The error text of the dialog's last error: a session time-out's is
      // {"type":"timeout"}, a cloud failure's the failure text.
      const bool timed_out = Info(kInfoError).find("timeout") != std::string::npos;
      if ((mode == 1 || mode == 4) && !(assistant && failure.rfind("failstop", 0) == 0)) {
        // The cloud-only modes hear the cloud's failure, once.
        EXPECT_EQ(errors, 1) << Names(events);
        // A silent server: the session's own time-out may come first.
        if (failure != "silent") {
          EXPECT_FALSE(timed_out) << Info(kInfoError);
        }
      } else if (mode == 1 || mode == 4) {
        // The assistant's stop comes after the dialog result: the dialog
        // has finished and hears nothing of it.
        EXPECT_EQ(errors, 0) << Names(events);
      } else {
        // The mixed modes hear no cloud failure: the local result goes on
        // and a session time-out ends the turn.
        EXPECT_LE(errors, 1) << Names(events);
        if (errors == 1) {
          EXPECT_TRUE(timed_out) << Info(kInfoError);
        }
      }
      Release();
      EXPECT_TRUE(WaitForThreadsAtMost(baseline)) << CountThreads() << " threads, baseline " << baseline;
      EXPECT_EQ(capture.Count(kToken), 0u);
      if (HasFailure()) return;  // as in the table
    }
  }
}

}  // namespace
}  // namespace orv::test
