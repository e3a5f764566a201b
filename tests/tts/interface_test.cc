// The synthesis engine's interface functions and its facade, against the
// local stand-in of the cloud: every call before initialisation, the failed
// initialisations (the work folder's length among them), the answers of an
// initialised engine, the priorities and texts that queue nothing, a second
// initialisation, and the facade's ticket and unregistered handles.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/err_mgr.h"
#include "core/log.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "tts/text_to_speech.h"
#include "tts/tts_codes.h"
#include "tts/ttssdk_itf.h"

namespace orv::test {
namespace {

// ---- the interface and the facade ----------------------------------------------

TEST_F(TtsEngineTest, BeforeInitialisationEveryCallAnswersNoInstance) {
  EXPECT_EQ(ttssdk_play("1", "t", "text"), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_cancel(nullptr), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_pause(), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_resume(), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_set_param("volume", "1"), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_release(), CorvTts::kTtsErrNoInstance);
  orv::test::RecordingTtsListener listener;
  EXPECT_EQ(CorvTts::TextToSpeech::Initialize(1, &listener), CorvTts::kTtsErrNoInstance);
  EXPECT_EQ(ttssdk_get_param("font_name"), nullptr);
  EXPECT_EQ(ttssdk_get_param(nullptr), nullptr);
  EXPECT_EQ(ttssdk_get_param("auth_time_remain"), nullptr);
  ErrMgr::ReportError(140016, "test", "a recorded failure");
  ASSERT_NE(ttssdk_get_param("error_code"), nullptr);
  EXPECT_STREQ(ttssdk_get_param("error_code"), "140016");
}

TEST_F(TtsEngineTest, InitialisationFailuresLeaveNoEngine) {
  struct Case {
    const char* name;
    std::function<int()> init;
    int code;
    const char* latest;  // the error manager's latest code afterwards, or null
  };
  const std::string long_workspace = Workspace() + "/" + std::string(260, 'w');
  const Case cases[] = {
      // No parameter file: the built-in mode 1 needs the local synthesizer.
      // (The global parameters outlive an engine: an earlier file's mode is
      // put back to the built-in one.)
      {"no parameter.cfg",
       [&] {
         CorvTts::TextToSpeech::SetGlobalParam("mode_type", "1");
         return Init("", Json::Value(), false);
       },
       CorvTts::kTtsErrLocalUnavailable, nullptr},
      {"mode 1 in the file",
       [&] {
         Json::Value extra;
         extra["mode_type"] = 1;
         return Init("", extra);
       },
       CorvTts::kTtsErrLocalUnavailable, nullptr},
      {"null workspace",
       [] {
         return ttssdk_initialize(nullptr, "ws://x", nullptr, nullptr, nullptr, nullptr,
                                  orv::test::AppCallbacks(), 0, false, false, nullptr, nullptr);
       },
       CorvTts::kTtsErrCreateInstance, "140005"},
      {"null callbacks",
       [&] {
         return ttssdk_initialize(nullptr, "ws://x", nullptr, nullptr, Workspace().c_str(), nullptr, nullptr, 0,
                                  false, false, nullptr, nullptr);
       },
       CorvTts::kTtsErrInvalidParam, nullptr},
      {"workspace too long",
       [&] {
         return ttssdk_initialize(nullptr, "ws://x", nullptr, nullptr, long_workspace.c_str(), nullptr,
                                  orv::test::AppCallbacks(), 0, false, false, nullptr, nullptr);
       },
       CorvTts::kTtsErrInvalidParam, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrMgr::Reset();
    // A file left by an earlier case must not help this one.
    std::remove(workspace_.File("tts/parameter.cfg").c_str());
    EXPECT_EQ(c.init(), c.code);
    EXPECT_EQ(CorvTts::TextToSpeech::instance(), nullptr);
    EXPECT_EQ(ttssdk_play("0", "t", "text"), CorvTts::kTtsErrNoInstance);
    if (c.latest != nullptr) {
      EXPECT_EQ(ErrMgr::GetLatestCode(), c.latest);
    }
  }
}

// The work folder (the workspace and "/tts") may be 255 characters long,
// not one more; the workspace is made of names a file system takes.
TEST_F(TtsEngineTest, TheWorkFolderMayBeTheLongestAcceptedLength) {
  constexpr size_t kLongest = 255;
  const std::string tts = "/tts";
  for (const size_t length : {kLongest, kLongest + 1}) {
    SCOPED_TRACE(length);
    std::string workspace = Workspace();
    while (workspace.size() + tts.size() < length) {
      const size_t left = length - tts.size() - workspace.size();  // with its "/"
      workspace += "/" + std::string(left > 202 ? 200 : left - 1, 'w');
    }
    ASSERT_EQ(workspace.size() + tts.size(), length);
    std::filesystem::create_directories(workspace + tts);
    WriteFile(workspace + tts + "/parameter.cfg", ParameterFile(DebugPath()));
    const int code = ttssdk_initialize("127.0.0.1", SynthesisUrl().c_str(), kTtsAppKey, kTtsToken,
                                       workspace.c_str(), nullptr, AppCallbacks(), 0, true, false, nullptr, nullptr);
    if (length == kLongest) {
      EXPECT_EQ(code, 0);
      EXPECT_NE(CorvTts::TextToSpeech::instance(), nullptr);
      EXPECT_EQ(ttssdk_release(), 0);
    } else {
      EXPECT_EQ(code, CorvTts::kTtsErrInvalidParam);
      EXPECT_EQ(CorvTts::TextToSpeech::instance(), nullptr);
    }
  }
}

void OtherEvent(void*, int, const char*, int) { std::abort(); }
void OtherData(void*, const char*, int, const char*, int, const char*) { std::abort(); }
void OtherVolume(void*, int, int) {}

TEST_F(TtsEngineTest, InterfaceAnswersAndSecondInitialisation) {
  ASSERT_EQ(Init(), 0);
  CorvTts::TextToSpeech* first = CorvTts::TextToSpeech::instance();
  ASSERT_NE(first, nullptr);
  // A second initialisation keeps the engine and the first callbacks.
  const CorvTts::TtsCallbacks other = {OtherEvent, OtherData, OtherVolume, nullptr, nullptr};
  EXPECT_EQ(ttssdk_initialize(nullptr, "ws://other", nullptr, nullptr, Workspace().c_str(), nullptr, &other, 0,
                              false, false, nullptr, nullptr),
            0);
  EXPECT_EQ(CorvTts::TextToSpeech::instance(), first);
  // The facade's NewInstance answers the same instance.
  orv::test::LogCapture log(true);
  SetLogLevel(kLogLevelVerbose);
  EXPECT_EQ(CorvTts::TextToSpeech::NewInstance(Workspace().c_str()), first);
  EXPECT_TRUE(log.Contains("the instance already exists"));
  SetLogLevel(kLogLevelWarning);

  struct Answer {
    const char* key;
    const char* value;  // null: a null answer
  };
  const Answer answers[] = {
      {"model_version", ""},   {"model_sample_rate", "16000"}, {"task_id", ""},   {"is_pause", "false"},
      {"is_playing", "0"},     {"font_name", "sorwin"},        {"volume", "1"},   {"mode_type", "2"},
      {"auth_time_remain", nullptr}, {nullptr, nullptr},       {"unknown-key", ""},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.key != nullptr ? a.key : "(null)");
    const char* got = ttssdk_get_param(a.key);
    if (a.value == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, a.value);
    }
  }
  EXPECT_EQ(ttssdk_set_param("font_name", "vyx"), 0);
  EXPECT_STREQ(ttssdk_get_param("font_name"), "vyx");
  EXPECT_EQ(ttssdk_set_param("no-such-key", "1"), CorvTts::kTtsErrInvalidParam);
  EXPECT_EQ(ttssdk_set_param("font_name", nullptr), CorvTts::kTtsErrNullValue);

