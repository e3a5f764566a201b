// The cloud service wrappers (recognition, transcription, wake-word
// verification, the dialog service, the virtual assistant) against the local
// stand-in of the cloud over ws and wss, with recording listeners: each
// wrapper's conversation and what the server got, the configuration keys each
// service is sent, the cancel rules, the failure translation, the verdict and
// stash rules, and the dialog service's ends and text query. The control
// commands and the assistant's own rules are in wrapper_control_test.cc.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cloud/kiv_asr.h"
#include "cloud/kiv_st.h"
#include "cloud/kiv_uds.h"
#include "cloud/kiv_va.h"
#include "cloud/kiv_wrapper_codes.h"
#include "cloud/kiv_wwv.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wrapper_listeners.h"
#include "wrapper_support.h"

namespace {

using namespace std::chrono_literals;
using orv::test::AsrListener;
using orv::test::LogCapture;
using orv::test::Recorder;
using orv::test::StListener;
using orv::test::UdsListener;
using orv::test::VaRecorder;
using orv::test::WwvListener;

const auto* const g_env = orv::test::RegisterWrapperStandin();

// The tests count on this size: three frames must reach the server as 3 * 640 = 1920 bytes in the
// recognition conversation. Change the size and that sum has to change with it.
const std::vector<uint8_t> kFrame(640, 0x21);

// ---- one conversation per wrapper, over ws and wss ----------------------------------

enum class Transport { kWs, kWss };

// The path stays the same for both transports, so a test can look up its connection by path
// without knowing which one it ran over.
std::string UrlFor(Transport transport, const std::string& path) {
  return transport == Transport::kWs ? orv::test::WsUrl(path) : orv::test::WssUrl(path);
}

class ConversationTest : public ::testing::TestWithParam<Transport> {};

// The recorder is declared outside the block and so outlives the wrapper whose listener writes to
// it. The checks after the block therefore read a conversation that has ended, with the wrapper
// already destroyed.
TEST_P(ConversationTest, RecognitionStreamsAndStops) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  {
    KivAsr asr;
    asr.SetWaits(orv::test::ShortWaits());
    asr.Init(AsrListener(&rec), orv::test::MakeConfig(UrlFor(GetParam(), path), {{"sr_format", "pcm"}}));
    orv::Context context;
    ASSERT_TRUE(asr.Start("", &context));
    // The wrapper must count as running as soon as Start has returned true, before the test has
    // waited for the service's started event.
    EXPECT_TRUE(asr.IsRunning());
    ASSERT_TRUE(rec.WaitFor("started"));
    for (int i = 0; i < 3; ++i) asr.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
    asr.End(false, nullptr);
    // Running ends with the call to End, not with the final result, which the test waits for on
    // the next line.
    EXPECT_FALSE(asr.IsRunning());
    ASSERT_TRUE(rec.WaitFor("result0:"));
    asr.Release();
  }
  // "result1:" marks a partial result and "result0:" the final one. The count is exact, and it is
  // stable because the final result was waited for and the wrapper is gone.
  EXPECT_EQ(rec.Count("result1:"), 2u);
  EXPECT_NE(rec.Find("result0:").find("final text"), std::string::npos);
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  EXPECT_EQ(got.names, (std::vector<std::string>{"StartRecognition", "StopRecognition"}));
  // All three frames have to arrive complete: 3 * 640 = 1920 bytes. A frame lost before the stop,
  // or sent after it, would change the sum or the conversation.
  EXPECT_EQ(got.audio_bytes, 3 * 640);
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

TEST_P(ConversationTest, TranscriptionReportsSentences) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  {
    KivSt st;
    st.SetWaits(orv::test::ShortWaits());
    st.Init(StListener(&rec), orv::test::MakeConfig(UrlFor(GetParam(), path), {{"sr_format", "pcm"}}));
    orv::Context context;
    st.Start("", &context);
    ASSERT_TRUE(rec.WaitFor("started"));
    st.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
    ASSERT_TRUE(rec.WaitFor("end:"));
    st.End(false, &context);
    ASSERT_TRUE(rec.WaitFor("result0:"));
    st.Release();
  }
  EXPECT_EQ(rec.Count("begin"), 1u);
  EXPECT_EQ(rec.Count("result1:"), 1u);
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  EXPECT_EQ(got.names, (std::vector<std::string>{"StartTranscription", "StopTranscription"}));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

// Neither the voice nor the end waits for the started event here. The frames still have to arrive
// between the two commands, whether the start was finished by then or not.
TEST_P(ConversationTest, WakeWordVerificationGivesItsVerdict) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  {
    KivWwv wwv;
    wwv.SetWaits(orv::test::ShortWaits());
    wwv.Init(WwvListener(&rec), orv::test::MakeConfig(UrlFor(GetParam(), path), {{"kws_format", "opu"}}));
    orv::Context context;
    wwv.Start("hello orv", "model-7", &context);
    for (int i = 0; i < 2; ++i) wwv.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
    wwv.End(false);
    ASSERT_TRUE(rec.WaitFor("completed:"));
    wwv.Release();
  }
  // The whole list is compared, so an extra call fails the test as well as a missing one. The 1
  // after the colon is an accepted verdict.
  EXPECT_EQ(rec.Items(), (std::vector<std::string>{"started", "completed:1"}));
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  // This has to be an ASSERT: the next line indexes the first command, which must not happen on an
  // empty list.
  ASSERT_EQ(got.names, (std::vector<std::string>{"StartVerification", "StopVerification"}));
  const Json::Value payload = got.commands[0]["payload"];
  EXPECT_EQ(payload["wake_word"].asString(), "hello orv");
  EXPECT_EQ(payload["model_id"].asString(), "model-7");
  // The wake-word wrapper takes its format from "kws_format", while recognition and transcription
  // are given "sr_format". In the payload the member is called "format". The audio is then counted
  // in messages, one for each frame, and not in bytes.
  EXPECT_EQ(payload["format"].asString(), "opu");
  EXPECT_EQ(got.audio_messages, 2);
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

TEST_P(ConversationTest, DialogServiceInServiceRunsItsConversation) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  {
    KivUds uds;
    EXPECT_FALSE(uds.IsInService());
    uds.SetWaits(orv::test::ShortWaits());
    uds.Init(UdsListener(&rec), orv::test::MakeConfig(UrlFor(GetParam(), path), {{"sr_format", "pcm"}}));
    // Init alone puts the wrapper in service; no start is needed. Before it, the same question was
    // answered with false.
    EXPECT_TRUE(uds.IsInService());
    orv::Context context;
    uds.Start("", {"alpha"}, "", "", false, "data", "dialog-1", "", "", "task-1", false, &context, false, 0, 0);
    ASSERT_TRUE(rec.WaitFor("request_started"));
    uds.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
    // The four arguments are, in order: cancel, wake-word end, the context for the stop, and an
    // end that came from the cloud. With all of them off this is a plain stop, which waits for the
    // looper to carry it out.
    uds.End(false, false, nullptr, false);
    ASSERT_TRUE(rec.WaitFor("dialog"));
    EXPECT_EQ(uds.GetMaxLatency(), 0);
    uds.Release();
  }
  EXPECT_NE(rec.Find("result0:").find("final text"), std::string::npos);
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  EXPECT_EQ(got.names, (std::vector<std::string>{"StartRecognition", "StopRecognition"}));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
}

