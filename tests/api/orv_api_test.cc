// The C-level API over the real API layer, facade and dialog engine, with a
// scripted speech engine: one process story (the SDK's singletons live once).
#include "api/orv_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/orv_abs_layer.h"
#include "api/orv_dialog_ops.h"
#include "api/orv_init_params.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "dialog/dialog_events.h"
#include "scripted_asr_engine.h"
#include "sdk/orv.h"
#include "support/log_capture.h"
#include "support/audio_setup.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "cloud/kiv_client.h"
#include "engine_fixture.h"

// The prototype needs C linkage: as a plain C++ declaration its name would be mangled and would
// not link to a definition compiled as C.
extern "C" int orv_c_header_check(void);

namespace {

using orv::test::kAudioMember;
using orv::test::LogCapture;
using orv::test::ScriptedAsrEngine;
using orv::test::TempDir;

// ---------------------------------------------------------------------------
// ParseInitParams

TEST(ParseInitParamsTest, WalksTheKeysInOrderAndHidesCredentials) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> keys;   // in the map afterwards
    std::vector<std::string> lines;  // logged
  };
  const Case cases[] = {
      {"{}", false, {}, {"cannot find workspace in params"}},
      {R"({"workspace":"/w","device_id":""})", false, {"workspace"}, {"device_id is empty"}},
      {R"({"workspace":"/w","url":5,"device_id":"d","env":"2"})", true, {"device_id", "env", "workspace"},
       {"url should be a string", "add KEY[workspace] as VALUE[/w]", "cannot find app_key in params"}},
      // A required key ends the walk: "env" after "device_id" is not read.
      {R"({"workspace":"/w","device_id":7,"env":"2"})", false, {"workspace"}, {"device_id should be a string"}},
      {R"({"workspace":"/w","token":"tok-SECRET","ak_secret":"ak-SECRET","device_id":"d","save_wav":true})", true,
       {"ak_secret", "device_id", "token", "workspace"}, {"add KEY[token]", "add KEY[ak_secret]", "save_wav should be a string"}},
      {R"({"workspace":"/w","device_id":"d","upgrade_file":""})", true, {"device_id", "workspace"}, {"upgrade_file is empty"}},
      {R"(["workspace"])", false, {}, {"parse params failed:"}},
      {R"(/* c */ {"workspace":"/w","device_id":"d","token":"tok-SECRET"})", false, {}, {"parse params failed:"}},
  };
  // Each row gets a fresh capture and a fresh map, so neither keys nor log lines carry over from
  // the row before. The secret check runs on every row, also on those whose text does not parse,
  // so the parse error line may not quote its input.
  for (const Case& c : cases) {
    LogCapture log;
    std::map<std::string, std::string> params;
    EXPECT_EQ(orvsdk::ParseInitParams(c.text, &params), c.ok) << c.text;
    // A std::map iterates in key order, so a row must list its expected keys alphabetically,
    // whatever their order in the text: "device_id", "env", "workspace" for a text that begins
    // with "workspace".
    std::vector<std::string> keys;
    for (const auto& entry : params) keys.push_back(entry.first);
    EXPECT_EQ(keys, c.keys) << c.text;
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << c.text << ": " << line;
    EXPECT_TRUE(log.NeverMentions("SECRET")) << c.text;
  }
  LogCapture log;
  // Both pointers are null here, so the call has to return before it touches the map.
  EXPECT_FALSE(orvsdk::ParseInitParams(nullptr, nullptr));
  EXPECT_TRUE(log.Contains("params is null"));
}

// ---------------------------------------------------------------------------
// The C-level API

TEST(OrvApiHeaderTest, CompilesAsCAndNamesEveryFunction) { EXPECT_EQ(orv_c_header_check(), 17); }

// One public callback, with its texts copied into strings. The "<null>" marker keeps a null
// pointer apart from an empty text, a difference the event mapping tests rely on.
struct Recorded {
  int32_t event;
  std::string kws;  // "<null>" for a null text
  std::string asr;
  bool finish;
  int32_t code;
};

// Collects the public events. The callbacks get the object back through the user pointer that
// Init() passes, and may run on an SDK thread while the test thread reads, so the list is touched
// under the mutex alone.
class Events {
 public:
  static void OnEvent(void* user, int32_t event, int64_t, const char* kws, const char* asr, bool finish,
                      int32_t code) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({event, kws != nullptr ? kws : "<null>", asr != nullptr ? asr : "<null>", finish, code});
  }
  // Leaves the buffer untouched and returns 0; the tests here look at events and engine calls, not
  // at audio.
  static int32_t OnNeedAudio(void*, char*, int32_t) { return 0; }
  static void OnAudioState(void*, int32_t) {}
  // Hands over what has arrived since the last call and leaves the list empty. Tests also call it
  // just to drop earlier events, so that later indexes and counts start from zero.
  std::vector<Recorded> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Recorded> out;
    out.swap(events_);
    return out;
  }
  // Lets a wait loop poll for arrivals without consuming them, as Take() would.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Recorded> events_;
};

// Records the completion of one asynchronous call. The SDK is given a raw pointer to it, so the
// object must outlive the call. The code is atomic because some tests read it without waiting for
// the latch.
struct Completion {
  static void Callback(void* user, int32_t code, const char*) {
    auto* self = static_cast<Completion*>(user);
    self->code = code;
    self->thread = std::this_thread::get_id();
    // Runs inside the callback, so the inner call is made on whichever thread delivers the
    // completion.
    if (self->inner) self->inner_code = self->inner();
    // Set last: a test that has waited for the latch may then read the thread and the inner code,
    // which have no lock of their own.
    self->done.Set();
  }
  // The struct carries this object's address as the user pointer, which Callback casts back.
  OrvAsyncCallback Record() { return OrvAsyncCallback{&Completion::Callback, this}; }
  std::atomic<int32_t> code{-1};
  std::thread::id thread;
  std::function<int32_t()> inner;
  int32_t inner_code = -1;
  orv::test::Latch done;
};