  // Priorities at and beyond the edges of 0 to 3: the others queue nothing
  // ("abc" is priority 0: it is spoken).
  struct Priority {
    const char* text;
    const char* task_id;
    bool spoken;
  };
  const Priority priorities[] = {
      {"-1", "pm", false}, {"abc", "abc", true}, {"3", "p3", true}, {"4", "p4", false}, {"7", "p7", false},
  };
  for (const Priority& p : priorities) {
    EXPECT_EQ(ttssdk_play(p.text, p.task_id, "hello"), p.spoken ? 0 : CorvTts::kTtsErrInvalidParam) << p.text;
  }
  // Texts that queue nothing.
  EXPECT_EQ(ttssdk_play(nullptr, "p", "text"), CorvTts::kTtsErrInvalidParam);
  EXPECT_EQ(ttssdk_play("1", "n", nullptr), CorvTts::kTtsErrTextEmpty);
  EXPECT_EQ(ttssdk_play("1", "c", "<cache>:x"), 0);
  EXPECT_EQ(ttssdk_play("1", "f", "<font>:y"), 0);
  for (const Priority& p : priorities) {
    if (!p.spoken) continue;
    ASSERT_TRUE(AppRecorder().WaitEnd(p.task_id)) << p.text;
    EXPECT_EQ(AppRecorder().EventsOf(p.task_id), kSpoken) << p.text;
  }
  for (const char* id : {"p", "p7", "pm", "p4", "n", "c", "f"}) {
    EXPECT_TRUE(AppRecorder().EventsOf(id).empty()) << id;
  }

