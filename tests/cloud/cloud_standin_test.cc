// Every cloud service end to end against the local stand-in of the cloud
// (standin/kiv_cloud_standin.py, a python3-websockets server on loopback):
// requests made by KivClient, driven through KivRequest, with the events the
// callbacks saw and the commands the server received; the failures the
// stand-in scripts, the retry by host name, cancel and stop from another
// thread, and one conversation over TLS with the token checked.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_codes.h"
#include "cloud/kiv.h"
#include "cloud/kiv_client.h"
#include "cloud/kiv_session.h"
#include "cloud/request_params.h"
#include "cloud_events.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/standin.h"
#include "support/test_paths.h"
#include "transport/kiv_codes.h"
#include "transport/tls.h"

namespace {

using namespace std::chrono_literals;
using orv::test::EventLog;
using orv::test::LogCapture;
using orv::test::RecordingCallbacks;
using orv::test::RecordingOwner;
using orv::test::Standin;

const std::string kToken = "tok-7c1e-never-in-a-log";
const std::string kAppKey = "appkey-51d0-hidden";

// Every wait of a request is bounded well below CTest's time-out, so that a
// session that never ends (a broken close-after rule, a lost final event)
// fails its test in seconds: the stand-in answers at once, so a read that
// waits this long (the socket tries it four times) means the session hangs.
constexpr int kRecvTimeoutMs = 1500;

KivSessionWaits BoundedWaits() {
  KivSessionWaits waits;
  waits.serverBackstop = std::chrono::milliseconds(8000);
  return waits;
}

void Bound(Kiv& kiv, KivSessionWaits waits = BoundedWaits()) {
  kiv.setRecvTimeout(kRecvTimeoutMs);
  kiv.setSessionWaits(waits);
}

Standin::Options StandinOptions() {
  Standin::Options options;
  options.script = "standin/kiv_cloud_standin.py";
  options.checkToken = true;
  options.token = kToken;
  options.tlsServers = {{"good", "server"}};
  return options;
}

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new orv::test::StandinEnvironment(
    StandinOptions(), [](const orv::test::TestCertificates& certs) { transport::SetTrustAnchorPem(certs.CaPem()); }));

Standin& TheStandin() { return orv::test::StandinEnvironment::standin(); }

std::string WsUrl(const std::string& path, const std::string& host = "127.0.0.1") {
  return "ws://" + host + ":" + std::to_string(TheStandin().wsPort()) + path;
}

// The records of the connection whose upgrade asked for `path`.
int ConnOf(const std::string& path) {
  Json::Value up = TheStandin().WaitFor(
      [&](const Json::Value& r) { return r["event"].asString() == "upgrade" && r["path"].asString() == path; });
  return up.isNull() ? -1 : up["conn"].asInt();
}

bool WaitClosed(int conn) {
  const Json::Value closed = TheStandin().WaitFor([&](const Json::Value& r) {
    return r["event"].asString() == "closed" && r["conn"].isInt() && r["conn"].asInt() == conn;
  });
  return !closed.isNull();
}

// What the server received on one connection: command names, and "#n" for
// a run of n binary messages; the headers of the commands.
struct Received {
  std::vector<std::string> items;
  std::vector<Json::Value> commands;
};

Received ReceivedOn(int conn) {
  Received out;
  for (const auto& r : TheStandin().RecordsOf(conn)) {
    if (r["event"].asString() != "message") continue;
    if (r["type"].asString() == "binary") {
      if (!out.items.empty() && out.items.back()[0] == '#') {
        out.items.back() = "#" + std::to_string(std::stoi(out.items.back().substr(1)) + 1);
      } else {
        out.items.push_back("#1");
      }
      continue;
    }
    Json::Value command;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = r["text"].asString();
    reader->parse(text.data(), text.data() + text.size(), &command, &errors);
    out.items.push_back(command["header"]["name"].asString());
    out.commands.push_back(command);
  }
  return out;
}