class OrvApiTest : public ::testing::Test {
 protected:
  // The SDK object is a singleton that keeps its parts from test to test, so setting them once for
  // the suite is enough. A test that replaces them has to put these back.
  static void SetUpTestSuite() { Orv::GetInstance()->SetEngineParts(ScriptedParts(1000)); }

  // The scripted engine's last event comes at once: a stop that is not
  // woken by it fails in `stop_wait_ms`.
  static OrvEngineParts ScriptedParts(int32_t stop_wait_ms) {
    OrvEngineParts parts;
    // The factory captures nothing and works through static members, since it outlives the fixture
    // object of a single test. The answer to the initialise is set before the engine is handed
    // over, as the SDK calls it from then on.
    parts.make_speech_engine = [](orv::AsrEngineOwner* owner, orv::DialogEventCallbackIf* events) {
      auto engine = std::make_unique<ScriptedAsrEngine>(owner, events);
      engine->initialize_result = next_init_result_.load();
      // A borrowed pointer, taken before ownership moves into the returned unique_ptr. It is
      // replaced whenever an engine is made and may be used only while that engine lives.
      asr_ = engine.get();
      return std::unique_ptr<orv::AsrEngineIf>(std::move(engine));
    };
    // The local engine is replaced by two functions that do nothing, with 0 reported for its
    // start, so the tests need none of its files.
    parts.init_local_engine = [] { return 0; };
    parts.uninit_local_engine = [] {};
    parts.stop_wait_ms = stop_wait_ms;
    return parts;
  }