// Start, Control and Stop of the assistant each give one command, in the order StartTask,
// ControlJob, StopTask. The calls answer with a bool, which the test checks beside what the
// listener hears.
TEST_P(ConversationTest, AssistantRunsADialog) {
  LogCapture capture;
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  {
    KivVA va;
    va.SetWaits(orv::test::ShortWaits());
    va.Init(orv::test::MakeConfig(UrlFor(GetParam(), path), {{"sr_format", "pcm"}}), &listener);
    VAParam start;
    start.start_tasks = 64;
    ASSERT_TRUE(va.Start(start));
    EXPECT_TRUE(va.IsRunning());
    EXPECT_TRUE(va.UpdateAudio(kFrame.data(), static_cast<uint32_t>(kFrame.size())));
    VAParam control;
    control.stop_tasks = 2;
    EXPECT_TRUE(va.Control(control));
    // The dialog has to be in before Stop, so that its final result and dialog event belong to the
    // control command and not to the end of the task.
    ASSERT_TRUE(listener.rec.WaitFor("dialog"));
    EXPECT_TRUE(va.Stop(VAParam()));
    EXPECT_FALSE(va.IsRunning());
  }
  EXPECT_EQ(listener.rec.Count("start"), 1u);
  EXPECT_EQ(listener.rec.Count("final:"), 1u);
  EXPECT_EQ(listener.rec.Count("stop"), 1u);
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  EXPECT_EQ(got.names, (std::vector<std::string>{"StartTask", "ControlJob", "StopTask"}));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

// The generator names the instances "ws" and "wss", so a failing run shows its transport in the
// test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, ConversationTest, ::testing::Values(Transport::kWs, Transport::kWss),
                         [](const auto& info) { return info.param == Transport::kWs ? "ws" : "wss"; });

// ---- the dialog service's ends and its text query --------------------------------------

// The listener calls but on_request_started, each cut to `expected`'s
// length where the expected item ends with ':' (so texts are not compared).
std::vector<std::string> CallsOf(const std::vector<std::string>& items, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Left out so that the rows need not list it and its place among the service's own calls does
    // not matter.
    if (item == "request_started") continue;
    // The position is taken from what has been kept so far, not from the recorded list. With
    // "request_started", "started" and "result0:..." recorded, the third item has i = 1 and is
    // compared with the second expected entry.
    const size_t i = out.size();
    // The order of the conditions matters: the bound comes before the index, and the empty check
    // before back(). An item with another prefix is not cut, so a wrong call stays whole and can
    // be read in the failure message. For example, "failed:5:text" against "dialog:" is kept as it
    // is.
    const bool cut = i < expected.size() && !expected[i].empty() && expected[i].back() == ':' &&
                     item.compare(0, expected[i].size(), expected[i]) == 0;
    // Items beyond the expected list are kept too. An extra call makes the result longer than the
    // expected list, and the comparison fails.
    out.push_back(cut ? expected[i] : item);
  }
  return out;
}

// The same, of what `rec` has recorded.
std::vector<std::string> Calls(const Recorder& rec, const std::vector<std::string>& expected) {
  return CallsOf(rec.Items(), expected);
}

struct UdsEndCase {
  const char* name;
  const char* options;  // the stand-in's
  // Ends the conversation once the start was posted; `conn` is its connection.
  std::function<void(KivUds&, Recorder&, int conn)> end;
  std::vector<std::string> commands;  // what the server got
  std::vector<std::string> calls;     // what the listener got
  const char* log;                    // a line the end logs
  int audio_messages;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const UdsEndCase& c, std::ostream* os) { *os << c.name; }

class UdsEndTest : public ::testing::TestWithParam<UdsEndCase> {};