// The command a session's log line shows (the JSON after its prefix) whose
// header names `name`; null when no line does.
Json::Value LoggedCommand(const LogCapture& log, const std::string& name) {
  for (const orv::test::LogEntry& entry : log.Entries()) {
    const size_t brace = entry.text.find('{');
    if (brace == std::string::npos) continue;
    Json::Value command;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = entry.text.data() + brace;
    if (!reader->parse(begin, entry.text.data() + entry.text.size(), &command, &errors)) continue;
    if (command.isObject() && command["header"].isObject() && command["header"]["name"].asString() == name) {
      return command;
    }
  }
  return Json::Value();
}

void SetCommon(KivRequest* request, const std::string& url) {
  request->setParam("Url", url.c_str());
  request->setParam("appkey", kAppKey.c_str());
  // Straight to the address: no lookup thread, so thread counts stay exact.
  request->setParam("Host", "127.0.0.1");
  request->setToken(kToken.c_str());
  Bound(request->kiv());
}

const std::vector<uint8_t> kAudio(640, 0x11);

// ---- every service through the client ---------------------------------------

struct ServiceCase {
  const char* name;
  std::function<KivRequest*(KivClient&, KivCallbackTable)> create;
  std::vector<std::pair<const char*, const char*>> params;
  // S start, E execute, A audio (3 chunks), C control job, P stop.
  const char* steps;
  std::vector<std::pair<const char*, const char*>> controlParams;
  std::vector<int> events;
  std::vector<std::string> received;
};

class ServiceTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceTest, FullConversation) {
  const ServiceCase& c = GetParam();
  const int threadsBefore = orv::test::CountThreads();
  RecordingCallbacks callbacks;
  KivClient client;
  const std::string path = std::string("/cloud/t=") + c.name;
  LogCapture log;
  {
    std::unique_ptr<KivRequest> request(c.create(client, callbacks.table()));
    ASSERT_NE(request, nullptr);
    SetCommon(request.get(), WsUrl(path));
    for (const auto& p : c.params) ASSERT_EQ(request->setParam(p.first, p.second), 0) << p.first;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'S': ASSERT_EQ(request->start(), 0); break;
        case 'E': ASSERT_EQ(request->execute(), 0); break;
        case 'A':
          for (int i = 0; i < 3; ++i) ASSERT_EQ(request->sendAudio(kAudio.data(), kAudio.size()), 640);
          break;
        case 'C':
          for (const auto& p : c.controlParams) ASSERT_EQ(request->setParam(p.first, p.second), 0);
          ASSERT_EQ(request->controlJob(), 0);
          break;
        case 'P': ASSERT_EQ(request->stop(), 0); break;
      }
    }
    // stop and execute return after the session's last event.
    EXPECT_EQ(callbacks.log().Types(), c.events);
  }
  const int conn = ConnOf(path);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(WaitClosed(conn));
  Received got = ReceivedOn(conn);
  EXPECT_EQ(got.items, c.received);
  // Every command of a request carries the request's one task id and key.
  ASSERT_FALSE(got.commands.empty());
  for (const auto& command : got.commands) {
    EXPECT_EQ(command["header"]["task_id"], got.commands[0]["header"]["task_id"]);
    EXPECT_EQ(command["header"]["appkey"].asString(), kAppKey);
  }
  // The logged start command is the one sent: its ids are the frame's.
  const Json::Value& sent = got.commands[0]["header"];
  const Json::Value logged = LoggedCommand(log, sent["name"].asString());
  ASSERT_TRUE(logged.isObject()) << "no line shows " << sent["name"].asString();
  EXPECT_EQ(logged["header"]["message_id"], sent["message_id"]);
  EXPECT_EQ(logged["header"]["task_id"], sent["task_id"]);
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threadsBefore));
}

