/*
 * Drives the rukcei::AsrCei facade the way a host program would and checks its result codes, the
 * parameters it reads back, its log text and its callbacks. The fixture creates an engine on two
 * temporary directories and leaves Initialize to the test bodies, since some of them examine the
 * state before it. A turn then runs Start, blocks through UpdateAudioData, and Stop or Cancel,
 * while RecordingCeiListener keeps the callbacks and LogCapture the log lines. The logger is set
 * through static calls, not per engine, so a change to it has to be undone before the next test.
 */
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "pemb/logger.h"
#include "pemb/utils.h"
#include "recording_listener.h"
#include "rukcei/asr_cei.h"
#include "rukcei/audio_format.h"
#include "support/log_capture.h"
#include "support/scoped_thread.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

using orv::test::LogCapture;
using orv::test::RecordingCeiListener;
using orv::test::TempDir;

// A workspace the engine accepts: sys dir with "mandarin/", a save dir.
class EngineTest : public ::testing::Test {
 protected:
  // Stops short of Initialize, so a test body begins in state 0 and can still write cei.json or
  // set parameters first. The mandarin directory is what language 0 looks for; a language whose
  // directory is missing answers 21.
  void SetUp() override {
    pemb::MakeDirs(sys_.path() + "/mandarin/x");
    cei_.Create();
    cei_.SetListener(&listener_);
  }
  // The codes are ignored because a test may already have left state 1, where Uninitialize answers
  // 26. The listener is checked after Destroy so that callbacks made during the shutdown count
  // too. The file switch belongs to the logger and would otherwise stay on after the debug output
  // test.
  void TearDown() override {
    cei_.Uninitialize();
    cei_.Destroy();
    EXPECT_EQ(listener_.Count("unexpected"), 0);
    pemb::Logger::SetFileSwitch(false);
  }
  // Language 0 without a packed file. The code is handed back rather than checked here because
  // some tests expect a failure or a repeated call.
  int32_t Init() { return cei_.Initialize(sys_.path().c_str(), save_.path().c_str(), nullptr, 0); }
  // The buffer starts zeroed, so a call that writes nothing yields an empty string instead of
  // stray bytes. EXPECT is used because the ASSERT macros return without a value and do not
  // compile in a function that returns a string.
  std::string Get(const char* name) {
    char buffer[2048] = {};
    EXPECT_EQ(cei_.GetParam(name, buffer, sizeof(buffer)), 0) << name;
    return buffer;
  }
  // Each sample carries its running index, so no two blocks of a short turn are alike: with 320
  // samples, block 2 holds 640 to 959. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  void Feed(int blocks, int block = 320) {
    std::vector<int16_t> samples(static_cast<size_t>(block));
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < block; ++i) samples[static_cast<size_t>(i)] = static_cast<int16_t>(b * block + i);
      ASSERT_EQ(cei_.UpdateAudioData(samples.data(), block), 0);
    }
  }

  // Members are destroyed in reverse order, so the engine goes first, then the listener it points
  // to, then the directories, and the log capture last. Moving cei_ above listener_ would let the
  // engine outlive its listener.
  LogCapture capture_;
  TempDir sys_;
  TempDir save_;
  RecordingCeiListener listener_;
  rukcei::AsrCei cei_;
};