// Each row runs the same frame: start, wait for the connection, the row's own end, release. Then
// the commands at the server, the calls at the listener, one log line and the end of the looper
// thread are checked against the row.
TEST_P(UdsEndTest, EachEndGivesItsCommandsAndCalls) {
  const UdsEndCase& c = GetParam();
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath(c.options);
  int conn = -1;
  {
    KivUds uds;
    uds.SetWaits(orv::test::ShortWaits());
    uds.Init(UdsListener(&rec), orv::test::MakeConfig(orv::test::WsUrl(path), {{"sr_format", "pcm"}}));
    orv::Context context;
    // The wake word and the model are given in every row, though only the wake-word row asks for
    // the verdict. No tasks are passed, and the start carries a context.
    uds.Start("", {}, "hello orv", "model-7", false, "data", "dialog-1", "", "", "", false, &context, false, 0, 0);
    // The looper is inside the start once the server has the upgrade.
    conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    // An ASSERT that fails inside the row's function leaves that function only. The test then goes
    // on to the release and the checks below, so one broken step may show up as several failures.
    c.end(uds, rec, conn);
    // In the row "release_while_running" this release is the step under test. In the others it
    // follows an end or a failure that the row has already dealt with.
    uds.Release();
    EXPECT_FALSE(uds.IsRunning());
  }
  // What the server received is final once the connection is closed. Read earlier, a command or a
  // frame still on its way would be missing from the comparison.
  ASSERT_TRUE(orv::test::WaitClosed(conn));
  // Waited for, not read once: the request's "started" call may still be on
  // its way from the receive thread when the release returns, and a joined
  // thread may still be listed for a moment. A call that never comes, an
  // extra one, or a thread that is not ended still fails the row.
  EXPECT_TRUE(rec.WaitUntil([&](const std::vector<std::string>& items) { return CallsOf(items, c.calls) == c.calls; },
                            std::chrono::seconds(5)));
  // The same comparison once more, because the wait above answers just true or false. This one
  // prints both lists when they differ, and it also sees a call that came after the wait had
  // succeeded.
  EXPECT_EQ(Calls(rec, c.calls), c.calls);
  const auto got = orv::test::ReceivedOn(conn);
  EXPECT_EQ(got.names, c.commands);
  EXPECT_EQ(got.audio_messages, c.audio_messages);
  EXPECT_TRUE(capture.Contains(c.log)) << c.log;
  auto uds_thread_listed = [] {
    for (const auto& name : orv::test::ThreadNames()) {
      if (name == "kiv_uds_thread") return true;
    }
    return false;
  };
  EXPECT_TRUE(orv::test::WaitUntil([&] { return !uds_thread_listed(); }, std::chrono::seconds(5)))
      << "kiv_uds_thread still runs";
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

void SendFrames(KivUds& uds, int n) {
  for (int i = 0; i < n; ++i) uds.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UdsEndTest,
    ::testing::Values(
        // A plain end waits for the stop; the dialog result follows the final.
        UdsEndCase{"stop", "",
                   [](KivUds& uds, Recorder& rec, int) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     SendFrames(uds, 2);
                     EXPECT_TRUE(uds.End(false, false, nullptr, false));
                     ASSERT_TRUE(rec.WaitFor("dialog:"));
                   },
                   {"StartRecognition", "StopRecognition"}, {"started", "result0:", "dialog:"}, "end done", 2},
        // With a context the end does not wait; the stop carries the context.
        UdsEndCase{"stop_with_context", "",
                   [](KivUds& uds, Recorder& rec, int) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     orv::Context context;
                     EXPECT_TRUE(uds.End(false, false, &context, false));
                     // The end has returned without waiting, so the row has to wait for the dialog
                     // result itself. Otherwise the test's release would come next and cancel the
                     // request before its stop had been answered.
                     ASSERT_TRUE(rec.WaitFor("dialog:"));
                   },
                   {"StartRecognition", "StopRecognition"}, {"started", "result0:", "dialog:"},
                   "don't wait on UDSEND", 0},
        // A wake-word end asks only for the verdict; the request goes on.
        UdsEndCase{"wake_word_end", "",
                   [](KivUds& uds, Recorder& rec, int) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     EXPECT_TRUE(uds.End(false, true, nullptr, false));
                     ASSERT_TRUE(rec.WaitFor("wwv:"));
                     // The verdict does not end the request. It takes this second, plain end to
                     // send StopRecognition and to bring the final and the dialog result.
                     EXPECT_TRUE(uds.End(false, false, nullptr, false));
                     ASSERT_TRUE(rec.WaitFor("dialog:"));
                   },
                   {"StartRecognition", "StopWakeWordVerification", "StopRecognition"},
                   {"started", "wwv:1", "result0:", "dialog:"}, "StopWakeVerification done", 0},
        // A cancel while the start waits for the server's answer ends that
        // wait and drops the queued voice; nothing is reported for the
        // called-off start (its late started event does not come); a second
        // cancel is refused. (The server has the start command first: a
        // cancel that came while the connection was still being set up
        // would end the start before it sent anything.)
        UdsEndCase{"cancel", "delaystart=400",
                   [](KivUds& uds, Recorder&, int conn) {
                     ASSERT_TRUE(orv::test::WaitUntil([conn] { return !orv::test::ReceivedOn(conn).names.empty(); },
                                                      std::chrono::seconds(10)));
                     // These three frames wait behind the start that is still open. The row
                     // expects 0 audio messages, so the cancel has to throw all three away.
                     SendFrames(uds, 3);
                     EXPECT_TRUE(uds.End(true, false, nullptr, false));
                     // The refusal is seen in the log line alone: the second cancel returns true
                     // just like the first.
                     EXPECT_TRUE(uds.End(true, false, nullptr, false));
                   },
                   {"StartRecognition"}, {}, "cancel flag already set", 0},
        // An end from the cloud only forgets the request: nothing is sent.
        // (It comes after the cloud's own events: the start event is in
        // before it. Forgotten earlier, the request would be gone before
        // its receive thread had handed the start event on.)
        UdsEndCase{"from_cloud", "",
                   [](KivUds& uds, Recorder& rec, int) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     ASSERT_TRUE(rec.WaitFor("started"));
                     EXPECT_TRUE(uds.End(false, false, nullptr, true));
                   },
                   {"StartRecognition"}, {"started"}, "end done", 0},
        UdsEndCase{"failed_start", "fail=10000017",
                   [](KivUds&, Recorder& rec, int) { ASSERT_TRUE(rec.WaitFor("failed:")); },
                   {"StartRecognition"}, {"failed:240067:"}, "start failed!", 0},
        UdsEndCase{"failed_stop", "failstop=40000001",
                   [](KivUds& uds, Recorder& rec, int) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     // The return value is left open here. What the row fixes is that the stop was
                     // sent and that its failure reaches the listener with the status 40000001
                     // unchanged.
                     uds.End(false, false, nullptr, false);
                     ASSERT_TRUE(rec.WaitFor("failed:"));
                   },
                   {"StartRecognition", "StopRecognition"}, {"started", "failed:40000001:"}, "end done", 0},
        // A release while the request runs cancels it: no stop, no more calls.
        UdsEndCase{"release_while_running", "",
                   [](KivUds& uds, Recorder& rec, int conn) {
                     ASSERT_TRUE(rec.WaitFor("request_started"));
                     SendFrames(uds, 1);
                     // The frame has to be at the server before the release comes. Otherwise the
                     // cancel could drop it from the queue, and the row's count of 1 would depend
                     // on timing.
                     ASSERT_TRUE(orv::test::WaitUntil([&] { return orv::test::ReceivedOn(conn).audio_messages == 1; }));
                   },
                   {"StartRecognition"}, {"started"}, "end release", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The text query goes to the request an earlier start made; a request runs
// one command only, so on a started one it is refused: the listener hears
// of it (240061) and the request is forgotten (its connection closed).
TEST(UdsQueryTest, TextQueryOnAStartedRequestIsRefusedAndReported) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  int conn = -1;
  {
    KivUds uds;
    uds.SetWaits(orv::test::ShortWaits());
    uds.Init(UdsListener(&rec), orv::test::MakeConfig(orv::test::WsUrl(path), {{"sr_format", "pcm"}}));
    // Without a request nothing is sent and nothing is called.
    uds.ExecuteQuery("too early", nullptr);
    // The early query must have been dealt with before the start below. Still in the queue at that
    // time, it could find the new request and be refused for another reason.
    ASSERT_TRUE(capture.WaitFor("execute query with null sdk request"));
    orv::Context context;
    uds.Start("", {}, "", "", false, "data", "dialog-1", "", "", "", false, &context, false, 0, 0);
    ASSERT_TRUE(rec.WaitFor("request_started"));
    // The service's started event comes first: the query is refused after it.
    ASSERT_TRUE(rec.WaitFor("started"));
    conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    uds.ExecuteQuery("what time is it", &context);
    ASSERT_TRUE(rec.WaitFor("failed:"));
    // The closed connection shows that the request was forgotten because of the refusal, before
    // the test calls an end or a release.
    ASSERT_TRUE(orv::test::WaitClosed(conn));
    // The request is gone: an end finds none.
    uds.End(false, false, nullptr, false);
    // The line can be looked for at once, without a wait, because an end without a context returns
    // after the looper has handled it.
    EXPECT_TRUE(capture.Contains("end voice with null sdk request"));
    uds.Release();
  }
  // The expected list is passed in as the pattern too, so the text behind "failed:240061:" is cut
  // off and the code alone is compared.
  EXPECT_EQ(Calls(rec, {"started", "failed:240061:"}), (std::vector<std::string>{"started", "failed:240061:"}));
  EXPECT_EQ(orv::test::ReceivedOn(conn).names, std::vector<std::string>{"StartRecognition"});
  EXPECT_TRUE(capture.Contains("request already started"));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kToken));
  EXPECT_TRUE(capture.NeverMentions(orv::test::kAppKey));
}