  void SetUp() override {
    // Both configurations share the audio part and differ in the path of the service URL. No
    // "orv_3.json" is written, which the test of "env" counts on.
    const std::string audio = std::string(R"("audio_config":{"a16k":)") + kAudioMember + R"(,"b8k":)" + kAudioMember + "}";
    orv::test::WriteFile(dir.File("orv.json"),
                         "{" + audio + R"(,"kiv_config":{"url":"wss://127.0.0.1:1/v1","key":"k","token":"t"}})");
    orv::test::WriteFile(dir.File("orv_02.json"), "{" + audio + R"(,"kiv_config":{"url":"wss://127.0.0.1:1/v2","key":"k","token":"t"}})");
  }
  // Ends a session that a failed assertion left open, so that the next test starts uninitialised.
  // The answer is ignored: after a test that released for itself it is 240011.
  void TearDown() override { orv_release(nullptr); }

  // The extra text is pasted in before the closing brace, so it must begin with a comma, as in
  // ,"env":"02". The token is a marker that log checks search for.
  std::string InitText(const std::string& extra = "") {
    return R"({"workspace":")" + dir.path() + R"(","device_id":"dev-1","token":"tok-SECRET")" + extra + "}";
  }
  // Initialises synchronously, as no completion is passed, with this fixture's event recorder as
  // the user pointer. The callbacks the tests do not need stay null.
  int32_t Init(const std::string& extra = "", int32_t log_level = 2) {
    OrvDialogCallbacks callbacks{&Events::OnEvent, nullptr, &Events::OnNeedAudio, &Events::OnAudioState, nullptr,
                                 nullptr, &events};
    return orv_initialize(InitText(extra).c_str(), &callbacks, nullptr, log_level, false);
  }

  TempDir dir;
  Events events;
  static ScriptedAsrEngine* asr_;
  static std::atomic<int32_t> next_init_result_;  // the next speech engine's initialise answer
};

// Static, because the factory that sets it belongs to the suite while a new fixture object is made
// for each test.
ScriptedAsrEngine* OrvApiTest::asr_ = nullptr;
std::atomic<int32_t> OrvApiTest::next_init_result_{0};

TEST_F(OrvApiTest, CallsBeforeInitialisationAndNullTexts) {
  // Start, cancel and release, called with no session open, all answer 240011, the code later
  // tests also expect after a release.
  EXPECT_EQ(orv_dialog_start(1, nullptr, nullptr), 240011);
  EXPECT_EQ(orv_dialog_cancel(false, nullptr), 240011);
  EXPECT_EQ(orv_release(nullptr), 240011);
  // No session is open here either, yet the answer is 240005 and not 240011: null texts are
  // checked before the state is.
  EXPECT_EQ(orv_set_param(nullptr, "v", nullptr), 240005);
  EXPECT_EQ(orv_set_param("k", nullptr, nullptr), 240005);
  EXPECT_EQ(orv_set_params(nullptr, nullptr), 240005);
  Completion null_text;
  OrvAsyncCallback async = null_text.Record();
  // A refused asynchronous call reports its code twice, as the return value and through the
  // completion, which has already run when the call returns. That is why the code is read without
  // a wait.
  EXPECT_EQ(orv_text_dialog_start(nullptr, nullptr, true, nullptr, &async), 240005);
  EXPECT_EQ(null_text.code.load(), 240005);
  // The version of the keyword engine needs a live engine and is null without one; a null name
  // asks for the SDK's own version, which is there at any time.
  EXPECT_EQ(orv_get_version("kws_engine"), nullptr);
  EXPECT_EQ(std::string(orv_get_version(nullptr)), TextUtils::GetVersion());

  // An asynchronous initialisation with bad parameters answers 240003 both ways.
  Completion parse;
  async = parse.Record();
  EXPECT_EQ(orv_initialize("{}", nullptr, &async, 2, false), 240003);
  EXPECT_EQ(parse.code.load(), 240003);
  // A callback struct without a function: the call must still answer and must not jump through the
  // null pointer.
  OrvAsyncCallback no_completion{nullptr, nullptr};
  EXPECT_EQ(orv_initialize("[]", nullptr, &no_completion, 2, false), 240003);
}

TEST_F(OrvApiTest, InitialisationSelectsTheConfigurationFileByEnv) {
  struct Case {
    const char* env;
    int32_t code;
  };
  // "0" and "abc" fall back to the plain file, while "02" is used as written and gives
  // "orv_02.json". "3" also forms a name, "orv_3.json", but that file does not exist, hence
  // 240021.
  const Case cases[] = {{"", 0}, {"0", 0}, {"abc", 0}, {"02", 0}, {"3", 240021}};
  for (const Case& c : cases) {
    LogCapture log;
    const std::string extra = std::string(c.env).empty() ? "" : std::string(R"(,"env":")") + c.env + "\"";
    EXPECT_EQ(Init(extra), c.code) << c.env;
    const std::string expected = std::string(c.env) == "02" ? "/orv_02.json" : std::string(c.env) == "3" ? "/orv_3.json" : "/orv.json";
    EXPECT_TRUE(log.Contains(c.code == 0 ? "USE JSON PATH " + dir.path() + expected
                                         : dir.path() + expected + " cannot read or not exits!"))
        << c.env;
    EXPECT_TRUE(log.NeverMentions("tok-SECRET"));
    if (c.code == 0) {
      // A second initialise on a live session is refused with 240012 and leaves the session in
      // place, as the release after it still answers 0.
      EXPECT_EQ(Init(), 240012);
      EXPECT_EQ(orv_release(nullptr), 0);
    }
  }
}

// The first dialogs of this process: {"is_new_dialog":false} before any
// dialog still gets a uuid of its own; after one it continues that dialog;
// true, absent, another type or parameters that are not JSON give a new one.
TEST_F(OrvApiTest, IsNewDialogKeepsOrRenewsTheDialogUuid) {
  orvsdk::OrvAbsLayer* layer = orvsdk::OrvAbsLayer::GetInstance();
  // The last uuid is held by a singleton and survives a release, so this precondition holds only
  // if no earlier test in the process has started a dialog. Put tests that start one below this
  // test.
  ASSERT_EQ(layer->GetLastDialogUuid(), "") << "a dialog ran before this test";
  ASSERT_EQ(Init(), 0);
  struct Step {
    const char* params;  // null: none given
    bool same_dialog;
  };
  const Step steps[] = {{R"({"is_new_dialog":false})", false}, {R"({"is_new_dialog":false})", true},
                        {R"({"is_new_dialog":true})", false},  {R"({"is_new_dialog":false})", true},
                        {nullptr, false},                      {"{}", false},
                        {R"({"is_new_dialog":"false"})", false}, {"not json", false}};
  // Starts out empty, so the first step's "differs from the previous" compares with no dialog at
  // all; the length check is what shows that a real uuid was made.
  std::string previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.params != nullptr ? step.params : "no parameters");
    ASSERT_EQ(orv_dialog_start(1, step.params, nullptr), 0);
    const std::string uuid = layer->GetLastDialogUuid();
    EXPECT_EQ(uuid.size(), 32u) << uuid;
    if (step.same_dialog) {
      EXPECT_EQ(uuid, previous);
    } else {
      EXPECT_NE(uuid, previous);
    }
    previous = uuid;
    // A forced cancel, so that the next step starts with no dialog running. The uuid has to
    // survive it for the steps that continue a dialog.
    EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
  }
}

// 0 to 4 start the dialog and are stored; anything else, also an integer
// beyond 32 bits, answers 240002 and starts nothing.
TEST_F(OrvApiTest, ServiceTypeIsCheckedOverTheWholeIntegerRange) {
  ASSERT_EQ(Init(), 0);
  // Belongs to the dialog engine of this session, so it must not be used after a release.
  OrvConfig* product = Orv::GetInstance()->GetDialogEngine()->GetConfig();
  ASSERT_NE(product, nullptr);
  struct Row {
    const char* value;
    int32_t code;
  };
  // The large values are chosen for what narrowing to 32 bits would make of them: 4294967296 and
  // -4294967296 both become 0, an allowed type, so a check made after the narrowing would start a
  // dialog. 18446744073709551615 would become -1.
  const Row rows[] = {{"-1", 240002},         {"0", 0},
                      {"4", 0},               {"5", 240002},
                      {"2147483648", 240002}, {"4294967296", 240002},
                      {"-4294967296", 240002}, {"18446744073709551615", 240002}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    asr_->ClearCalls();
    // 2 is not among the accepted rows, which are 0 and 4, so the checks below can tell a stored
    // value from one left alone.
    product->SetServiceType(2);
    LogCapture log;
    EXPECT_EQ(orv_dialog_start(1, (std::string(R"({"service_type":)") + row.value + "}").c_str(), nullptr), row.code);
    if (row.code == 0) {
      EXPECT_EQ(asr_->Count("Start"), 1);
      // std::stoi throws for values beyond int, so it is called only for accepted rows.
      EXPECT_EQ(product->GetServiceType(), std::stoi(row.value));
      EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
    } else {
      EXPECT_EQ(asr_->Count("Start"), 0);
      EXPECT_EQ(product->GetServiceType(), 2);
      EXPECT_TRUE(log.Contains(std::string("illegal service type ") + row.value));
    }
  }
}