// Until Create makes an instance the forwarded calls answer 4, and after Destroy they do so again.
// The keyword calls and CheckPackedFile do not depend on an instance: they answer 0 or null either
// way.
TEST(FacadeTest, WithoutAnInstanceEveryForwardAnswersFourAndFixedAnswersHold) {
  rukcei::AsrCei cei;
  RecordingCeiListener listener;
  cei.SetListener(&listener);
  // A recognisable content, so that the comparison after GetParam shows that a refused read leaves
  // the caller's buffer as it was.
  char buffer[8] = "keep";
  const int16_t block[320] = {};
  EXPECT_EQ(cei.Initialize("/tmp", "/tmp", nullptr, 0), 4);
  EXPECT_EQ(cei.Uninitialize(), 4);
  EXPECT_EQ(cei.CompileGrammar("g", "", "", false, false, 0), 4);
  EXPECT_EQ(cei.Start("g", 1), 4);
  EXPECT_EQ(cei.Stop(), 4);
  EXPECT_EQ(cei.Cancel(), 4);
  EXPECT_EQ(cei.UpdateAudioData(block, 320), 4);
  EXPECT_EQ(cei.SetParam("cei_param_work_mode", "1", 2), 4);
  EXPECT_EQ(cei.GetParam("cei_param_work_mode", buffer, sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(cei.CustomizeKeywords("k", 0), 0);
  EXPECT_EQ(cei.UnloadDynamicKeywords(0), 0);
  EXPECT_EQ(cei.SetKeywordsParams("p"), 0);
  EXPECT_EQ(cei.GetKeywordsParams(), nullptr);
  EXPECT_EQ(cei.CheckPackedFile("/x"), 0);
  // Create alone is enough for CompileGrammar to answer 0; no Initialize has run here.
  cei.Create();
  EXPECT_EQ(cei.CompileGrammar("g", "", "", false, false, 0), 0);
  cei.Destroy();
  EXPECT_EQ(cei.Stop(), 4);
  EXPECT_TRUE(listener.Events().empty());
}

// Walks one engine through a fixed list of calls, where each expected code depends on the state
// the earlier steps left behind. Inserting or removing a step therefore changes what the later
// ones must answer. In state 0 the turn calls answer 4 while no recognizer exists; a call that
// does not fit the state answers 26.
TEST_F(EngineTest, StateTableAndResultCodes) {
  enum Op { kInit, kUninit, kStart, kStop, kCancel, kUpdate };
  struct Step {
    Op op;
    int32_t code;
  };
  // From state 0 through 1 and 2 and back; every operation in every state.
  const Step steps[] = {
      {kStart, 4},  {kStop, 4},   {kCancel, 4}, {kUpdate, 4}, {kUninit, 26},                 // 0, no recognizer
      {kInit, 0},   {kInit, 0},                                                               // 0 -> 1, re-call
      {kStop, 26},  {kCancel, 26}, {kUpdate, 26},                                             // 1
      {kStart, 0},  {kInit, 26},  {kStart, 26}, {kUninit, 26}, {kUpdate, 0}, {kStop, 0},     // 2 -> 1
      {kStart, 0},  {kCancel, 0}, {kUninit, 0},                                               // 2 -> 1 -> 0
      {kUninit, 26},
  };
  const int16_t block[320] = {};
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    // A value that no step expects, so an operation without a case in the switch fails its step
    // instead of passing on an old code.
    int32_t code = -100;
    switch (steps[i].op) {
      case kInit: code = Init(); break;
      case kUninit: code = cei_.Uninitialize(); break;
      case kStart: code = cei_.Start("grammar", 0); break;
      case kStop: code = cei_.Stop(); break;
      case kCancel: code = cei_.Cancel(); break;
      case kUpdate: code = cei_.UpdateAudioData(block, 320); break;
    }
    // Steps count from 0 across the rows: step 5 is the first Initialize and step 10 the first
    // Start that succeeds. EXPECT lets the walk continue, so one wrong transition may show up as
    // several failed steps.
    EXPECT_EQ(code, steps[i].code) << "step " << i;
  }
  EXPECT_TRUE(capture_.Contains("re-call Initialize, ignoring"));
  EXPECT_TRUE(capture_.Contains("call stop from invalid state"));
  EXPECT_TRUE(capture_.Contains("call cancel from invalid state"));
  EXPECT_TRUE(capture_.Contains("call UpdateAudioData in wrong state"));
  // Cancel is called three times, at steps 2, 8 and 17. Only the last finds an open turn, and only
  // that one may reach the listener.
  EXPECT_EQ(listener_.Count("cancelled"), 1);
}

// Follows Start through its refusals in order: 4 without a recognizer, 26 in state 0, 5 without a
// listener, and 0 once all three are in place.
TEST_F(EngineTest, StartNeedsAListenerAndInitializeSkipsNullPaths) {
  // A null path makes Initialize answer 0 without doing its work, so the code alone does not prove
  // that the engine is ready. The Start calls below show that the state is still 0.
  EXPECT_EQ(cei_.Initialize(nullptr, save_.path().c_str(), "packed", 0), 0);
  EXPECT_TRUE(capture_.Contains("empty sys path or save path, skipped"));
  EXPECT_EQ(cei_.Start("g", 0), 4);  // still no recognizer
  // Setting this parameter is the only step between the two Start calls, and it moves the answer
  // from 4 to 26: a recognizer now exists, but the state still forbids a turn.
  ASSERT_EQ(cei_.SetParam("cei_param_reco_mode", "0", 2), 0);
  EXPECT_EQ(cei_.Start("g", 0), 26);  // state 0
  ASSERT_EQ(cei_.Initialize(sys_.path().c_str(), save_.path().c_str(), "/some/packed/file", 0), 0);
  // The refusal with 5 must leave the state at 1. Had it opened a turn, the Start after the
  // listener returns would answer 26 instead of 0.
  cei_.SetListener(nullptr);
  EXPECT_EQ(cei_.Start("g", 0), 5);
  EXPECT_TRUE(capture_.Contains("asrcei listener does not exist"));
  cei_.SetListener(&listener_);
  EXPECT_EQ(cei_.Start("g", 0), 0);
  EXPECT_EQ(cei_.Stop(), 0);
}

// The refused calls come first and leave the engine in state 0, so the next Initialize runs in
// full. A call in state 1 would be ignored and answer 0 whatever its arguments.
TEST_F(EngineTest, LanguagesAndResourceDirectories) {
  EXPECT_EQ(cei_.Initialize(sys_.path().c_str(), save_.path().c_str(), nullptr, 2), 2);
  EXPECT_TRUE(capture_.Contains("unsupported language type: 2"));
  EXPECT_EQ(cei_.Initialize(sys_.path().c_str(), save_.path().c_str(), nullptr, 1), 21);  // no cantonese/
  EXPECT_TRUE(capture_.Contains("language sys path " + sys_.path() + "/cantonese not exist"));
  // This has to run before the resource path parameter is set, since the same missing sys path is
  // accepted once that parameter names a directory that exists.
  EXPECT_EQ(cei_.Initialize("/nonexistent/sys", save_.path().c_str(), nullptr, 0), 21);
  EXPECT_TRUE(capture_.Contains("both not exist"));
  ASSERT_EQ(cei_.SetParam("cei_param_resource_path", sys_.path().c_str(), 256), 0);
  // With the multi-language switch off, language 2 is no longer refused. The call below repeats
  // the missing sys path from above and still answers 0, because the configured resource path
  // takes its place.
  ASSERT_EQ(cei_.SetParam("cei_param_resource_is_multi_language", "false", 8), 0);
  EXPECT_EQ(cei_.Initialize("/nonexistent/sys", save_.path().c_str(), nullptr, 2), 0);
  EXPECT_TRUE(capture_.Contains("use cfg resource path " + sys_.path()));
}

// The accepted block length follows the current format, also when the format changes inside an
// open turn. The rows build on each other: a null format keeps the one set by an earlier row, and
// the first row relies on the default, which takes 320 samples.
TEST_F(EngineTest, BlockSizesFollowTheFormat) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  // As long as the largest count in the table, so no row makes the engine read past the end.
  std::vector<int16_t> big(2560);
  struct Case {
    const char* format;  // set before the block; null keeps the current one
    int32_t count;
    int32_t code;
  };
  const Case cases[] = {
      {nullptr, 320, 0}, {nullptr, 319, 2}, {nullptr, 640, 2}, {"0", 160, 0}, {nullptr, 320, 2},
      {"2", 640, 0},     {"9", 2560, 0},    {"1", 320, 0},     {"16", 320, 0},
  };
  for (const Case& c : cases) {
    if (c.format != nullptr) {
      // The last row tries index 16 and is refused with 2. The format from the row before, index
      // 1, stays in force, which is why its block of 320 samples is still accepted.
      const int32_t expected = std::string(c.format) == "16" ? 2 : 0;  // outside the table: refused
      EXPECT_EQ(cei_.SetParam("cei_param_audio_format", c.format, 4), expected) << c.format;
    }
    EXPECT_EQ(cei_.UpdateAudioData(big.data(), c.count), c.code) << c.count;
  }
  EXPECT_TRUE(capture_.Contains("ignoring input sample num 319, expecting 320"));
  EXPECT_TRUE(capture_.Contains("ignoring input sample num 320, expecting 160"));
  // The 640 sample block of format 2 is answered with 0 even though this line reports that no asp
  // exists, so a 0 from UpdateAudioData does not mean that the audio was processed.
  EXPECT_TRUE(capture_.Contains("sample number is 640, but asp does not exist", "RukCei::AsrCeiImpl, Asp"));
  // Setting the index also moves the format's name and its block length, 160 here. The lower-case
  // name further down goes the other way and brings the index back to 1 and the length to 320.
  ASSERT_EQ(cei_.SetParam("cei_param_audio_format", "0", 4), 0);
  EXPECT_EQ(Get("cei_param_audio_format_str"), "8K16BitMono");
  EXPECT_EQ(Get("cei_param_valid_input_sample_num"), "160");
  ASSERT_EQ(cei_.SetParam("cei_param_audio_format_str", "16k16bitmono", 16), 0);
  EXPECT_EQ(Get("cei_param_audio_format"), "1");
  EXPECT_EQ(Get("cei_param_valid_input_sample_num"), "320");
  EXPECT_EQ(cei_.Stop(), 0);
}