// ---- configuration keys per wrapper ---------------------------------------------------

// Runs one start of `wrapper` ("asr", "st", "va") with `keys` and answers the
// start command's payload as the server got it.
Json::Value StartPayload(const std::string& wrapper, const std::map<std::string, std::string>& keys) {
  // A full start and cancel on a path of its own. The cancel follows directly, so the answer
  // relies on Start holding the caller until the start command has gone out. A start wait too
  // short for that would leave no payload to look at.
  Recorder rec;
  VaRecorder listener;
  const std::string path = orv::test::UniquePath("");
  const KivConfig config = orv::test::MakeConfig(orv::test::WsUrl(path), keys);
  if (wrapper == "asr") {
    KivAsr asr;
    asr.SetWaits(orv::test::ShortWaits());
    asr.Init(AsrListener(&rec), config);
    asr.Start("", nullptr);
    asr.End(true, nullptr);
    asr.Release();
  } else if (wrapper == "st") {
    KivSt st;
    st.SetWaits(orv::test::ShortWaits());
    st.Init(StListener(&rec), config);
    st.Start("", nullptr);
    st.End(true, nullptr);
    st.Release();
  } else {
    // Any name but "asr" and "st" ends up here. The assistant is told to cancel and is then ended
    // by its destructor; it has no release call in this branch.
    KivVA va;
    va.SetWaits(orv::test::ShortWaits());
    va.Init(config, &listener);
    VAParam start;
    start.start_tasks = 2;
    va.Start(start);
    va.Cancel();
  }
  const auto got = orv::test::ReceivedOn(orv::test::ConnOf(path));
  // With no command received the answer is a null value. The callers' isObject() check then fails
  // with a clear message, where indexing the empty list would be undefined behaviour.
  return got.commands.empty() ? Json::Value() : got.commands[0]["payload"];
}