  // Release, then a new engine with new callbacks.
  EXPECT_EQ(ttssdk_release(), 0);
  EXPECT_EQ(CorvTts::TextToSpeech::instance(), nullptr);
  EXPECT_EQ(ttssdk_release(), CorvTts::kTtsErrNoInstance);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(ttssdk_play("0", "again", "hello again"), 0);
  ASSERT_TRUE(AppRecorder().WaitEnd("again"));
  EXPECT_EQ(AppRecorder().EventsOf("again"), kSpoken);
}

TEST_F(TtsEngineTest, FacadeTicketAndUnregisteredHandle) {
  using CorvTts::TextToSpeech;
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(TextToSpeech::Release(12345), CorvTts::kTtsErrHandleNotRegistered);
  EXPECT_EQ(TextToSpeech::Initialize(0, nullptr) == CorvTts::kTtsErrNoInstance, false);
  TextToSpeech::Release(0);
  // A ticket fills the credentials before the handle's copy is taken.
  const std::string url = orv::test::SynthesisUrl();
  const std::string ticket = "{\"url\":\"" + url + "\",\"app_key\":\"ticket-key\",\"token\":\"" +
                             std::string(orv::test::kTtsToken) + "\",\"system\":\"ticket-os\"}";
  ASSERT_EQ(TextToSpeech::SetGlobalParam("ticket", ticket.c_str()), 0);
  orv::test::RecordingTtsListener listener;
  const int64_t handle = 777;
  ASSERT_EQ(TextToSpeech::Initialize(handle, &listener), 0);
  EXPECT_STREQ(TextToSpeech::GetParam(handle, "appkey"), "ticket-key");
  EXPECT_EQ(TextToSpeech::Play(handle, 1, "ticket-task", "hello"), 0);
  ASSERT_TRUE(listener.recorder.WaitEnd("ticket-task"));
  EXPECT_EQ(listener.recorder.EventsOf("ticket-task"), kSpoken);
  const Json::Value start = orv::test::StartSynthesisOf("ticket-task");
  EXPECT_EQ(start["header"]["appkey"].asString(), "ticket-key");
  EXPECT_EQ(TextToSpeech::Release(handle), 0);
  EXPECT_EQ(TextToSpeech::Release(handle), CorvTts::kTtsErrHandleNotRegistered);
  // Later engines take their credentials from ttssdk_initialize again.
  TextToSpeech::SetGlobalParam("ticket", "");
  TextToSpeech::SetGlobalParam("appkey", orv::test::kTtsAppKey);
}

}  // namespace
}  // namespace orv::test