const ServiceCase kServices[] = {
    {"recognizer", [](KivClient& k, KivCallbackTable t) { return k.createRecognizerRequest(t, nullptr); },
     {}, "SAP", {},
     {kKivEventRecognitionStarted, kKivEventRecognitionResultChanged, kKivEventRecognitionResultChanged,
      kKivEventRecognitionCompleted},
     {"StartRecognition", "#3", "StopRecognition"}},
    {"wakeword", [](KivClient& k, KivCallbackTable t) { return k.createWakeWordVerifierRequest(t, nullptr); },
     {{"wake_word", "hello"}}, "SAP", {},
     {kKivEventVerificationStarted, kKivEventVerificationCompleted},
     {"StartVerification", "#3", "StopVerification"}},
    {"synthesis", [](KivClient& k, KivCallbackTable t) { return k.createSynthesisRequest(t, nullptr); },
     {{"text", "hello there"}, {"voice", "v1"}}, "SP", {},
     {kKivEventMetaInfo, kKivEventBinaryData, kKivEventBinaryData, kKivEventBinaryData,
      kKivEventSynthesisCompleted},
     {"StartSynthesis"}},
    {"dialog", [](KivClient& k, KivCallbackTable t) { return k.createDialogAssistant(t); },
     {{"query", "what time is it"}, {"session_id", "s1"}}, "E", {},
     {kKivEventRecognitionStarted, kKivEventDialogResultGenerated},
     {"ExecuteDialog"}},
    {"assistant", [](KivClient& k, KivCallbackTable t) { return k.createVirtualAssistantRequest(t); },
     {{"start_jobs", "[\"asr|dialog\"]"}, {"dialog_id", "d1"}}, "SACP",
     {{"start_jobs", "[]"}, {"stop_jobs", "[\"asr\"]"}},
     {kKivEventRecognitionStarted, kKivEventRecognitionResultChanged, kKivEventRecognitionResultChanged,
      kKivEventRecognitionCompleted, kKivEventDialogResultGenerated, kKivEventTaskCompleted},
     {"StartTask", "#3", "ControlJob", "StopTask"}},
    {"transcriber", [](KivClient& k, KivCallbackTable t) { return k.createTranscriberRequest(t, nullptr); },
     {}, "SAP", {},
     {kKivEventTranscriptionStarted, kKivEventSentenceBegin, kKivEventTranscriptionResultChanged,
      kKivEventSentenceEnd, kKivEventTranscriptionCompleted},
     {"StartTranscription", "#3", "StopTranscription"}},
};