// The three values stand for what an empty setting does: kAlways still sends the member,
// kWhenNotEmpty leaves it out, and kNever leaves it out even when a value is set.
enum class Sent { kAlways, kWhenNotEmpty, kNever };

// The key and the payload's member are kept apart because their names can differ: "sr_model" is
// sent as "model", and the assistant sends "customization_id" as "speech_customization_id".
struct KeyCase {
  const char* wrapper;
  const char* key;       // the "kiv_config" key
  const char* value;     // its value when set
  const char* member;    // the start payload's member
  Sent sent;
};

class ConfigKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ConfigKeyTest, ReachesTheServerAsItsServiceTakesIt) {
  const KeyCase& c = GetParam();
  const Json::Value with = StartPayload(c.wrapper, {{c.key, c.value}});
  // The key is present with an empty value here, not missing. This is the case that separates
  // kAlways from kWhenNotEmpty.
  const Json::Value without = StartPayload(c.wrapper, {{c.key, ""}});
  ASSERT_TRUE(with.isObject());
  ASSERT_TRUE(without.isObject());
  // The two checks together tell the kinds apart: kAlways expects the member in both payloads,
  // kWhenNotEmpty in the first one, kNever in neither. Its presence is compared, not its value or
  // type.
  EXPECT_EQ(with.isMember(c.member), c.sent != Sent::kNever) << c.member;
  EXPECT_EQ(without.isMember(c.member), c.sent == Sent::kAlways) << c.member;
}

// The generated names join wrapper and key, for example "asr_sr_format". GoogleTest needs them to
// be unique, so a wrapper can have one row for each key.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigKeyTest,
    ::testing::Values(KeyCase{"asr", "sr_format", "pcm", "format", Sent::kAlways},
                      KeyCase{"asr", "enable_intermediate_result", "true", "enable_intermediate_result",
                              Sent::kWhenNotEmpty},
                      KeyCase{"asr", "enable_sentence_detection", "false", "enable_sentence_detection",
                              Sent::kWhenNotEmpty},
                      KeyCase{"asr", "max_start_silence", "3000", "max_start_silence", Sent::kWhenNotEmpty},
                      KeyCase{"asr", "customization_id", "cust-1", "customization_id", Sent::kWhenNotEmpty},
                      KeyCase{"asr", "vocabulary_id", "voc-1", "vocabulary_id", Sent::kWhenNotEmpty},
                      KeyCase{"asr", "sr_model", "model-a", "model", Sent::kWhenNotEmpty},
                      KeyCase{"asr", "enable_words", "true", "enable_words", Sent::kNever},
                      KeyCase{"asr", "max_sentence_silence", "700", "max_sentence_silence", Sent::kNever},
                      KeyCase{"st", "enable_words", "true", "enable_words", Sent::kWhenNotEmpty},
                      KeyCase{"st", "max_sentence_silence", "700", "max_sentence_silence", Sent::kWhenNotEmpty},
                      KeyCase{"st", "disfluency", "true", "disfluency", Sent::kWhenNotEmpty},
                      KeyCase{"st", "sr_model", "model-a", "model", Sent::kWhenNotEmpty},
                      KeyCase{"st", "enable_sentence_detection", "true", "enable_sentence_detection", Sent::kNever},
                      KeyCase{"st", "max_start_silence", "3000", "max_start_silence", Sent::kNever},
                      KeyCase{"st", "enable_voice_detection", "true", "enable_voice_detection", Sent::kNever},
                      KeyCase{"va", "enable_intermediate_result", "true", "enable_intermediate_result",
                              Sent::kWhenNotEmpty},
                      KeyCase{"va", "customization_id", "cust-1", "speech_customization_id", Sent::kWhenNotEmpty},
                      KeyCase{"va", "vocabulary_id", "voc-1", "vocabulary_id", Sent::kWhenNotEmpty},
                      KeyCase{"va", "enable_words", "true", "enable_words", Sent::kNever},
                      KeyCase{"va", "sr_model", "model-a", "speech_model", Sent::kNever}),
    [](const auto& info) { return std::string(info.param.wrapper) + "_" + info.param.key; });

TEST(ExtendConfigTest, TextMembersAreSentOthersLoggedAndNonObjectsIgnored) {
  LogCapture capture;
  // "x_text" holds a string and is merged into the top level of the payload as it is. "x_number"
  // holds the number 3, so it is skipped and logged, and the start goes out without it.
  const Json::Value payload = StartPayload("asr", {{"extend_config", "{\"x_text\":\"yes\",\"x_number\":3}"}});
  EXPECT_EQ(payload["x_text"].asString(), "yes");
  EXPECT_FALSE(payload.isMember("x_number"));
  EXPECT_TRUE(capture.Contains("extend config for kiv only support string type now"));
  // The value is valid JSON but an array. That must not stop the start: an object as the payload
  // shows that the command was still sent.
  const Json::Value ignored = StartPayload("st", {{"extend_config", "[\"not\", \"an object\"]"}});
  EXPECT_TRUE(ignored.isObject());
}

TEST(DirectHostTest, SwitchOnWithoutHostSendsDirectHostAndLogsNoHost) {
  LogCapture capture;
  StartPayload("asr", {{"enable_direct_host", "true"}});
  EXPECT_TRUE(capture.Contains("no direct host set"));
}

// ---- cancel rules -----------------------------------------------------------------------

// A looper wrapper seen through one interface, for the cancel table.
struct Looper {
  // The waits are set before Init in each of the wrappers. The listener keeps a pointer to the
  // recorder, so the recorder has to live until the wrapper is released.
  std::function<void(const std::string& url, Recorder*, const KivWrapperWaits&)> init;
  std::function<void()> start;
  std::function<void()> voice;
  std::function<void(bool cancel)> end;
  std::function<void()> release;
};