// Runs the same 20 blocks twice, first in the default work mode and then in mode 1. The first turn
// accepts the audio but delivers no voice; the second delivers all of it.
TEST_F(EngineTest, WorkModeGatesTheRecognizer) {
  ASSERT_EQ(Init(), 0);
  // With pcm the bytes handed to the listener are as long as the input, so the size can be
  // computed below: 20 blocks of 320 samples at 2 bytes make 12800.
  ASSERT_EQ(cei_.SetParam("sr_param_encoder_type_str", "pcm", 8), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  Feed(20);
  ASSERT_EQ(cei_.Stop(), 0);
  EXPECT_EQ(listener_.Count("data"), 0);
  EXPECT_EQ(listener_.Count("start"), 0);
  // Drops whatever the first turn recorded, so that the sequence and the data size below describe
  // the second turn alone.
  listener_.Clear();
  // The value is read as a number with its hexadecimal prefix and stored in plain form: 0x1 comes
  // back as 1.
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "0x1", 4), 0);
  EXPECT_EQ(Get("cei_param_work_mode"), "1");
  ASSERT_EQ(cei_.Start("g", 0), 0);
  const std::thread::id caller = std::this_thread::get_id();
  Feed(20);
  ASSERT_EQ(cei_.Stop(), 0);
  // There is no wait between Stop and this check. Stop must have delivered the remaining
  // callbacks, closing result included, before it returned.
  EXPECT_EQ(listener_.Sequence(), "wav start data end result");
  EXPECT_EQ(listener_.Data().size(), 20u * 640u);
  // In a turn that is stopped, the callbacks arrive on a thread other than the one that called
  // Start and Stop, so a listener needs its own locking.
  for (const auto& e : listener_.Events()) {
    EXPECT_NE(e.thread, caller) << e.kind;
  }
  for (const auto& e : listener_.Events()) {
    if (e.kind == "wav") {
      EXPECT_EQ(e.value, 5);
    }
  }
}

