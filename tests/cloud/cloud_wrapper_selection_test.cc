// The cloud-wrapper selection (orv::AsrKivWrapper) over a small fake of the
// speech engine and the real wrappers, against the local stand-in: which
// service each (service mode, service type) reaches as the server sees it,
// the assistant's start masks and vocabulary, the voice end's stop jobs, no
// second assistant start, and releases that leave no "kiv_" thread in any
// mode.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/asr_kiv_wrapper.h"
#include "cloud/kiv_asr.h"
#include "cloud/kiv_da.h"
#include "cloud/kiv_request_param.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_va.h"
#include "cloud/kiv_wwv.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wrapper_support.h"

namespace {

using namespace std::chrono_literals;
using orv::test::LogCapture;

// Initialised at namespace scope, so the registration is done before the first test here runs.
const auto* const g_env = orv::test::RegisterWrapperStandin();


// The speech engine as the selection sees it, with real wrappers
// initialised the way the engine does.
class FakeHost : public orv::KivWrapperHost {
 public:
  FakeHost(int mode, int type, const std::string& path, bool with_wwv = true)
      : mode_(mode), type_(type), config_(orv::test::MakeConfig(orv::test::WsUrl(path), {{"sr_format", "pcm"}})) {
    const KivWrapperWaits waits = orv::test::ShortWaits();
    asr_.SetWaits(waits);
    st_.SetWaits(waits);
    wwv_.SetWaits(waits);
    va_.SetWaits(waits);
    if (with_wwv) wwv_.Init(KivWwvListener(), config_);
    da_.Init(KivDAListener(), config_);
    asr_.Init(KivAsrListener(), config_);
    st_.Init(KivStListener(), config_);
    va_.Init(config_, &va_listener_);
  }

  int ServiceMode() override { return mode_; }
  int ServiceType() override { return type_; }
  // This getter and the four below hand out references to this object's members, so the host must
  // outlive the AsrKivWrapper built on it. The tests declare the host first, which makes the
  // wrapper the first to be destroyed.
  KivAsr& GetKivAsr() override { return asr_; }
  KivWwv& GetKivWwv() override { return wwv_; }
  KivVA& GetKivVA() override { return va_; }
  KivSt& GetKivSt() override { return st_; }
  KivDAManager& GetKivDAManager() override { return da_; }
  KivConfig GetKivConfig() override { return config_; }
  orv::Context GetContext() override { return orv::Context(); }
  // Reads a public field at each call, as do the other switches below, so a test can set them
  // after construction as long as it does so before Start. The mode and type are fixed by the
  // constructor.
  bool DoSiOut() override { return do_si_out; }
  bool EnableDialog() override { return enable_dialog; }
  bool AttrDetection() override { return attr; }
  bool CloudVad() override { return cloud_vad; }
  int VadFrontTimeout() override { return 3000; }
  int VadBackTimeout() override { return 800; }
  orv::KivDialogParams CopyDialogParams() override { return params; }
  // Writes into the same `params` that CopyDialogParams returns, so a copy taken afterwards
  // carries the new user data and one taken before does not.
  void SetDialogUserData(const std::string& user_data) override { params.user_data = user_data; }
  bool RequestUpdateDialog(std::string* user_data) override {
    // Empty means there is no update: the caller gets false and its string stays untouched.
    if (fresh_user_data.empty()) return false;
    *user_data = fresh_user_data;
    return true;
  }
  void AddTraceEvent(int event) override { trace.push_back(event); }
  void RemoveConnectionTimeout() override { ++removed_timeouts; }

  bool do_si_out = false;
  bool enable_dialog = true;
  bool attr = false;
  bool cloud_vad = false;
  orv::KivDialogParams params;
  std::string fresh_user_data;
  // Keeps repeats and order, so an event added twice fails the comparison with a single 10.
  std::vector<int> trace;
  int removed_timeouts = 0;