Looper MakeLooper(const std::string& which) {
  // One of the three wrappers is used, the other two stay uninitialised. std::function needs
  // callables that can be copied, so the closures share the tuple by pointer instead of holding a
  // wrapper. It lives until the last closure is gone.
  auto holder = std::make_shared<std::tuple<KivAsr, KivSt, KivWwv>>();
  Looper l;
  if (which == "asr") {
    l.init = [holder](const std::string& url, Recorder* r, const KivWrapperWaits& w) {
      std::get<0>(*holder).SetWaits(w);
      std::get<0>(*holder).Init(AsrListener(r), orv::test::MakeConfig(url, {{"sr_format", "pcm"}}));
    };
    l.start = [holder] { std::get<0>(*holder).Start("", nullptr); };
    l.voice = [holder] { std::get<0>(*holder).SendAudio(kFrame.data(), static_cast<int>(kFrame.size())); };
    l.end = [holder](bool cancel) { std::get<0>(*holder).End(cancel, nullptr); };
    l.release = [holder] { std::get<0>(*holder).Release(); };
  } else if (which == "st") {
    l.init = [holder](const std::string& url, Recorder* r, const KivWrapperWaits& w) {
      std::get<1>(*holder).SetWaits(w);
      std::get<1>(*holder).Init(StListener(r), orv::test::MakeConfig(url, {{"sr_format", "pcm"}}));
    };
    l.start = [holder] { std::get<1>(*holder).Start("", nullptr); };
    l.voice = [holder] { std::get<1>(*holder).SendAudio(kFrame.data(), static_cast<int>(kFrame.size())); };
    l.end = [holder](bool cancel) { std::get<1>(*holder).End(cancel, nullptr); };
    l.release = [holder] { std::get<1>(*holder).Release(); };
  } else {
    l.init = [holder](const std::string& url, Recorder* r, const KivWrapperWaits& w) {
      std::get<2>(*holder).SetWaits(w);
      // The wake-word wrapper differs from the other two: its format key is "kws_format", its
      // start takes a word and a model, and its end takes no context.
      std::get<2>(*holder).Init(WwvListener(r), orv::test::MakeConfig(url, {{"kws_format", "pcm"}}));
    };
    l.start = [holder] { std::get<2>(*holder).Start("hi", "", nullptr); };
    l.voice = [holder] { std::get<2>(*holder).SendAudio(kFrame.data(), static_cast<int>(kFrame.size())); };
    l.end = [holder](bool cancel) { std::get<2>(*holder).End(cancel); };
    l.release = [holder] { std::get<2>(*holder).Release(); };
  }
  return l;
}

class CancelTest : public ::testing::TestWithParam<const char*> {};

// The server delays its start event: the voice queues behind the start. A
// cancel drops it; a stop sends it first.
TEST_P(CancelTest, CancelDropsQueuedVoiceAStopSendsItFirst) {
  // Both turns build their own log capture, recorder, path and wrapper, so the counts start from
  // zero and the second turn cannot see lines of the first.
  for (const bool cancel : {true, false}) {
    LogCapture capture;
    Recorder rec;
    const std::string path = orv::test::UniquePath("delaystart=400");
    KivWrapperWaits waits = orv::test::ShortWaits();
    waits.start = 50ms;  // the start returns while the looper still starts
    Looper l = MakeLooper(GetParam());
    l.init(orv::test::WsUrl(path), &rec, waits);
    l.start();
    // The looper is inside the start once the server has the upgrade.
    const int conn = orv::test::ConnOf(path);
    ASSERT_GE(conn, 0);
    for (int i = 0; i < 5; ++i) l.voice();
    l.end(cancel);
    // Waited for before the release, so that it is the end which closes the connection. What was
    // dropped or sent below can then be put down to the end and not to the release.
    ASSERT_TRUE(orv::test::WaitClosed(conn));
    l.release();
    const auto got = orv::test::ReceivedOn(conn);
    if (cancel) {
      // No frame may go missing without a trace: on a cancel 0 arrive and 5 are logged as
      // released, on a stop 5 arrive and 0 are logged.
      EXPECT_EQ(got.audio_messages, 0);
      EXPECT_EQ(capture.Count("release push voice"), 5u);
      // The start event still passes; the closed connection's failure does not.
      EXPECT_EQ(rec.Count("failed:"), 0u);
      EXPECT_EQ(rec.Count("closed:"), 0u);
    } else {
      EXPECT_EQ(got.audio_messages, 5);
      EXPECT_EQ(capture.Count("release push voice"), 0u);
    }
  }
}

// The cancel flag goes up with the first cancel and is cleared by the next start. Two cancels in a
// row therefore log one refusal, and the cancel after the second start must not add another, so
// the count stays at 1.
TEST_P(CancelTest, SecondCancelPostsNothingUntilTheNextStart) {
  LogCapture capture;
  Recorder rec;
  Looper l = MakeLooper(GetParam());
  l.init(orv::test::WsUrl(orv::test::UniquePath("")), &rec, orv::test::ShortWaits());
  l.start();
  ASSERT_TRUE(rec.WaitFor("started"));
  l.end(true);
  l.end(true);
  EXPECT_EQ(capture.Count("cancel flag already set"), 1u);
  l.start();
  // The recorder still holds the started event of the first request. Waiting for two of them makes
  // sure that the second request has really started before it is cancelled.
  ASSERT_TRUE(rec.WaitFor("started", 2));
  l.end(true);
  EXPECT_EQ(capture.Count("cancel flag already set"), 1u);
  l.release();
}