TEST_F(OrvApiTest, DialogOperationsReachTheEngine) {
  ASSERT_EQ(Init(), 0);
  ASSERT_NE(asr_, nullptr);
  asr_->ClearCalls();
  EXPECT_EQ(orv_dialog_start(1, R"({"service_type":7})", nullptr), 240002);
  EXPECT_EQ(orv_dialog_start(1, R"({"service_type":-1})", nullptr), 240002);
  EXPECT_EQ(asr_->Count("Start"), 0);
  // Parameters that do not parse are no reason to refuse a start, unlike a service type out of
  // range.
  EXPECT_EQ(orv_dialog_start(1, "not json", nullptr), 0);
  EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
  EXPECT_EQ(asr_->Count("Cancel"), 1);

  // Cancel without force is a stop.
  ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
  // Drops the start just made and the forced cancel before it, so that the counts below speak of
  // the stop alone.
  asr_->ClearCalls();
  // The stop blocks the calling thread until the speech engine's closing event, so a second thread
  // has to send it, and only once the engine has seen the stop.
  std::thread end([&] {
    orv::test::WaitUntil([&] { return asr_->Count("Stop") == 1; });
    asr_->events()->SendAsrEventVadTimeout();
  });
  EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0);
  end.join();
  EXPECT_EQ(asr_->Count("Stop"), 1);
  EXPECT_EQ(asr_->Count("Cancel"), 0);

  // An unsupported rate and a rate given as a string are both refused before the recorder is
  // touched.
  EXPECT_EQ(orv_set_params(R"({"kiv_config":{"sample_rate":44100}})", nullptr), 240002);
  EXPECT_EQ(orv_set_params(R"({"kiv_config":{"sample_rate":"16000"}})", nullptr), 240002);
  EXPECT_EQ(asr_->Count("SelectRecorder"), 0);
  EXPECT_EQ(orv_set_param("ParamSrModel", "model-x", nullptr), 0);
  // Opened just before the call, so the check covers the lines of a token set at run time; the
  // result of the call does not matter here.
  LogCapture log;
  orv_set_param("token", "run-SECRET", nullptr);
  EXPECT_TRUE(log.NeverMentions("run-SECRET"));

  // Asynchronous: the completion runs on the handler thread; a synchronous
  // call made there is refused.
  Completion async_start;
  async_start.inner = [] { return orv_dialog_resume(); };
  OrvAsyncCallback record = async_start.Record();
  EXPECT_EQ(orv_dialog_start(1, nullptr, &record), 0);
  // The latch is set after the inner call returns, so this also shows that the refused call came
  // back and did not block the handler thread.
  ASSERT_TRUE(async_start.done.Wait());
  EXPECT_EQ(async_start.code.load(), 0);
  EXPECT_NE(async_start.thread, std::this_thread::get_id());
  EXPECT_EQ(async_start.inner_code, 240016);
  EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);

  EXPECT_EQ(orv_release(nullptr), 0);
  EXPECT_EQ(orv_release(nullptr), 240011);
}

// A text over 1 MiB is refused with the call's bad-parameter code before it
// is copied, with a line naming its size; one of exactly 1 MiB is taken.
TEST_F(OrvApiTest, TextsOverTheBoundAreRefusedWithTheCallsCode) {
  ASSERT_EQ(Init(), 0);
  // 1048576 bytes, the largest text a call takes.
  const size_t bound = size_t{1} << 20;
  // The opening {"a":" has 6 characters and the closing "} has 2, so with bound - 7 letters the
  // whole is bound + 1 bytes long and still valid JSON.
  const std::string over = R"({"a":")" + std::string(bound - 7, 'x') + R"("})";  // 1 MiB + 1
  ASSERT_EQ(over.size(), bound + 1);
  const char* text = over.c_str();
  struct Row {
    const char* what;
    int32_t code;
    std::function<int32_t()> call;
  };
  const Row rows[] = {
      {"dialog params", 240002, [&] { return orv_dialog_start(1, text, nullptr); }},
      {"text", 240002, [&] { return orv_text_dialog_start(text, nullptr, true, nullptr, nullptr); }},
      {"context", 240002, [&] { return orv_text_dialog_start("hello", text, true, nullptr, nullptr); }},
      {"dialog params", 240002, [&] { return orv_text_dialog_start("hello", nullptr, true, text, nullptr); }},
      {"param value", 240002, [&] { return orv_set_param("ParamUserData", text, nullptr); }},
      {"params", 240002, [&] { return orv_set_params(text, nullptr); }},
      {"init params", 240003, [&] { return orv_initialize(text, nullptr, nullptr, 2, false); }},
      {"init params", 140100, [&] { return orv_tts_initialize(text, nullptr, nullptr, 2, false); }},
      {"param value", 140100, [&] { return orv_tts_set_param("context", text, nullptr); }},
      {"text", 140100, [&] { return orv_tts_play("1", "task", text, nullptr); }},
      {"task id", 140100, [&] { return orv_tts_play("1", text, "hello", nullptr); }},
      {"task id", 140100, [&] { return orv_tts_cancel(text, nullptr); }},
  };
  for (const Row& row : rows) {
    // Several rows share a name, so the trace adds the row's index, computed from its address in
    // the array.
    SCOPED_TRACE(std::string(row.what) + ", row " + std::to_string(&row - rows));
    LogCapture log;
    // The size is checked before the state: the dialog side is already initialised, yet its
    // initialise row answers 240003 and not 240012, and the synthesis rows get their bad-parameter
    // code with no synthesis initialised.
    EXPECT_EQ(row.call(), row.code);
    EXPECT_TRUE(log.Contains(std::string(row.what) + " of 1048577 bytes is longer than the 1048576 a call takes"));
  }
  asr_->ClearCalls();
  Completion async;
  OrvAsyncCallback record = async.Record();
  // An oversized text in an asynchronous call is refused on the calling thread, with the code
  // given both ways, and the engine sees no start.
  EXPECT_EQ(orv_dialog_start(1, text, &record), 240002);
  EXPECT_EQ(async.code.load(), 240002);
  EXPECT_EQ(asr_->Count("Start"), 0);

  LogCapture log;
  // Cutting the last three characters, one letter and the closing pair, and adding the pair again
  // gives exactly 1048576 bytes of valid JSON.
  const std::string fits = over.substr(0, bound - 2) + "\"}";
  // The result is not checked, since only the bound matters: the "go set params" line shows that
  // the text got past it.
  orv_set_params(fits.c_str(), nullptr);
  EXPECT_TRUE(log.Contains("go set params"));
  EXPECT_FALSE(log.Contains("a call takes"));
}