 private:
  int mode_;
  int type_;
  KivConfig config_;
  // Declared before va_, which holds its address from Init: members are destroyed in reverse
  // order, so the listener is still there while va_ is torn down.
  orv::test::NullVaListener va_listener_;
  KivAsr asr_;
  KivSt st_;
  KivWwv wwv_;
  KivVA va_;
  KivDAManager da_;
};

const std::vector<uint8_t> kFrame(640, 0x33);

// The first command the server got for `path`, or "" when no connection came.
std::string FirstCommand(const std::string& path) {
  // A case that expects no connection spends this whole wait, since only its expiry shows that
  // nothing came.
  const int conn = orv::test::ConnOf(path, 1500ms);
  if (conn < 0) return std::string();
  const auto got = orv::test::ReceivedOn(conn);
  // "?" marks a connection that carried no command. Returning "" for it would let it pass as the
  // no-connection result that some cases expect.
  return got.names.empty() ? std::string("?") : got.names.front();
}

struct SelectionCase {
  int mode;
  int type;
  const char* command;  // the start command the server gets; "" for none
};

class SelectionTest : public ::testing::TestWithParam<SelectionCase> {};

// Start, SendAudio and Cancel must return true even when the mode and type select no service; what
// differs is IsRunning, the command at the server and the trace. For example, (0, 4) gives
// "StartTranscription" and {10}, (0, 0) gives "StartRecognition" with an empty trace, and (3, 4)
// gives neither a command nor an event.
TEST_P(SelectionTest, ModeAndTypeReachTheirService) {
  const SelectionCase& c = GetParam();
  const std::string path = orv::test::UniquePath("");
  FakeHost host(c.mode, c.type, path);
  orv::AsrKivWrapper wrapper(&host);
  EXPECT_TRUE(wrapper.Start());
  const bool reached = *c.command != '\0';
  EXPECT_EQ(wrapper.IsRunning(), reached);
  EXPECT_TRUE(wrapper.SendAudio(kFrame.data(), static_cast<int>(kFrame.size())));
  EXPECT_TRUE(wrapper.Cancel());
  EXPECT_EQ(FirstCommand(path), c.command);
  EXPECT_EQ(host.trace, reached && c.type != 0 ? std::vector<int>{10} : std::vector<int>{});
  EXPECT_TRUE(wrapper.Release());
}

// Modes 0 and 1 reach a service with each type listed for them, modes 3 and 4 with type 0 alone,
// and modes 2, 5 and 7 with none.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectionTest,
    ::testing::Values(SelectionCase{0, 0, "StartRecognition"}, SelectionCase{0, 4, "StartTranscription"},
                      SelectionCase{0, 7, "StartTask"}, SelectionCase{1, 0, "StartRecognition"},
                      SelectionCase{1, 4, "StartTranscription"}, SelectionCase{1, 3, "StartTask"},
                      SelectionCase{3, 0, "StartRecognition"}, SelectionCase{3, 4, ""}, SelectionCase{3, 7, ""},
                      SelectionCase{4, 0, "StartRecognition"}, SelectionCase{4, 4, ""}, SelectionCase{4, 7, ""},
                      SelectionCase{2, 0, ""}, SelectionCase{2, 7, ""}, SelectionCase{5, 0, ""},
                      SelectionCase{5, 4, ""}, SelectionCase{7, 0, ""}),
    [](const auto& info) {
      // Test names must be unique in the suite and free of punctuation; the pair (1, 3) becomes
      // "mode1_type3".
      return "mode" + std::to_string(info.param.mode) + "_type" + std::to_string(info.param.type);
    });

// The StartTask payload of one assistant start from the selection.
Json::Value AssistantStart(FakeHost& host, const std::string& path) {
  orv::AsrKivWrapper wrapper(&host);
  wrapper.Start();
  wrapper.Cancel();
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  const Json::Value command = got.Command("StartTask");
  wrapper.Release();
  return command["payload"];
}

// `jobs` is compared as exact JSON text, so order and grouping count. With both switches on, the
// array has two elements and not three: "attr" shares the second string with "asr|dialog",
// separated by a comma.
struct MaskCase {
  bool vpr;
  bool attr;
  const char* jobs;
};

class AssistantMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(AssistantMaskTest, DialogSwitchesGiveTheStartJobs) {
  const std::string path = orv::test::UniquePath("");
  FakeHost host(1, 7, path);
  host.enable_dialog = true;
  if (GetParam().vpr) {
    host.params.vpr_service_id = "svc";
    host.params.vpr_group_id = "grp";
  }
  host.attr = GetParam().attr;
  const Json::Value payload = AssistantStart(host, path);
  EXPECT_EQ(orv::WriteJsonLine(payload["start_jobs"]), GetParam().jobs);
}

// 64, 72 (voiceprint) and 88 (voiceprint and attributes).
INSTANTIATE_TEST_SUITE_P(Masks, AssistantMaskTest,
                         ::testing::Values(MaskCase{false, false, "[\"asr|dialog\"]"},
                                           MaskCase{true, false, "[\"vpr\",\"asr|dialog\"]"},
                                           MaskCase{true, true, "[\"vpr\",\"attr,asr|dialog\"]"}));