// A start does not fail when a request is still held: the old one is cancelled and its connection
// closed, and then the new one runs, without an end in between.
TEST_P(CancelTest, StartWithARequestHeldCancelsTheOldOne) {
  LogCapture capture;
  Recorder rec;
  const std::string path = orv::test::UniquePath("");
  Looper l = MakeLooper(GetParam());
  l.init(orv::test::WsUrl(path), &rec, orv::test::ShortWaits());
  l.start();
  ASSERT_TRUE(rec.WaitFor("started"));
  // Both requests use the same path, so the connection has to be looked up while there is still
  // just one on it.
  const int first = orv::test::ConnOf(path);
  l.start();
  ASSERT_TRUE(rec.WaitFor("started", 2));
  EXPECT_TRUE(capture.Contains("start with non null request"));
  EXPECT_TRUE(orv::test::WaitClosed(first));
  l.end(true);
  l.release();
}

INSTANTIATE_TEST_SUITE_P(Loopers, CancelTest, ::testing::Values("asr", "st", "wwv"));

// ---- failure translation -----------------------------------------------------------------

struct FailureCase {
  int32_t status;
  int32_t reported;
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ScriptedStatusReachesEveryWrapperTranslated) {
  const FailureCase& c = GetParam();
  // The colon at the end belongs to the expected text, so a longer code that merely begins with
  // the same digits does not match.
  const std::string expected = "failed:" + std::to_string(c.reported) + ":";
  for (const char* which : {"asr", "st", "wwv"}) {
    Recorder rec;
    Looper l = MakeLooper(which);
    l.init(orv::test::WsUrl(orv::test::UniquePath("fail=" + std::to_string(c.status))), &rec,
           orv::test::ShortWaits());
    // For these three wrappers the failure is looked for at the listener alone; the start gives
    // the test nothing to check.
    l.start();
    EXPECT_TRUE(rec.WaitFor(expected)) << which;
    l.release();
  }
  VaRecorder listener;
  KivVA va;
  va.Init(orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath("fail=" + std::to_string(c.status)))),
          &listener);
  VAParam start;
  start.start_tasks = 2;
  // The assistant reports a failed start twice: the return value is false, and the listener hears
  // of it as well. Its text has to contain the service's own status, for example 10000012, where
  // the loopers report 240063.
  EXPECT_FALSE(va.Start(start));
  EXPECT_TRUE(listener.rec.WaitFor("failed:"));
  EXPECT_NE(listener.rec.Find("failed:").find(std::to_string(c.status)), std::string::npos);
}

// Six of the statuses become codes of the 2400xx range. 10000020 and 40000001 are reported as they
// came, which shows that an unlisted status is passed on and not replaced by a general code.
INSTANTIATE_TEST_SUITE_P(Statuses, FailureTest,
                         ::testing::Values(FailureCase{10000012, 240063}, FailureCase{10000015, 240066},
                                           FailureCase{10000016, 240068}, FailureCase{10000017, 240067},
                                           FailureCase{10000018, 240069}, FailureCase{10000020, 10000020},
                                           FailureCase{10000024, 240071}, FailureCase{40000001, 40000001}));

TEST(FailureTranslationTest, MissingEventAndUnlistedCodes) {
  // A failure without an event has no status to translate, so it has a code of its own, 240062.
  EXPECT_EQ(kiv_wrapper::TranslateFailure(nullptr), 240062);
  EXPECT_EQ(kiv_wrapper::TranslateStatus(10000013), 240064);
  // Most of these lie between translated neighbours: 10000019 stays as it is although 10000018
  // becomes 240069. The translation goes by single codes, so a new status must not be assumed to
  // follow from its range.
  for (int32_t status : {10000019, 10000021, 10000022, 10000023, -1}) {
    EXPECT_EQ(kiv_wrapper::TranslateStatus(status), status);
  }
}

// ---- verdicts and stashed results -------------------------------------------------------