// Internal events through the real "dialog_event_callback" to the public
// callback.
TEST_F(OrvApiTest, InternalEventsBecomePublicEventsWithTheirTexts) {
  for (bool text_mode : {false, true}) {
    SCOPED_TRACE(text_mode ? "text mode" : "original texts");
    ASSERT_EQ(Init(text_mode ? R"(,"want_orig_result":"false")" : R"(,"want_orig_result":"true")"), 0);
    ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
    // Drops whatever the start itself reported, so that the indexes below count from the first
    // event sent here.
    events.Take();
    // Fetched anew in each round, because each initialise makes a new speech engine.
    auto* ev = asr_->events();
    const std::string asr = R"({"header":{"status":20000000},"payload":{"result":"turn on"}})";
    ev->SendAsrEventVadStart();
    // The first flag decides the public event: true gives 8 here, and false gives 9 in the call
    // after the end of speech.
    ev->SendAsrEventRecognitionResult(asr, true, false);
    ev->SendAsrEventVadEnd();
    ev->SendAsrEventRecognitionResult(asr, false, false);
    // The events arrive on another thread, so the test waits for four. More may follow, which is
    // why the size is checked as a minimum.
    ASSERT_TRUE(orv::test::WaitUntil([&] { return events.Size() >= 4; }));
    std::vector<Recorded> got = events.Take();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].event, 0);
    EXPECT_FALSE(got[0].finish);
    EXPECT_EQ(got[0].asr, "<null>");
    EXPECT_EQ(got[1].event, 8);
    EXPECT_EQ(got[1].asr, text_mode ? "turn on" : asr);
    EXPECT_EQ(got[1].kws, "<null>");
    EXPECT_EQ(got[2].event, 2);
    EXPECT_EQ(got[3].event, 9);
    EXPECT_EQ(got[3].asr, text_mode ? "turn on" : asr);
    EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
    EXPECT_EQ(orv_release(nullptr), 0);
  }
}

// Every internal event, in both text modes, through the listener the API
// layer registered: public number or dropped, which text slot, finish and
// code. Right after an initialise the engine holds no texts.
TEST_F(OrvApiTest, AllInternalEventsMapToTheirPublicEvents) {
  enum Slot { N, K, A };  // no text, keyword text, recognition text
  enum Fin { L, T, F };   // the listener's finish, always true, always false
  struct Row {
    int32_t event;
    int32_t public_event;  // -1: dropped
    Slot slot;
    Fin finish;
  };
  std::vector<Row> rows;
  for (int32_t e = 0; e <= 5; ++e) rows.push_back({e, -1, N, L});
  const Row mapped[] = {
      {6, 0, N, F},    {7, 1, N, T},    {8, 2, N, F},    {9, 12, N, T},   {10, -1, N, L},  {11, -1, N, L},
      {12, 7, A, L},   {13, 4, K, L},   {14, 5, K, L},   {15, 6, K, L},   {16, -1, N, L},  {17, -1, N, L},
      {18, 8, A, L},   {19, 9, A, L},   {20, 10, A, T},  {21, 11, A, T},  {22, 17, A, T},  {23, 13, A, L},
      {24, 16, A, L},  {25, -1, N, L},  {26, -1, N, L},  {27, 14, N, L},  {28, -1, N, L},  {29, -1, N, L},
      {30, 21, N, T},  {31, 21, A, T},  {32, 20, A, L},  {33, 22, N, L},  {42, 23, N, L},  {43, 24, A, L},
      {44, 25, N, L},  {45, 26, N, L},  {46, -1, N, L},
  };
  rows.insert(rows.end(), std::begin(mapped), std::end(mapped));
  for (int32_t e = 34; e <= 41; ++e) rows.push_back({e, -1, N, L});
  // 6 rows for 0 to 5, 33 mapped rows and 8 for 34 to 41 make 47, one for each internal event from
  // 0 to 46. A new event needs a row here and a new total.
  ASSERT_EQ(rows.size(), 47u);

  for (bool text_mode : {false, true}) {
    SCOPED_TRACE(text_mode ? "text mode" : "original texts");
    ASSERT_EQ(Init(text_mode ? R"(,"want_orig_result":"false")" : ""), 0);
    for (const Row& row : rows) {
      for (bool finish : {false, true}) {
        events.Take();
        // The listener is called directly on the test thread, so the public event is recorded
        // before it returns and no wait is needed.
        orvsdk::dialogListenerOnEvent(0, "uuid-x", row.event, finish);
        std::vector<Recorded> got = events.Take();
        if (row.public_event < 0) {
          EXPECT_TRUE(got.empty()) << "event " << row.event;
          continue;
        }
        ASSERT_EQ(got.size(), 1u) << "event " << row.event;
        EXPECT_EQ(got[0].event, row.public_event) << "event " << row.event;
        // A row marked L passes the given finish on, while the others ignore it: event 8 reports
        // false even when the listener is given true, and event 7 reports true even when given
        // false.
        const bool want_finish = row.finish == L ? finish : row.finish == T;
        EXPECT_EQ(got[0].finish, want_finish) << "event " << row.event;
        // With no texts held, a used slot carries an empty text and an unused one a null pointer.
        EXPECT_EQ(got[0].kws, row.slot == K ? "" : "<null>") << "event " << row.event;
        // Event 32 carries the dialog's uuid in the recognition slot in place of a recognition
        // text.
        const std::string asr = row.event == 32 ? "uuid-x" : "";
        EXPECT_EQ(got[0].asr, row.slot == A ? asr : "<null>") << "event " << row.event;
        EXPECT_EQ(got[0].code, 0) << "event " << row.event;
      }
    }
    EXPECT_EQ(orv_release(nullptr), 0);
  }
}