// A stopped turn makes no cancelled callback and a cancelled one makes exactly one. It runs inside
// Cancel on the caller's own thread, unlike the voice callbacks, so a listener that takes a lock
// its caller already holds would block there.
TEST_F(EngineTest, CancelCallsOnCancelledOnceOnTheCallingThread) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "1", 2), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  Feed(3);
  ASSERT_EQ(cei_.Stop(), 0);
  EXPECT_EQ(listener_.Count("cancelled"), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  Feed(3);
  EXPECT_EQ(cei_.Cancel(), 0);
  ASSERT_EQ(listener_.Count("cancelled"), 1);
  for (const auto& e : listener_.Events()) {
    if (e.kind == "cancelled") {
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
  }
  EXPECT_TRUE(capture_.Contains("cancel sr [done]"));
  EXPECT_TRUE(capture_.Contains("stop 1", "RukSdk::SrImpl, Main"));
  // The first Cancel has closed the turn, so the second finds state 1, answers 26 and leaves the
  // count at one.
  EXPECT_EQ(cei_.Cancel(), 26);
  EXPECT_EQ(listener_.Count("cancelled"), 1);
}

// The tracking data is read after Stop and must be strict JSON. The work mode is left at its
// default, in which no voice reaches the listener, and start_frame reads -1.
TEST_F(EngineTest, TrackingAndDetailResultsAfterStop) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  Feed(5);
  ASSERT_EQ(cei_.Stop(), 0);
  Json::Value bp;
  ASSERT_TRUE(orv::ParseJson(Get("cei_param_bp_info"), orv::JsonParseMode::kStrict, &bp));
  for (const char* member : {"start_time", "end_time", "round_rtf", "avg_rtf", "round_resp", "avg_resp"}) {
    EXPECT_TRUE(bp.isMember(member)) << member;
  }
  Json::Value details;
  ASSERT_TRUE(orv::ParseJson(Get("cei_param_detail_results"), orv::JsonParseMode::kStrict, &details));
  EXPECT_TRUE(details["cei"].isMember("start_time"));
  EXPECT_EQ(details["sr"]["encode_type"].asString(), "opu");
  EXPECT_EQ(details["sr"]["start_frame"].asInt(), -1);
  // Two bytes hold one character and the terminator, too little for the JSON text. The value is
  // not cut to fit: the buffer keeps its content while the code is still 0.
  char small[2] = "x";
  EXPECT_EQ(cei_.GetParam("cei_param_bp_info", small, 2), 0);
  EXPECT_STREQ(small, "x");
}