INSTANTIATE_TEST_SUITE_P(Services, ServiceTest, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

// ---- the modes no factory reaches, through the request object and session ----

TEST(SessionModes, AssistantV3AndVoiceprintRecognitionConverse) {
  struct Case {
    int mode;
    std::vector<int> events;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {kKivModeAssistantV3,
       {kKivEventRecognitionStarted, kKivEventWakeWordVerificationCompleted, kKivEventRecognitionCompleted,
        kKivEventDialogResultGenerated},
       {"StartRecognition", "#3", "StopWakeWordVerification", "StopRecognition"}},
      {kKivModeVoiceprintRecognizer,
       {kKivEventRecognitionStarted, kKivEventVprCompleted, kKivEventRecognitionCompleted},
       {"StartRecognition", "#3", "StopRecognition"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RecordingCallbacks callbacks;
    const std::string path = "/cloud/t=mode" + std::to_string(c.mode);
    {
      Kiv kiv(WsUrl(path), CreateKivRequestParam(c.mode), callbacks.table());
      kiv.setToken(kToken.c_str());
      Bound(kiv);
      ASSERT_TRUE(kiv.startKiv());
      for (int i = 0; i < 3; ++i) ASSERT_EQ(kiv.sendAudio(kAudio.data(), kAudio.size()), 640);
      if (c.mode == kKivModeAssistantV3) {
        // Answers the bytes written once the verdict is in.
        EXPECT_GT(kiv.stopWakeWordVerification(), 0);
        EXPECT_EQ(callbacks.log().Types().back(), kKivEventWakeWordVerificationCompleted);
      }
      ASSERT_TRUE(kiv.stop());
      EXPECT_EQ(callbacks.log().Types(), c.events);
    }
    EXPECT_EQ(ReceivedOn(ConnOf(path)).items, c.received);
  }
}

TEST(SessionModes, VoiceprintManagementClosesAfterItsCompletions) {
  struct Case {
    const char* op;
    std::vector<int> events;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {"register", {kKivEventRegistrationStarted, kKivEventRegistrationCompleted},
       {"StartRegistration", "#3", "StopRegistration"}},
      {"update", {kKivEventUpdateStarted, kKivEventUpdateCompleted}, {"StartUpdate", "#3", "StopUpdate"}},
      {"delete", {kKivEventDeleted}, {"Delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    LogCapture logs;
    const auto owner = std::make_shared<RecordingOwner>();
    const std::string path = std::string("/cloud/t=vpm-") + c.op;
    auto params = CreateKivRequestParam(kKivModeVoiceprintManager);
    params->setToken(kToken.c_str());
    params->setParam("service_id", "svc");
    params->setParam("group_id", "grp");
    params->setRecvTimeout(kRecvTimeoutMs);
    {
      auto session = CreateKivSession(WsUrl(path), params.get());
      session->setWaits(BoundedWaits());
      session->setOwner(owner);
      const std::string op = c.op;
      if (op == "delete") {
        EXPECT_EQ(session->stopWakeWordVerification(), 1);
      } else {
        ASSERT_TRUE(op == "register" ? session->start() : session->startUpdate());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(session->sendAudio(kAudio.data(), kAudio.size()), 640);
        ASSERT_TRUE(op == "register" ? session->shutdown() : session->stopUpdate());
      }
      EXPECT_EQ(owner->log().Types(), c.events);
    }
    EXPECT_EQ(ReceivedOn(ConnOf(path)).items, c.received);
    EXPECT_FALSE(logs.Contains("will close"));
  }
}

// ---- what ends a session -------------------------------------------------------

TEST(SessionEnd, AssistantStaysOpenAfterRecognitionAndDialogClosesAfterResult) {
  // The virtual assistant's task goes on after its recognition result; the
  // dialog assistant's conversation ends with the dialog result although a
  // recognition result came first.
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> va(client.createVirtualAssistantRequest(callbacks.table()));
  SetCommon(va.get(), WsUrl("/cloud/t=va-open"));
  va->setParam("start_jobs", "[\"asr\"]");
  ASSERT_EQ(va->start(), 0);
  EXPECT_EQ(va->sendAudio(kAudio.data(), 0), -1);
  va->setParam("stop_jobs", "[\"asr\"]");
  ASSERT_EQ(va->controlJob(), 0);
  ASSERT_TRUE(callbacks.log().WaitForType(kKivEventRecognitionCompleted));
  // Still open: a second control job is still answered.
  va->setParam("stop_jobs", "[\"wwv\"]");
  ASSERT_EQ(va->controlJob(), 0);
  EXPECT_TRUE(callbacks.log().WaitForType(kKivEventWakeWordVerificationCompleted));
  ASSERT_EQ(va->stop(), 0);
  EXPECT_EQ(callbacks.log().Types().back(), kKivEventTaskCompleted);

  RecordingCallbacks daEvents;
  std::unique_ptr<KivRequest> da(client.createDialogAssistant(daEvents.table()));
  SetCommon(da.get(), WsUrl("/cloud/t=da-close"));
  ASSERT_EQ(da->start(), 0);
  ASSERT_EQ(da->stop(), 0);
  EXPECT_EQ(daEvents.log().Types(), (std::vector<int>{kKivEventRecognitionStarted, kKivEventRecognitionCompleted,
                                                      kKivEventDialogResultGenerated}));
}

// ---- scripted failures ---------------------------------------------------------

struct FailureCase {
  const char* options;
  int startAnswer;
  // The events up to the end of the conversation, with their statuses.
  std::vector<std::pair<int, int>> events;
  const char* text;  // part of the last event's text
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, EndsInOneEvent) {
  const FailureCase& c = GetParam();
  const int threadsBefore = orv::test::CountThreads();
  RecordingCallbacks callbacks;
  KivClient client;
  {
    std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
    SetCommon(request.get(), WsUrl(std::string("/cloud/") + c.options));
    request->setRecvTimeout(300);
    ASSERT_EQ(request->start(), c.startAnswer);
    // stop returns once the session has ended, whatever ended it.
    if (c.startAnswer == 0) {
      EXPECT_EQ(request->stop(), 0);
    }
    std::vector<std::pair<int, int>> seen;
    for (const auto& e : callbacks.log().Events()) seen.emplace_back(e.type, e.status);
    EXPECT_EQ(seen, c.events);
    EXPECT_NE(callbacks.log().Events().back().text.find(c.text), std::string::npos)
        << callbacks.log().Events().back().text;
  }
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threadsBefore));
}

const FailureCase kFailures[] = {
    {"fail=40000001", -1, {{kKivEventTaskFailed, 40000001}}, "TaskFailed"},
    {"unknown", -1, {{kKivEventTaskFailed, kKivErrUnknownEvent}}, "name of Json invalid"},
    {"notjson", -1, {{kKivEventTaskFailed, kKivErrJsonReader}}, "Json reader fail"},
    {"silent", -1, {{kKivEventTaskFailed, -1}}, ""},
    {"failstop=40000002", 0, {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventTaskFailed, 40000002}}, "TaskFailed"},
    {"drop", 0, {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventTaskFailed, -1}}, ""},
    {"close=4000,going_away", 0, {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventChannelClosed, 4000}},
     "going_away"},
    // The server's reason reaches the owner with its control characters escaped.
    {"close=4000,going%1b[2J%0Aaway", 0,
     {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventChannelClosed, 4000}}, "going\\x1b[2J\\naway"},
    // An empty message is no event and settles nothing.
    {"empty", 0, {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventRecognitionCompleted, kKivStatusSuccess}},
     "final text"},
    // A close without a reason is no news; the end of the connection is.
    {"close=1000", 0, {{kKivEventRecognitionStarted, kKivStatusSuccess}, {kKivEventTaskFailed, -1}}, ""},
};