// Recognition texts as the engine holds them (original mode) or reduced to
// "payload"."result" (text mode), through the real event thread.
TEST_F(OrvApiTest, RecognitionTextExtraction) {
  struct Case {
    const char* held;
    const char* text;  // in text mode
  };
  // A number is turned into its text, while an object, a missing "result" or text that is not JSON
  // gives an empty text, and the event is still sent. Escapes become UTF-8 bytes; the expected
  // literal is split after \x9F because the "e" that follows would be read as one more hex digit.
  const Case cases[] = {
      {R"({"payload":{"result":"turn on"}})", "turn on"},
      {R"({"payload":{"result":42}})", "42"},
      {R"({"payload":{"result":{"a":1}}})", ""},
      {R"({"header":{}})", ""},
      {"not json", ""},
      {R"({"payload":{"result":"gr\u00fc\u00dfe caf\u00e9"}})", "gr\xC3\xBC\xC3\x9F" "e caf\xC3\xA9"},
  };
  for (bool text_mode : {false, true}) {
    SCOPED_TRACE(text_mode ? "text mode" : "original texts");
    ASSERT_EQ(Init(text_mode ? R"(,"want_orig_result":"false")" : R"(,"want_orig_result":"true")"), 0);
    ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
    // The start-of-speech event is sent and taken out first, so that each case below yields
    // exactly one event.
    asr_->events()->SendAsrEventVadStart();
    ASSERT_TRUE(orv::test::WaitUntil([&] { return events.Size() >= 1; }));
    events.Take();
    for (const Case& c : cases) {
      asr_->events()->SendAsrEventRecognitionResult(c.held, true, false);
      ASSERT_TRUE(orv::test::WaitUntil([&] { return events.Size() >= 1; })) << c.held;
      std::vector<Recorded> got = events.Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].event, 8);
      EXPECT_EQ(got[0].asr, text_mode ? c.text : c.held) << c.held;
    }
    EXPECT_EQ(orv_dialog_cancel(true, nullptr), 0);
    EXPECT_EQ(orv_release(nullptr), 0);
  }
}

// Public event 6 restarts the last start without waiting on the event
// thread; a stop made meanwhile ends normally.
TEST_F(OrvApiTest, RejectedWakeWordRestartsTheLastStart) {
  ASSERT_EQ(Init(), 0);
  LogCapture log;
  asr_->ClearCalls();
  ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
  ASSERT_EQ(asr_->Count("Start"), 1);
  ASSERT_EQ(orv_dialog_cancel(true, nullptr), 0);  // the rejected turn is over
  events.Take();
  // Internal event 15 is the one that becomes public event 6. It is delivered on this thread, so
  // it can be taken at once.
  orvsdk::dialogListenerOnEvent(0, "u", 15, true);
  std::vector<Recorded> got = events.Take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].event, 6);
  EXPECT_EQ(got[0].kws, "");
  // The restart runs apart from the listener call that caused it, so the second start has to be
  // waited for.
  ASSERT_TRUE(orv::test::WaitUntil([&] { return asr_->Count("Start") == 2; }));

  // Ends the stop below from another thread, as the call blocks until the speech engine's closing
  // event arrives.
  std::thread end([&] {
    orv::test::WaitUntil([&] { return asr_->Count("Stop") >= 1; });
    asr_->events()->SendAsrEventVadTimeout();
  });
  EXPECT_EQ(orv_dialog_cancel(false, nullptr), 0);
  end.join();
  EXPECT_FALSE(log.Contains("stop timeout!"));
  EXPECT_EQ(orv_release(nullptr), 0);
}