// Asking for results makes Initialize depend on mandarin/api.cfg. Without that file it answers 20
// and must not enter state 1, since a second call there would be taken for a repeat and answer 0.
TEST_F(EngineTest, FailedRecognizerInitialisationIsRetriedNotReportedAsSuccess) {
  orv::test::WriteFile(sys_.File("cei.json"), R"({"sr":{"sr_param_is_need_result":true}})");
  EXPECT_EQ(Init(), 20);
  EXPECT_TRUE(capture_.Contains("init sr failed, return 20"));
  EXPECT_EQ(Init(), 20);  // still missing: fails again rather than answering 0
  orv::test::WriteFile(sys_.File("mandarin/api.cfg"), "resource");
  EXPECT_EQ(Init(), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "1", 2), 0);
  EXPECT_EQ(cei_.Start("g", 1), 0);
  Feed(10);
  EXPECT_EQ(cei_.Stop(), 0);
  EXPECT_EQ(listener_.Sequence(), "wav start data end result");
  // Partial results are left out of Sequence, so they are checked apart from it.
  EXPECT_GT(listener_.Count("partial"), 0);
}

// Each row is a configuration file and the values that must hold after it. An unsupported key or a
// value of the wrong type costs only that one entry: in the second row the work mode still becomes
// 1 while the device stays car. Text that is not valid JSON leaves the defaults, and Initialize
// still succeeds.
TEST_F(EngineTest, ConfigurationFileCases) {
  struct Case {
    const char* json;
    const char* work_mode;
    const char* device;
  };
  const Case cases[] = {
      {R"({"cei":{"cei_param_work_mode":1,"cei_param_device_type":"phone"}})", "1", "phone"},
      {R"({"cei":{"vad_param_front_timeout_interval":5,"cei_param_work_mode":1,"cei_param_device_type":["a"]}})", "1",
       "car"},
      {R"({"cei":{"cei_param_work_mode":1)", "0", "car"},
      {R"({"cei":{"cei_param_version":"x","cei_param_debug_path":"/elsewhere","cei_param_audio_format":0,)"
       R"("cei_param_valid_input_sample_num":7}})",
       "0", "car"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new instance for each row, because values read from one file would otherwise be taken for
    // the defaults of the next. The new instance has no listener until one is set.
    cei_.Destroy();
    cei_.Create();
    cei_.SetListener(&listener_);
    orv::test::WriteFile(sys_.File("cei.json"), c.json);
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(Get("cei_param_work_mode"), c.work_mode);
    EXPECT_EQ(Get("cei_param_device_type"), c.device);
    // Values Initialize derives never come from the file.
    EXPECT_EQ(Get("cei_param_version"), "0.824-V20201209230311");
    EXPECT_EQ(Get("cei_param_debug_path"), save_.path());
    EXPECT_EQ(Get("cei_param_audio_format"), "1");
    EXPECT_EQ(Get("cei_param_valid_input_sample_num"), "320");
    cei_.Uninitialize();
  }
  EXPECT_TRUE(capture_.Contains("unsupported set param: vad_param_front_timeout_interval, value 5", "CeiImplCfg"));
  EXPECT_TRUE(capture_.Contains("wrong json format in " + sys_.File("cei.json")));
}

// Tabulates which parameters can be set and read, by code and by the text that comes back. A 0
// from SetParam does not promise that a value can be read: the zub_upload rows answer 0 to both
// calls and leave the buffer alone.
TEST_F(EngineTest, ParameterRoutingTable) {
  struct Case {
    const char* name;
    const char* value;  // null: read only
    int32_t set_code;
    int32_t get_code;
    const char* read_back;  // null: the buffer stays as it was
  };
  const Case before_init[] = {
      {"sr_param_encoder_type_str", "pcm", 2, 2, nullptr},
  };
  // Only the set code is checked here. The same parameter is refused with 2 before Initialize and
  // accepted in the table below, where a recognizer exists.
  for (const Case& c : before_init) {
    EXPECT_EQ(cei_.SetParam(c.name, c.value, 32), c.set_code) << c.name;
  }
  ASSERT_EQ(Init(), 0);
  // The order matters for the encoder type: OPUS is stored in lower case, then mp3 is refused with
  // 2, and the read must still give opus. The booleans show how text is taken, as T reads back
  // true while yes is accepted but reads back false.
  const Case cases[] = {
      {"cei_param_work_mode", "1", 0, 0, "1"},
      {"cei_param_audio_format", "0", 0, 0, "0"},
      {"cei_param_zub_req_id", "req-1", 0, 0, "req-1"},
      {"cei_param_is_debug_enable", "T", 0, 0, "true"},
      {"cei_param_is_log2file_enable", "yes", 0, 0, "false"},
      {"cei_param_log_level", "2", 0, 0, "2"},
      {"vad_param_front_timeout_interval", "5000", 2, 2, nullptr},
      {"vad_param_tail_timeout_interval", "800", 2, 2, nullptr},
      {"vad_param_awake_tail_lookahead_time", "300", 2, 2, nullptr},
      {"kws_param_model_version", nullptr, 0, 2, nullptr},
      {"kws_param_engine_version", nullptr, 0, 2, nullptr},
      {"zub_upload_param_is_enable", "true", 0, 0, nullptr},
      {"zub_upload_param_kws_in", "true", 0, 0, nullptr},
      {"zub_upload_param_kws_susp_in", "true", 0, 0, nullptr},
      {"zub_upload_param_vad_in", "true", 0, 0, nullptr},
      {"zub_upload_param_is_aec_upload", "false", 0, 0, nullptr},
      {"zub_upload_param_device_info", "{}", 0, 0, nullptr},
      {"cei_param_sr_encoder_bitrate", "16000", 2, 2, nullptr},
      {"cei_param_sr_encoder_complexity", "2", 2, 2, nullptr},
      {"cei_param_sr_callback_period_ms", "100", 2, 2, nullptr},
      {"cei_param_kws_encoder_bitrate", "16000", 2, 2, nullptr},
      {"zu_param_appkey", "k", 2, 2, nullptr},
      {"zu_param_user_id", "u", 2, 2, nullptr},
      {"zu_param_model_id", "m", 2, 2, nullptr},
      {"zu_param_sdk_version", "v", 2, 2, nullptr},
      {"asp_param_is_input_debug_enable", "true", 2, 2, nullptr},
      {"sr_param_encoder_type_str", "OPUS", 0, 0, "opus"},
      {"sr_param_encoder_type_str", "mp3", 2, 0, "opus"},
      {"sr_param_is_output_debug_enable", "1", 0, 0, "true"},
      {"cei_param_end", "1", -1, -1, nullptr},
      {"cei_param_count", "1", 2, 2, nullptr},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      EXPECT_EQ(cei_.SetParam(c.name, c.value, 32), c.set_code) << c.name;
    }
    // Filled anew for each row, so a value read by an earlier row cannot pass for an answer of
    // this one.
    char buffer[64] = "untouched";
    EXPECT_EQ(cei_.GetParam(c.name, buffer, sizeof(buffer)), c.get_code) << c.name;
    EXPECT_STREQ(buffer, c.read_back != nullptr ? c.read_back : "untouched") << c.name;
  }
  EXPECT_TRUE(capture_.Contains("unsupported setting param vad_param_front_timeout_interval:5000"));
  EXPECT_TRUE(capture_.Contains("unsupported getting param kws_param_model_version"));
  // A null name, value or buffer answers -1, which keeps it apart from the 2 of a parameter that
  // is not supported.
  EXPECT_EQ(cei_.SetParam("cei_param_work_mode", nullptr, 0), -1);
  EXPECT_EQ(cei_.SetParam(nullptr, "1", 1), -1);
  EXPECT_EQ(cei_.GetParam("cei_param_work_mode", nullptr, 8), -1);
}