INSTANTIATE_TEST_SUITE_P(Scripted, FailureTest, ::testing::ValuesIn(kFailures));

// ---- session rules ---------------------------------------------------------------

TEST(SessionRules, SecondStartIsRefused) {
  LogCapture logs;
  const auto owner = std::make_shared<RecordingOwner>();
  auto params = CreateKivRequestParam(kKivModeRecognizer);
  params->setToken(kToken.c_str());
  params->setRecvTimeout(kRecvTimeoutMs);
  auto session = CreateKivSession(WsUrl("/cloud/t=twice"), params.get());
  session->setWaits(BoundedWaits());
  session->setOwner(owner);
  ASSERT_TRUE(session->start());
  EXPECT_FALSE(session->start());
  EXPECT_TRUE(logs.Contains("kivSessionBase start with illegal state[1]", "Xelt::KivSessionBase"));
  ASSERT_TRUE(session->shutdown());
  EXPECT_EQ(owner->log().Types(), (std::vector<int>{kKivEventRecognitionStarted, kKivEventRecognitionCompleted}));
}

TEST(SessionRules, UnsendableStartFailsOnTheCallersThreadWithoutAThread) {
  const auto owner = std::make_shared<RecordingOwner>();
  auto params = CreateKivRequestParam(kKivModeRecognizer);
  params->setToken(kToken.c_str());
  params->setRecvTimeout(kRecvTimeoutMs);
  auto session = CreateKivSession(WsUrl("/cloud/t=unsendable"), params.get());
  session->setWaits(BoundedWaits());
  session->setOwner(owner);
  const int threadsBefore = orv::test::CountThreads();
  ASSERT_TRUE(session->closeSocket());
  EXPECT_FALSE(session->start());
  // At most: a thread an earlier test joined may still have been listed.
  EXPECT_LE(orv::test::CountThreads(), threadsBefore);
  auto events = owner->log().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kKivEventTaskFailed);
  EXPECT_EQ(events[0].status, transport::kKivErrConnect);
  EXPECT_EQ(events[0].text, "send start request failed");
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(session->startState(), kivSessionBase::kStateFailed);
}

TEST(SessionRules, ModeWithoutServiceFailsConstruction) {
  class Mode9 : public IKivRequestParam {
   public:
    Mode9() : IKivRequestParam(9, "Mode9", "Nothing", "") {}
    std::string getStartCommand() override { return "{}"; }
    std::string getStopCommand() override { return "{}"; }
  };
  Mode9 params;
  params.setToken(kToken.c_str());
  try {
    CreateKivSession(WsUrl("/cloud/t=mode9"), &params);
    ADD_FAILURE() << "mode 9 accepted";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_STREQ(e.what(), "not support mode");
    EXPECT_EQ(e.code(), kKivErrUnsupportedMode);
  }
}