// A cancel from another thread answers at once whatever holds the API
// layer's thread: a voice dialog's start that waits (for the service, here
// for the scripted engine), a second start queued behind it, which answers
// 240013 without starting, and a stop waiting for the dialog's end, which
// answers 240013.
TEST_F(OrvApiTest, ACancelOvertakesWhatHoldsTheApiThread) {
  constexpr auto kPrompt = std::chrono::milliseconds(1000);
  // Set before the initialise that builds the engine. With 8 seconds for a stop, one that merely
  // ran into its timeout could not pass the one-second limit below.
  Orv::GetInstance()->SetEngineParts(ScriptedParts(8000));
  // Puts the suite's parts back on every way out, also when an assertion returns early; the
  // singleton would otherwise keep the long wait for later tests.
  struct Restore {
    ~Restore() { Orv::GetInstance()->SetEngineParts(ScriptedParts(1000)); }
  } restore;
  ASSERT_EQ(Init(), 0);
  LogCapture log;
  asr_->ClearCalls();
  orv::test::Latch cancelled;
  // Holds the first start until the cancel arrives. The 10-second cap lets the test end even if
  // the cancel never gets through.
  asr_->on_start = [&] { cancelled.Wait(std::chrono::seconds(10)); };
  // The result is changed before the latch is set, so the start that wakes up already returns
  // 240013.
  asr_->on_cancel = [&] {
    asr_->start_result = 240013;
    cancelled.Set();
  };
  auto timed = [](const std::function<int32_t()>& call, int32_t* code) {
    const auto begin = std::chrono::steady_clock::now();
    *code = call();
    return std::chrono::steady_clock::now() - begin;
  };
  int32_t first = -1;
  int32_t second = -1;
  std::thread first_start([&] { first = orv_dialog_start(0, nullptr, nullptr); });
  ASSERT_TRUE(orv::test::WaitUntil([&] { return asr_->Count("Start") == 1; }));
  std::thread second_start([&] { second = orv_dialog_start(0, nullptr, nullptr); });
  // Two such messages mean that both starts have been sent; a cancel made earlier could miss the
  // second one.
  EXPECT_TRUE(log.WaitForCount("send message 4", 2));
  int32_t code = -1;
  EXPECT_LT(timed([] { return orv_dialog_cancel(true, nullptr); }, &code), kPrompt);
  EXPECT_EQ(code, 0);
  first_start.join();
  second_start.join();
  EXPECT_EQ(first, 240013);
  EXPECT_EQ(second, 240013);
  EXPECT_TRUE(log.Contains("start overtaken by a cancel"));
  // One start in all: the second was turned away before it reached the speech engine.
  EXPECT_EQ(asr_->Count("Start"), 1);

  // The hooks refer to locals of the first half and the start result still says cancelled, so all
  // three are reset before the next dialog.
  asr_->on_start = nullptr;
  asr_->on_cancel = nullptr;
  asr_->start_result = 0;
  ASSERT_EQ(orv_dialog_start(1, nullptr, nullptr), 0);
  int32_t stopped = -1;
  std::thread stop([&] { stopped = orv_dialog_cancel(false, nullptr); });
  // The release has to meet a stop that is already waiting. No closing event is sent here, so the
  // release is what ends the wait.
  ASSERT_TRUE(log.WaitFor("StopDialog start waiting"));
  EXPECT_LT(timed([] { return orv_release(nullptr); }, &code), kPrompt);
  EXPECT_EQ(code, 0);
  stop.join();
  EXPECT_EQ(stopped, 240013);
  EXPECT_TRUE(log.Contains("stop wait ended by a cancel"));
}

// The facade's refusals and what they leave behind.
TEST_F(OrvApiTest, FacadeRefusalsLeaveNothingBehind) {
  LogCapture log;
  // An invalid configuration (service mode out of range): no debug folder.
  EXPECT_EQ(Init(R"(,"service_mode":"9")"), 240001);
  struct stat st;
  EXPECT_NE(stat(dir.File("debug").c_str(), &st), 0);
  // A debug folder that cannot be made.
  orv::test::WriteFile(dir.File("plain"), "x");
  // The parent of the wanted folder is a plain file, so creating the folder must fail.
  EXPECT_EQ(Init(R"(,"debug_path":")" + dir.File("plain/sub") + "\""), 240022);
  EXPECT_TRUE(log.Contains("create debug dir failed"));
  // A folder that exists is used.
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(orv_release(nullptr), 0);
  // Cleared so that the "dir existed" line must come from the second initialise, which finds the
  // folder already in place.
  log.Clear();
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(log.Contains("dir existed"));
  EXPECT_EQ(orv_release(nullptr), 0);

  // A dialog engine that fails to start leaves no event thread and no open
  // cloud log; the next initialise works.
  next_init_result_ = 240999;
  // The factory reads the failing result when it makes the engine. It is set back to 0 right
  // afterwards, or later tests would fail to initialise as well.
  EXPECT_NE(Init(), 0);
  next_init_result_ = 0;
  EXPECT_EQ(orv::test::WaitForThreadsNamed("dialog_event_callback", 0), 0);
  EXPECT_TRUE(KivClient::logOutputIsStdout());
  EXPECT_EQ(orv_dialog_start(1, nullptr, nullptr), 240011);
  ASSERT_EQ(Init(), 0);
  // Finding one thread during a live session shows that the name is right, so the counts of 0
  // around it mean something.
  EXPECT_EQ(orv::test::WaitForThreadsNamed("dialog_event_callback", 1), 1);
  EXPECT_EQ(orv_release(nullptr), 0);
  EXPECT_EQ(orv::test::WaitForThreadsNamed("dialog_event_callback", 0), 0);
}

// A thread a release's bounded join left running holds the dialog engine
// (its life, as the engine's threads take it) past the release: the product
// configuration the engine and its speech engine read stays with it.
TEST_F(OrvApiTest, TheConfigurationLivesAsLongAsTheEngineAfterARelease) {
  ASSERT_EQ(Init(R"(,"service_mode":"3")"), 0);
  orv::AsrEngineOwner* owner = asr_->owner();
  // Locking the weak pointer makes the test a co-owner of the engine, in the role of a thread
  // still running. Without it the owner pointer would dangle after the release.
  std::shared_ptr<const void> life = owner->Life().lock();
  ASSERT_NE(life, nullptr);
  ASSERT_NE(owner->GetConfig(), nullptr);
  // A copy made before the release, to compare with what the engine's configuration still says
  // after it.
  const std::string workspace = owner->GetConfig()->GetWorkspace();
  ASSERT_EQ(orv_release(nullptr), 0);
  ASSERT_NE(owner->GetConfig(), nullptr);
  EXPECT_EQ(owner->GetConfig()->GetServiceMode(), 3);
  EXPECT_EQ(owner->GetConfig()->GetWorkspace(), workspace);
  life.reset();  // the engine ends here, as its last thread would end it
}