// Checks the adapter between recognizer and listener without an engine. With no listener set, its
// calls do nothing and leave no log line either.
TEST(AdapterTest, StatesMappedWavPathsTypedAndNothingWithoutListener) {
  LogCapture capture;
  rukcei::SdkSrListener adapter;
  adapter.OnSrResult("{}", 2);
  adapter.OnVoiceStart();
  EXPECT_TRUE(capture.Entries().empty());
  RecordingCeiListener listener;
  adapter.SetListener(&listener);
  // States 1 and 2 pass through as they are and any other listed state becomes 0, so 3 and -1 both
  // arrive as 0.
  for (int state : {2, 1, 0, 3, -1}) adapter.OnSrResult("t", state);
  adapter.OnDebugWavPath("/d/sr_0.wav");
  const auto events = listener.Events();
  // The loop and the checks below index the events directly, so a wrong count has to end the test
  // here.
  ASSERT_EQ(events.size(), 6u);
  const int32_t expected[] = {2, 1, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[static_cast<size_t>(i)].value, expected[i]);
  }
  EXPECT_EQ(events[5].value, 5);
  EXPECT_EQ(events[5].text, "/d/sr_0.wav");
  EXPECT_EQ(rukcei::FormatIndexOf("16k16bitmono"), 1);
  // Formats run from 0 to 15: index 16 has no name, while 15 still has a block length.
  EXPECT_EQ(rukcei::FormatName(16), nullptr);
  EXPECT_EQ(rukcei::FormatSamplesPerBlock(15), 3840);
}