TEST(SessionRules, WakeWordStopWaitsForTheVerdictOrItsLimit) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    LogCapture logs;
    RecordingCallbacks callbacks;
    Kiv kiv(WsUrl(answered ? "/cloud/t=wwv-yes" : "/cloud/nowwv"), CreateKivRequestParam(kKivModeAssistantV3),
            callbacks.table());
    kiv.setToken(kToken.c_str());
    KivSessionWaits waits = BoundedWaits();
    waits.wakeWordVerification = std::chrono::milliseconds(answered ? 10000 : 100);
    Bound(kiv, waits);
    ASSERT_TRUE(kiv.startKiv());
    EXPECT_GT(kiv.stopWakeWordVerification(), 0);
    EXPECT_TRUE(logs.Contains(answered ? "stopWakeWordVerification wait return 0"
                                       : "stopWakeWordVerification wait return 110"));
    ASSERT_TRUE(kiv.stop());
  }
}

void ThrowingCallback(KivEvent*, void*) { throw std::runtime_error("callback broke"); }

TEST(SessionRules, ThrowingCallbackBecomesAFailureEvent) {
  RecordingCallbacks callbacks;
  callbacks.table()->setOnRecognitionStarted(&ThrowingCallback, nullptr);
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
  SetCommon(request.get(), WsUrl("/cloud/t=throwing"));
  ASSERT_EQ(request->start(), 0);
  ASSERT_EQ(request->stop(), 0);
  auto events = callbacks.log().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, kKivEventTaskFailed);
  EXPECT_EQ(events[0].text, "event handling failed: callback broke");
  EXPECT_EQ(events[1].type, kKivEventRecognitionCompleted);
}

// A receive thread held in a delivery: inside the application's callback,
// after the session took the owner of the event and before it called it, or
// right after the delivery took the callback table. The release shuts the
// connection down after the backstop, waits for the thread only until its
// join time-out and leaves it, and the request is destroyed; let go, the
// thread ends without touching the freed session or request (a delivery
// held before its call then goes on into the callback table when the
// application's table outlives the request, and delivers nothing when the
// table went with the request; one that holds the table delivers into it,
// also when its owner let go of it meanwhile, and the table goes after it).
struct HeldDelivery {
  std::atomic<bool> armed{false};
  orv::test::Latch entered, release, returned;
};

// A fresh one, never freed: it outlives any thread it holds.
HeldDelivery& NewHeldDelivery() {
  static auto* const all = new std::deque<HeldDelivery>();
  return all->emplace_back();
}

std::atomic<HeldDelivery*> g_held_delivery{nullptr};

void Hold(HeldDelivery& held) {
  held.entered.Set();
  held.release.Wait(std::chrono::seconds(10));
  held.returned.Set();
}

void HoldingCallback(KivEvent*, void* user) { Hold(*static_cast<HeldDelivery*>(user)); }

void RecordInto(KivEvent* event, void* log) { static_cast<EventLog*>(log)->Add(*event); }

void HoldingDelivery(const KivEvent&) {
  HeldDelivery* held = g_held_delivery.load();
  if (held != nullptr && held->armed.exchange(false)) Hold(*held);
}