TEST(AssistantStartTest, DialogParametersReachTheServer) {
  LogCapture capture;
  const std::string path = orv::test::UniquePath("");
  FakeHost host(0, 7, path);
  host.params.dialog_id = "uuid-1";
  // "alpha" appears twice on purpose: the vocabulary is an object keyed by word, so the four
  // entries become three keys, each with weight 2.
  host.params.hot_words = {"alpha", "beta", "gamma", "alpha"};
  host.params.speech_model = "model-x";
  // Non-empty, so RequestUpdateDialog reports an update. The test sets no user data in `params`,
  // so the dialog_context expected below has to come from this refresh.
  host.fresh_user_data = "{\"fresh\":1}";
  host.cloud_vad = true;
  const Json::Value payload = AssistantStart(host, path);
  EXPECT_TRUE(capture.Contains("dialog user data update => {\"fresh\":1}"));
  EXPECT_EQ(orv::WriteJsonLine(payload["vocabulary"]), "{\"alpha\":2,\"beta\":2,\"gamma\":2}");
  EXPECT_EQ(payload["session_id"].asString(), "uuid-1");
  EXPECT_EQ(payload["dialog_context"].asString(), "{\"fresh\":1}");
  EXPECT_EQ(payload["speech_model"].asString(), "model-x");
  EXPECT_EQ(orv::WriteJsonLine(payload["dialog_params"]), "[{\"name\":\"auto_wakeup\",\"value\":\"false\"}]");
  // 3000 and 800 are what the host's VadFrontTimeout and VadBackTimeout return.
  EXPECT_EQ(payload["max_start_silence"].asInt(), 3000);
  EXPECT_EQ(payload["max_end_silence"].asInt(), 800);
}

TEST(AssistantStartTest, VoiceEndStopsRecognitionAndAttributesWhenAsked) {
  for (const bool attr : {false, true}) {
    const std::string path = orv::test::UniquePath("");
    FakeHost host(1, 7, path);
    host.attr = attr;
    orv::AsrKivWrapper wrapper(&host);
    wrapper.Start();
    wrapper.End(orv::Context());
    const int conn = orv::test::ConnOf(path);
    // Waits for the stop command before cancelling, so that the Cancel cannot end the session
    // ahead of it.
    ASSERT_TRUE(orv::test::WaitCommand(conn, "ControlJob"));
    wrapper.Cancel();
    const Json::Value control = orv::test::ReceivedOn(conn).Command("ControlJob");
    EXPECT_EQ(orv::WriteJsonLine(control["payload"]["stop_jobs"]), attr ? "[\"asr\",\"attr\"]" : "[\"asr\"]");
    wrapper.Release();
  }
}

TEST(AssistantStartTest, NoSecondStartWhileTheAssistantRuns) {
  const std::string path = orv::test::UniquePath("");
  FakeHost host(0, 7, path);
  orv::AsrKivWrapper wrapper(&host);
  wrapper.Start();
  ASSERT_TRUE(wrapper.IsRunning());
  wrapper.Start();
  wrapper.Cancel();
  wrapper.Release();
  int upgrades = 0;
  for (const auto& r : orv::test::TheStandin().Records()) {
    upgrades += r["event"].asString() == "upgrade" && r["path"].asString() == path ? 1 : 0;
  }
  EXPECT_EQ(upgrades, 1);
  EXPECT_EQ(host.trace, std::vector<int>{10});
}

TEST(AssistantStartTest, VocabularyWeightThatIsNoNumberReadsAsZero) {
  // The configuration holds numbers only; the conversion the weight takes:
  EXPECT_EQ(ParamTextToInt("x"), 0);
  EXPECT_EQ(ParamTextToInt("2"), 2);
}

// Nothing is started here, so the log, and not the server, shows that the update reached the
// service selected by type 0.
TEST(UpdateConfigTest, ReachesTheSelectedServices) {
  LogCapture capture;
  FakeHost host(0, 0, orv::test::UniquePath(""));
  orv::AsrKivWrapper wrapper(&host);
  wrapper.UpdateConfig();
  EXPECT_TRUE(capture.Contains("update kiv config service_type 0"));
  EXPECT_TRUE(capture.Contains("update kiv asr config"));
  wrapper.Release();
}

class ReleaseTest : public ::testing::TestWithParam<int> {};

// Every mode: 20 init/release cycles leave no looper thread behind.
TEST_P(ReleaseTest, CyclesLeaveNoKivThread) {
  // Each mode goes through 20 cycles of three types, 60 hosts in all.
  for (int cycle = 0; cycle < 20; ++cycle) {
    for (const int type : {0, 4, 7}) {
      FakeHost host(GetParam(), type, orv::test::UniquePath(""));
      // The exact count also proves that the previous round left nothing, since a leftover thread
      // would make it 4 or more.
      ASSERT_EQ(orv::test::KivThreads(), 3);  // asr, st and wwv
      orv::AsrKivWrapper wrapper(&host);
      wrapper.Release();
      // Checked while the host is still alive, so it is Release that must end the threads and not
      // the wrappers' destructors.
      ASSERT_TRUE(orv::test::WaitUntil([] { return orv::test::KivThreads() == 0; })) << "type " << type;
    }
  }
}

// Includes modes 2, 5 and 7, for which the selection table expects no service: Init has started
// their threads all the same, so Release has to end them whatever the mode selects.
INSTANTIATE_TEST_SUITE_P(Modes, ReleaseTest, ::testing::Values(0, 1, 2, 3, 4, 5, 7));

}  // namespace