// Switches on the debug files before Start and compares them with what was fed and what the
// listener received.
TEST_F(EngineTest, DebugOutputOfATurn) {
  ASSERT_EQ(Init(), 0);
  for (const char* name : {"cei_param_is_debug_enable", "cei_param_is_log2file_enable",
                           "sr_param_is_input_debug_enable", "sr_param_is_output_debug_enable"}) {
    ASSERT_EQ(cei_.SetParam(name, "true", 8), 0) << name;
  }
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "1", 2), 0);
  ASSERT_EQ(cei_.Start("g", 0), 0);
  Feed(25);
  ASSERT_EQ(cei_.Stop(), 0);
  // The folder is named after the time of the turn and cannot be known in advance, so it is taken
  // from the path in the wav callback.
  std::string wav_path;
  for (const auto& e : listener_.Events()) {
    if (e.kind == "wav") wav_path = e.text;
  }
  ASSERT_FALSE(wav_path.empty());
  const std::string folder = pemb::DirectoryPart(wav_path);
  EXPECT_EQ(wav_path, folder + "sr_0.wav");
  EXPECT_EQ(folder.substr(0, save_.path().size() + 1), save_.path() + "/");
  // The time stamp has 8 digits, an underscore and 6 digits, 15 characters in all; the two ones
  // stand for the slashes around it.
  EXPECT_EQ(folder.size(), save_.path().size() + 1 + 15 + 1);  // <save>/<YYYYmmdd_HHMMSS>/
  const std::string origin = orv::test::ReadFile(folder + "origin_0.wav");
  // 25 blocks of 640 bytes make 16000 bytes of samples, and the 56 bytes in front of them bring
  // the file to 16056.
  ASSERT_EQ(origin.size(), 56u + 25u * 640u);
  EXPECT_EQ(origin.substr(0, 4), "RIFF");
  EXPECT_EQ(orv::test::ReadFile(folder + "sr_0.wav").size(), 56u + 25u * 640u);
  EXPECT_EQ(orv::test::ReadFile(folder + "sr_callback_0.bin"), listener_.Data());
  const std::string log = orv::test::ReadFile(folder + "cei.log");
  EXPECT_NE(log.find("[RukCei::AsrCeiImpl, Sr] stop sr [done]"), std::string::npos);
}

// The four moduli vary encoder type, Start argument, number of blocks and ending independently of
// one another as far as they can: the pattern repeats after 60 turns, so 1000 turns cover it many
// times. Turns without a single block are among them.
TEST_F(EngineTest, ThousandTurnsLeaveNoThreadAndCloseEveryStoppedTurn) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "1", 2), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_log_level", "0", 2), 0);  // errors only: keep the turns quick
  // Counted after Initialize and before the first turn, so threads the engine keeps between turns
  // belong to the baseline and only those left by turns stand out.
  const int threads = orv::test::CountThreads();
  const char* types[] = {"opu", "opus", "pcm", "none"};
  for (int turn = 0; turn < 1000; ++turn) {
    ASSERT_EQ(cei_.SetParam("sr_param_encoder_type_str", types[turn % 4], 8), 0);
    ASSERT_EQ(cei_.Start("g", turn % 2), 0);
    Feed(turn % 3);
    ASSERT_EQ(turn % 5 == 0 ? cei_.Cancel() : cei_.Stop(), 0);
  }
  EXPECT_TRUE(orv::test::WaitForThreadsAtMost(threads));
  // Every fifth turn is cancelled, 1000 / 5 = 200, which leaves 800 stopped turns.
  EXPECT_EQ(listener_.Count("cancelled"), 200);
  EXPECT_GE(listener_.Count("result"), 800);  // every drained turn ends with its closing result
  // The log level parameter reached the logger itself, and TearDown resets only its file switch.
  pemb::Logger::SetLevel(0);
}