// kiv_config.sample_rate picks recorder and format together: 8000 is
// recorder 1 with format 0; the recorder in use or an unknown one cancels
// nothing; a failing format goes back to the previous recorder.
TEST_F(OrvApiTest, SampleRateSelectsRecorderAndFormat) {
  ASSERT_EQ(Init(), 0);
  asr_->ClearCalls();
  EXPECT_EQ(orv_set_params(R"({"kiv_config":{"sample_rate":16000}})", nullptr), 0);  // recorder 0 is in use
  EXPECT_EQ(asr_->Count("Cancel"), 0);
  EXPECT_EQ(asr_->Count("SelectRecorder"), 0);
  // An unknown recorder is refused before the dialog is cancelled, so a wrong number does not
  // disturb a running one.
  EXPECT_EQ(Orv::GetInstance()->SelectRecorder(7), 240050);
  EXPECT_EQ(asr_->Count("Cancel"), 0);

  asr_->ClearCalls();
  EXPECT_EQ(orv_set_params(R"({"kiv_config":{"sample_rate":8000}})", nullptr), 0);
  std::vector<std::string> calls = asr_->Calls();
  auto select = std::find(calls.begin(), calls.end(), "SelectRecorder(1)");
  auto format = std::find(calls.begin(), calls.end(), "SetAudioFormat(0)");
  // Both iterators are checked against the end first, as comparing their positions means nothing
  // if a call was not made.
  ASSERT_NE(select, calls.end());
  ASSERT_NE(format, calls.end());
  EXPECT_LT(select, format);
  EXPECT_EQ(Orv::GetInstance()->GetCurrentRecorder(), 1);

  // The format now fails after the recorder has been chosen, so the switch back to recorder 0 must
  // be undone: the error is passed on and recorder 1 stays current.
  asr_->audio_format_result = 240999;
  EXPECT_EQ(orv_set_params(R"({"kiv_config":{"sample_rate":16000}})", nullptr), 240999);
  EXPECT_EQ(Orv::GetInstance()->GetCurrentRecorder(), 1);
  asr_->audio_format_result = 0;
  EXPECT_EQ(orv_release(nullptr), 0);
}

// The log level an initialise is given: 0 to 5 are kept (5 prints nothing),
// any other becomes 0 (verbose).
TEST_F(OrvApiTest, InitialiseKeepsLogLevelsZeroToFiveAndMakesOthersVerbose) {
  // The level belongs to the process and is changed by each initialise, so it is saved here and
  // put back at the end for the tests that follow.
  const int before = GetLogLevel();
  const std::pair<int32_t, int> cases[] = {{-1, kLogLevelVerbose}, {0, kLogLevelVerbose}, {5, kLogLevelNone},
                                           {6, kLogLevelVerbose}};
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE("log level " + std::to_string(given));
    ASSERT_EQ(Init("", given), 0);
    EXPECT_EQ(GetLogLevel(), kept);
    EXPECT_EQ(orv_release(nullptr), 0);
  }
  SetLogLevel(before);
}

// want_orig_result "false" turns text mode on; an initialise without the key
// keeps the mode of the one before.
TEST_F(OrvApiTest, TextModeIsKeptAcrossInitialisations) {
  ASSERT_EQ(Init(R"(,"want_orig_result":"false")"), 0);
  EXPECT_TRUE(orvsdk::OrvDialogOps::Instance().WantText());
  EXPECT_EQ(orv_release(nullptr), 0);
  ASSERT_EQ(Init(), 0);
  // The mode lives in a singleton that a release does not reset, so the missing key leaves it on.
  EXPECT_TRUE(orvsdk::OrvDialogOps::Instance().WantText());
  EXPECT_EQ(orv_release(nullptr), 0);
  // The explicit "true" checks the way back and also leaves text mode off for later tests.
  ASSERT_EQ(Init(R"(,"want_orig_result":"true")"), 0);
  EXPECT_FALSE(orvsdk::OrvDialogOps::Instance().WantText());
  EXPECT_EQ(orv_release(nullptr), 0);
}

// A parameter read while other threads initialise and release never reaches
// a released engine (run under AddressSanitizer).
TEST_F(OrvApiTest, GetParamDuringInitialiseReleaseCycles) {
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<orv::test::ScopedThread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const char* text = orv_get_version("kws_engine");
        // Null is a normal answer between a release and the next initialise, so it is skipped; any
        // other answer must be the complete text of a live engine.
        if (text != nullptr) {
          EXPECT_STREQ(text, "engine-1.0");
          answered++;
        }
      }
    }, [&] { done = true; });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Init(), 0);
    // Round i waits until more than i answers have come, so that the readers meet a live engine
    // before the release. The result is ignored: after 2 seconds a slow machine simply moves on,
    // and the check after the loop asks for one answer in all.
    orv::test::WaitUntil([&] { return answered.load() > i; }, std::chrono::seconds(2));
    ASSERT_EQ(orv_release(nullptr), 0);
  }
  for (orv::test::ScopedThread& reader : readers) reader.Join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(orv_get_version("kws_engine"), nullptr);
}

}  // namespace