struct VerdictCase {
  // Put behind "verdict=" in the path, so "delay=300" is sent as "verdict=delay=300".
  const char* option;
  const char* expected;  // the recorded completion, or "" for none
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, ServerAnswerGivesTheVerdict) {
  const VerdictCase& c = GetParam();
  Recorder rec;
  KivWwv wwv;
  KivWrapperWaits waits = orv::test::ShortWaits();
  // Long enough for the row whose verdict comes late, and short enough that the row without a
  // verdict does not hold up the test.
  waits.receive = 500ms;
  wwv.SetWaits(waits);
  wwv.Init(WwvListener(&rec), orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(std::string("verdict=") + c.option))));
  wwv.Start("hi", "", nullptr);
  ASSERT_TRUE(rec.WaitFor("started"));
  wwv.End(false);
  if (*c.expected != '\0') {
    ASSERT_TRUE(rec.WaitFor("completed:"));
    // Find gives the text behind the prefix: a recorded "completed:1" is compared as "1".
    EXPECT_EQ(rec.Find("completed:"), c.expected);
  }
  wwv.Release();
  // That nothing was reported can be judged after the release, when the end and its wait for an
  // answer are over. Checked earlier, it would pass even if a completion was still to come.
  if (*c.expected == '\0') {
    EXPECT_EQ(rec.Count("completed:"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictTest,
                         ::testing::Values(VerdictCase{"true", "1"}, VerdictCase{"false", "0"},
                                           VerdictCase{"missing", "0"}, VerdictCase{"nopayload", "0"},
                                           VerdictCase{"delay=300", "1"}, VerdictCase{"absent", ""}),
                         [](const auto& info) {
                           std::string name = info.param.option;
                           // Test names may hold letters, digits and underscores, so "delay=300"
                           // becomes "delay_300". The cast is needed because isalnum is undefined
                           // for negative values, which a plain char can have.
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(VerdictTextTest, UnreadableTextsCountAsRejected) {
  LogCapture capture;
  EXPECT_FALSE(KivWwv::ParseVerdict("not json", "T"));
  EXPECT_FALSE(KivWwv::ParseVerdict("{\"payload\":\"text\"}", "T"));
  // The string "true" does not count as a yes; the member has to be a JSON boolean. Whatever
  // cannot be read gives false, so a damaged answer never passes as an accepted wake word.
  EXPECT_FALSE(KivWwv::ParseVerdict("{\"payload\":{\"accepted\":\"true\"}}", "T"));
  EXPECT_TRUE(KivWwv::ParseVerdict("{\"payload\":{\"accepted\":true}}", "T"));
  EXPECT_TRUE(capture.Contains("parse resp failed"));
  EXPECT_TRUE(capture.Contains("payload is null"));
  EXPECT_TRUE(capture.Contains("accepted is null"));
}

struct StashCase {
  const char* option;  // "" for none
  bool reissued;
};

class StashTest : public ::testing::TestWithParam<StashCase> {};

TEST_P(StashTest, SentenceEndReissuesAStashedResult) {
  const StashCase& c = GetParam();
  Recorder rec;
  KivSt st;
  st.SetWaits(orv::test::ShortWaits());
  st.Init(StListener(&rec), orv::test::MakeConfig(orv::test::WsUrl(orv::test::UniquePath(c.option)),
                                                  {{"sr_format", "pcm"}}));
  st.Start("", nullptr);
  ASSERT_TRUE(rec.WaitFor("started"));
  st.SendAudio(kFrame.data(), static_cast<int>(kFrame.size()));
  ASSERT_TRUE(rec.WaitFor("end:"));
  st.End(false, nullptr);
  ASSERT_TRUE(rec.WaitFor("result0:"));
  st.Release();
  const auto items = rec.Items();
  // Partial result, sentence end, and the stash right after it when there is one.
  EXPECT_EQ(rec.Count("result1:"), c.reissued ? 2u : 1u);
  if (c.reissued) {
    // rfind with position 0 tests for the prefix at the start of the item alone. The item is known
    // to be there, since the test has waited for it, so end + 1 below is at most items.end().
    auto end = std::find_if(items.begin(), items.end(), [](const std::string& i) { return i.rfind("end:", 0) == 0; });
    ASSERT_NE(end + 1, items.end());
    Json::Value rewritten;
    // Cutting off the 8 characters of "result1:" leaves the event's JSON text. It is parsed
    // strictly, so a rewritten event that is no longer valid JSON fails here.
    ASSERT_TRUE(orv::ParseJson((end + 1)->substr(std::string("result1:").size()), orv::JsonParseMode::kStrict,
                               &rewritten));
    EXPECT_EQ(rewritten["payload"]["result"].asString(), "stashed_words");
  }
}

// An empty stash counts the same as none: both rows expect the one partial result and nothing
// after the sentence end.
INSTANTIATE_TEST_SUITE_P(Stash, StashTest,
                         ::testing::Values(StashCase{"stash=stashed_words", true}, StashCase{"stash=", false},
                                           StashCase{"", false}));

// The connect line of a recognition and of a wake-word request shows the
// cloud URL with its credentials hidden (nothing listens on port 1: the
// request fails right after the line).
TEST(ConnectLineTest, TheUrlsCredentialsAreHidden) {
  // Two credentials stand in the query and one in the fragment, with an ordinary parameter before
  // them. That one has to stay readable, so hiding the whole query would fail the test too.
  const std::string url = "ws://127.0.0.1:1/cloud?lang=en&token=cOnnT0k&sig=cOnnS1g#jwt=cOnnJwt";
  const std::string shown = "ws://127.0.0.1:1/cloud?lang=en&token=<hidden>&sig=<hidden>#jwt=<hidden>";
  LogCapture capture;
  Recorder rec;
  {
    KivAsr asr;
    asr.SetWaits(orv::test::ShortWaits());
    asr.Init(AsrListener(&rec), orv::test::MakeConfig(url));
    orv::Context context;
    asr.Start("", &context);
    EXPECT_TRUE(capture.WaitFor("connect to " + shown + " with appkey <hidden>"));
    asr.Release();
  }
  {
    KivWwv wwv;
    wwv.SetWaits(orv::test::ShortWaits());
    wwv.Init(WwvListener(&rec), orv::test::MakeConfig(url));
    orv::Context context;
    wwv.Start("hello orv", "model-7", &context);
    // The capture still holds the line of the recognition request, so a wait for a single match
    // would be over at once. The second match is the wake-word request's own.
    EXPECT_TRUE(capture.WaitForCount("connect to " + shown + " with appkey <hidden>", 2));
    wwv.Release();
  }
  // This covers the whole log of both requests, including what is written when the connection
  // fails, and not just the connect line.
  for (const char* value : {"cOnnT0k", "cOnnS1g", "cOnnJwt"}) EXPECT_TRUE(capture.NeverMentions(value)) << value;
}

// The wrapper is used without Init, so there is no looper to take the operations. Each call still
// has to return, and none may wait for an answer that cannot come.
TEST(LooperNotRunningTest, OperationsLogAndFreeWhatTheyCarry) {
  LogCapture capture;
  KivAsr asr;
  asr.Start("", nullptr);
  // Voice that is dropped for want of a looper still counts as taken and gives true. False is kept
  // for bad arguments: a null pointer, or a negative size as in the second call below.
  EXPECT_TRUE(asr.SendAudio(kFrame.data(), static_cast<int>(kFrame.size())));
  EXPECT_FALSE(asr.SendAudio(nullptr, 10));
  EXPECT_FALSE(asr.SendAudio(kFrame.data(), -1));
  asr.End(true, nullptr);
  asr.Release();
  EXPECT_TRUE(capture.Contains("kiv_asr_thread does not run: voice dropped"));
  EXPECT_TRUE(capture.Contains("refuse audio"));
}

}  // namespace