TEST(SessionRules, AReceiveThreadHeldInADeliveryIsLeftAfterTheJoinTimeOut) {
  enum class At { kCallback, kBeforeTheOwner, kAfterTheTable };
  struct Row {
    const char* name;
    At at;
    std::vector<int> recorded;  // what the table records of the held start
    bool tableGoes;  // the table is let go of right after the request
  };
  const Row rows[] = {{"in the callback", At::kCallback, {}, false},
                      {"before the owner is called", At::kBeforeTheOwner, {kKivEventRecognitionStarted}, false},
                      {"before the owner is called, the table gone with the request", At::kBeforeTheOwner, {}, true},
                      {"after the table is taken, the table let go of meanwhile", At::kAfterTheTable,
                       {kKivEventRecognitionStarted}, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    HeldDelivery& held = NewHeldDelivery();
    auto callbacks = std::make_unique<RecordingCallbacks>();  // the application's
    struct LetGo {
      HeldDelivery& held;
      ~LetGo() {
        held.release.Set();
        held.returned.Wait();
        SetKivDeliveryHook(nullptr);
        SetKivTableHook(nullptr);
      }
    } letGo{held};
    // A table of the request's own, which records into the application's
    // log: let go of while its delivery is held.
    std::shared_ptr<KivSpeechCallback> own;
    if (row.at == At::kCallback) {
      callbacks->table()->setOnRecognitionStarted(&HoldingCallback, &held);
    } else {
      held.armed = true;
      g_held_delivery = &held;
      if (row.at == At::kBeforeTheOwner) {
        SetKivDeliveryHook(&HoldingDelivery);
      } else {
        own = std::make_shared<KivSpeechCallback>();
        own->setOnRecognitionStarted(&RecordInto, &callbacks->log());
        SetKivTableHook(&HoldingDelivery);
      }
    }
    const std::weak_ptr<KivSpeechCallback> table = own;
    const int threads = orv::test::CountThreads();
    {
      auto kiv = std::make_unique<Kiv>(WsUrl("/cloud/t=held"), CreateKivRequestParam(kKivModeRecognizer),
                                       own != nullptr ? own : callbacks->table());
      kiv->setToken(kToken.c_str());
      KivSessionWaits waits;
      waits.serverBackstop = std::chrono::milliseconds(100);
      waits.receiveJoin = std::chrono::milliseconds(50);
      kiv->setSessionWaits(waits);
      ASSERT_TRUE(kiv->startKiv());  // settled by the event now held
      ASSERT_TRUE(held.entered.Wait());
      const auto begin = std::chrono::steady_clock::now();
      kiv.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
      EXPECT_TRUE(logs.Contains("receive thread did not end in 50 ms, left to end on its own"));
    }
    if (row.tableGoes && own != nullptr) {
      own.reset();
      EXPECT_FALSE(table.expired()) << "the table went under the delivery";
    } else if (row.tableGoes) {
      callbacks.reset();
    }
    held.release.Set();
    EXPECT_TRUE(held.returned.Wait());
    EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));  // the left thread ends on its own
    if (row.at == At::kAfterTheTable) {
      EXPECT_TRUE(orv::test::WaitUntil([&] { return table.expired(); }));  // it went after the delivery
    }
    if (callbacks != nullptr) {
      EXPECT_EQ(callbacks->log().Types(), row.recorded);
    }
  }
}

// ---- the retry by host name ------------------------------------------------------

TEST(Retry, FailedDirectAddressWarnsThenConnectsByName) {
  // Nothing listens on 127.0.0.2; "localhost" resolves to the stand-in.
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
  request->setParam("Url", WsUrl("/cloud/t=retry", "localhost").c_str());
  request->setParam("Host", "127.0.0.2");
  request->setToken(kToken.c_str());
  Bound(request->kiv());
  ASSERT_EQ(request->start(), 0);
  ASSERT_EQ(request->stop(), 0);
  auto events = callbacks.log().Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, kKivEventOperationWarning);
  EXPECT_EQ(events[0].status, kKivErrDirectHostFailed);
  EXPECT_EQ(events[0].text, "httpdns[127.0.0.2] failed");
  // The warning comes on the caller's thread, the events on the receive thread.
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  EXPECT_EQ(events[1].type, kKivEventRecognitionStarted);
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
  EXPECT_EQ(events[2].type, kKivEventRecognitionCompleted);
}

TEST(Retry, FailedRetryReportsItsOwnFailureOnce) {
  // A port nobody listens on: the direct address and the retry both fail.
  const int closedPort = TheStandin().wsPort();
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
  request->setParam("Url", ("ws://127.0.0.2:" + std::to_string(closedPort) + "/cloud").c_str());
  request->setParam("Host", "127.0.0.2");
  Bound(request->kiv());
  ASSERT_EQ(request->start(), -1);
  auto events = callbacks.log().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, kKivEventOperationWarning);
  EXPECT_EQ(events[1].type, kKivEventTaskFailed);
  EXPECT_EQ(events[1].status, transport::kKivErrConnect);
  // With nothing to stop, stop and cancel succeed.
  EXPECT_EQ(request->stop(), 0);
  EXPECT_EQ(request->cancel(), 0);
}