TEST_F(EngineTest, AudioThreadFeedsWhileTheCommandThreadStartsAndStops) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_work_mode", "1", 2), 0);
  ASSERT_EQ(cei_.SetParam("cei_param_log_level", "0", 2), 0);
  // Both atomics are declared before the thread object, so they are still alive when it is
  // destroyed on an early return.
  std::atomic<bool> running{true};
  std::atomic<int> accepted{0};
  orv::test::ScopedThread audio([&] {
    const std::vector<int16_t> block(320, 7);
    while (running.load()) {
      const int32_t code = cei_.UpdateAudioData(block.data(), 320);
      // A block that falls into a turn answers 0 and one that falls between turns answers 26. A 4
      // would mean that the recognizer had gone, which must not happen between two turns.
      EXPECT_TRUE(code == 0 || code == 26) << code;
      if (code == 0) accepted.fetch_add(1);
      // A microphone at twenty times real time; the test does not depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }, [&] { running.store(false); });
  const char* types[] = {"opu", "opus", "pcm"};
  for (int turn = 0; turn < 200; ++turn) {
    // Parameters change between and during turns, as the speech engine does.
    ASSERT_EQ(cei_.SetParam("sr_param_encoder_type_str", types[turn % 3], 8), 0);
    ASSERT_EQ(cei_.Start("g", 0), 0);
    if (turn % 50 == 0) {
      // Now and then the turn stays open until the audio thread has landed a
      // block in it, so feeding during a turn happens however the threads
      // are scheduled.
      const int before = accepted.load();
      EXPECT_TRUE(orv::test::WaitUntil([&] { return accepted.load() > before; })) << "turn " << turn;
    }
    // The code is not checked; the call is here to change a parameter while the other thread may
    // be feeding the open turn.
    cei_.SetParam("sr_param_encoder_bitrate", turn % 2 ? "24000" : "16000", 8);
    ASSERT_EQ(turn % 4 == 0 ? cei_.Cancel() : cei_.Stop(), 0);
  }
  audio.Join();
  EXPECT_GT(accepted.load(), 0);
  // Every fourth of the 200 turns is cancelled, which gives 50.
  EXPECT_EQ(listener_.Count("cancelled"), 50);
  pemb::Logger::SetLevel(0);
}

TEST_F(EngineTest, RecognizerParametersMeetUninitialize) {
  pemb::Logger::SetLevel(pemb::kLogPositionError);  // keep the rounds quick
  // A recognizer parameter answers 0 while a recognizer exists and 2 while
  // none does; Uninitialize destroys it while the calls go on.
  std::atomic<bool> running{true};
  std::atomic<int> answered{0};
  orv::test::ScopedThread params([&] {
    char buffer[32];
    while (running.load()) {
      const int32_t set = cei_.SetParam("sr_param_encoder_type_str", "pcm", 8);
      const int32_t get = cei_.GetParam("sr_param_encoder_type_str", buffer, sizeof(buffer));
      // The two calls are judged separately, since Uninitialize or Initialize may run between
      // them: a set that answers 0 can be followed by a get that answers 2.
      EXPECT_TRUE(set == 0 || set == 2) << set;
      EXPECT_TRUE(get == 0 || get == 2) << get;
      if (set == 0 || get == 0) answered.fetch_add(1);
    }
  }, [&] { running.store(false); });
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(Init(), 0);
    if (round % 10 == 0) {
      // Now and then a call lands on the live recognizer before it goes, so
      // the two meet however the threads are scheduled.
      const int before = answered.load();
      EXPECT_TRUE(orv::test::WaitUntil([&] { return answered.load() > before; })) << "round " << round;
    }
    // Must answer 0 however the other thread's calls fall, as this thread alone moves the state.
    ASSERT_EQ(cei_.Uninitialize(), 0);
  }
  params.Join();
  EXPECT_GT(answered.load(), 0);
  pemb::Logger::SetLevel(0);
}

}  // namespace