// ---- cancel and stop from another thread while a read blocks ---------------------

TEST(OtherThread, CancelWhileReadBlocksDeliversOneReceiveFailure) {
  for (bool assistant : {false, true}) {
    SCOPED_TRACE(assistant ? "assistant" : "recognizer");
    RecordingCallbacks callbacks;
    KivClient client;
    const std::string path = std::string("/cloud/t=cancel-") + (assistant ? "va" : "asr");
    std::unique_ptr<KivRequest> request(assistant ? client.createVirtualAssistantRequest(callbacks.table())
                                                  : client.createRecognizerRequest(callbacks.table(), nullptr));
    SetCommon(request.get(), WsUrl(path));
    ASSERT_EQ(request->start(), 0);
    // The server now waits for audio: the receive thread blocks in a read.
    std::atomic<int> answer{1};
    std::thread other([&] { answer = request->cancel(); });
    other.join();
    EXPECT_EQ(answer.load(), 0);
    auto events = callbacks.log().Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, kKivEventTaskFailed);
    EXPECT_EQ(events[1].status, -1);
    const int conn = ConnOf(path);
    ASSERT_TRUE(WaitClosed(conn));
    if (assistant) {
      // The assistant says goodbye with a close 1000 before shutting down.
      Json::Value closed = TheStandin().WaitFor([&](const Json::Value& r) {
        return r["event"].asString() == "closed" && r["conn"].asInt() == conn;
      });
      EXPECT_EQ(closed["code"].asInt(), 1000);
    }
  }
}

TEST(OtherThread, StopFromAnotherThreadEndsWithTheFinalEvent) {
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createTranscriberRequest(callbacks.table(), nullptr));
  SetCommon(request.get(), WsUrl("/cloud/t=stop-other"));
  ASSERT_EQ(request->start(), 0);
  std::atomic<int> answer{1};
  std::thread other([&] { answer = request->stop(); });
  other.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(callbacks.log().Types(),
            (std::vector<int>{kKivEventTranscriptionStarted, kKivEventTranscriptionCompleted}));
}

// ---- over TLS, with the secrets kept out of the logs -----------------------------

TEST(Tls, ConversationOverTlsLogsNoSecret) {
  LogCapture logs;
  RecordingCallbacks callbacks;
  KivClient client;
  {
    std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
    const std::string url = "wss://localhost:" + std::to_string(TheStandin().wssPort("good")) + "/cloud/t=tls";
    SetCommon(request.get(), url);
    ASSERT_EQ(request->start(), 0);
    ASSERT_EQ(request->sendAudio(kAudio.data(), kAudio.size()), 640);
    ASSERT_EQ(request->stop(), 0);
  }
  EXPECT_EQ(callbacks.log().Types(), (std::vector<int>{kKivEventRecognitionStarted,
                                                       kKivEventRecognitionResultChanged,
                                                       kKivEventRecognitionCompleted}));
  EXPECT_TRUE(logs.Contains("\"appkey\":\"<hidden>\""));
  EXPECT_TRUE(logs.NeverMentions(kToken));
  EXPECT_TRUE(logs.NeverMentions(kAppKey));
}

TEST(Tls, WrongTokenFailsStartWithUpgradeStatus) {
  LogCapture logs;
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
  SetCommon(request.get(), WsUrl("/cloud/t=badtoken"));
  const std::string wrong = "wrong-token-4411";
  request->setToken(wrong.c_str());
  ASSERT_EQ(request->start(), -1);
  auto events = callbacks.log().Events();
  // The direct address failed, then the retry by name.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, kKivEventTaskFailed);
  EXPECT_EQ(events[1].status, transport::kKivErrBadStatus);
  EXPECT_EQ(events[1].text.find(wrong), std::string::npos);
  EXPECT_TRUE(logs.NeverMentions(wrong));
}

}  // namespace
