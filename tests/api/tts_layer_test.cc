// The synthesis side of the C-level API over its API layer and the real
// synthesis engine, against the stand-in of the cloud: one process story (the
// layer and the engine are process-wide).
#include "api/tts_layer_fixture.h"

namespace {

// Every operation in each state of the synthesis side: before an initialise,
// initialised, and after its release.
TEST_F(TtsLayerTest, OperationsInEachState) {
  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t before;  // not initialised
    int32_t during;  // initialised
  };
  const Row rows[] = {
      {"play", [] { return orv_tts_play("1", "t-state", "hello there", nullptr); }, 140001, 0},
      {"play, empty priority", [] { return orv_tts_play("", "t-x", "hello", nullptr); }, 140001, 140100},
      {"play, empty text", [] { return orv_tts_play("1", "t-x", "", nullptr); }, 140001, 140100},
      {"play, null text", [] { return orv_tts_play("1", "t-x", nullptr, nullptr); }, 140100, 140100},
      {"play, null task id", [] { return orv_tts_play("1", nullptr, "hello", nullptr); }, 140100, 140100},
      {"cancel all", [] { return orv_tts_cancel(nullptr, nullptr); }, 140001, 0},
      {"pause", [] { return orv_tts_pause(nullptr); }, 140001, -1},
      {"resume", [] { return orv_tts_resume(nullptr); }, 140001, -1},
      {"set param", [] { return orv_tts_set_param("speed_level", "1.2", nullptr); }, 140001, 0},
      {"set param, empty value", [] { return orv_tts_set_param("speed_level", "", nullptr); }, 140001, 140100},
      {"set param, null value", [] { return orv_tts_set_param("speed_level", nullptr, nullptr); }, 240005, 240005},
  };
  // -1: the engine's own answer (pause and resume with nothing playing).
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.before) << "before init: " << row.name;
  EXPECT_EQ(orv_tts_release(nullptr), 140001);
  // Get parameter reaches the interface without an initialise.
  EXPECT_STREQ(orv_tts_get_param("error_code", nullptr), "0");
  EXPECT_STREQ(orv_tts_get_param("font_name", nullptr), "");
  EXPECT_EQ(orv_tts_get_param(nullptr, nullptr), nullptr);

  // A rejected parameter text answers 140100, to the completion as well.
  Completion bad;
  OrvAsyncCallback record = bad.Record();
  EXPECT_EQ(orv_tts_initialize("{}", nullptr, &record, 2, false), 140100);
  EXPECT_EQ(bad.code.load(), 140100);
  EXPECT_FALSE(OrvTtsAbsLayer::IsInitialized());

  LogCapture log;
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(OrvTtsAbsLayer::IsInitialized());
  EXPECT_TRUE(log.Contains("api init with workspace=" + dir.path(), "Xelt::OrvAbsLayer"));
  // A second initialise answers 0 and keeps the first one's callbacks.
  OrvTtsCallbacks other{&App::OtherEvent, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(orv_tts_initialize(InitText(orv::test::SynthesisUrl()).c_str(), &other, nullptr, 2, false), 0);
  EXPECT_TRUE(log.Contains("tts already init"));

  for (const Row& row : rows) {
    if (row.during >= 0) {
      EXPECT_EQ(row.call(), row.during) << "initialised: " << row.name;
    }
    if (std::string(row.name) == "play") {
      ASSERT_TRUE(orv::test::WaitUntil([] { return App::Get().Has("t-state:1:0"); }, std::chrono::seconds(10)));
    }
  }
  EXPECT_TRUE(log.Contains("tts play with empty param"));
  EXPECT_TRUE(log.Contains("parameter or value illegal!"));
  EXPECT_TRUE(log.Contains("tts: set param nullptr", "Xelt::ORVSDK"));
  EXPECT_TRUE(log.Contains("api play tts ret 0"));
  EXPECT_STREQ(orv_tts_get_param("url", nullptr), orv::test::SynthesisUrl().c_str());
  EXPECT_GT(App::Get().AudioBytes(), 0u);
  EXPECT_EQ(App::Get().other_calls.load(), 0);
  EXPECT_EQ(App::Get().non_null_user_data, 0);
  // The stand-in checks the token: the synthesis went through with it, and
  // it never reached a log line.
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsToken));

  EXPECT_EQ(orv_tts_release(nullptr), 0);
  EXPECT_FALSE(OrvTtsAbsLayer::IsInitialized());
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.before) << "after release: " << row.name;
  EXPECT_EQ(orv_tts_release(nullptr), 140001);
  EXPECT_TRUE(log.Contains("release but orv is not init"));
}

TEST_F(TtsLayerTest, CredentialsNeverReachTheLog) {
  LogCapture log;
  ASSERT_EQ(Init(nullptr, 0), 0);  // every line, verbose ones included
  EXPECT_EQ(orv_tts_set_param("token", "set-SECRET-1", nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("appkey", "set-SECRET-2", nullptr), 0);
  EXPECT_EQ(orv_tts_set_param("ticket", R"({"device_id":"d","token":"set-SECRET-3"})", nullptr), 0);
  EXPECT_STREQ(orv_tts_get_param("token", nullptr), "set-SECRET-1");
  EXPECT_STREQ(orv_tts_get_param("appkey", nullptr), "set-SECRET-2");
  orv_tts_get_param("ticket", nullptr);
  EXPECT_TRUE(log.Contains("tts: set param = token val = <hidden>"));
  EXPECT_TRUE(log.Contains("value=<hidden>."));
  EXPECT_TRUE(log.NeverMentions("SECRET"));
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsToken));
  EXPECT_TRUE(log.NeverMentions(orv::test::kTtsAppKey));
}

// The answer holds at most 63 characters; a longer one is cut, with a warning.
TEST_F(TtsLayerTest, GetParameterAnswersAtMost63Characters) {
  ASSERT_EQ(Init(), 0);
  struct Case {
    size_t length;
    size_t answered;
    bool warned;
  };
  for (const Case& c : {Case{63, 63, false}, Case{64, 63, true}, Case{200, 63, true}}) {
    std::string value(c.length, 'v');
    value[0] = 'a';
    ASSERT_EQ(orv_tts_set_param("font_name", value.c_str(), nullptr), 0);
    LogCapture log;
    const char* answer = orv_tts_get_param("font_name", nullptr);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer), value.substr(0, c.answered)) << c.length;
    EXPECT_EQ(log.Contains("value of font_name has " + std::to_string(c.length) + " characters"), c.warned);
  }
  // A cut never ends inside a UTF-8 sequence.
  const std::string wide = std::string(62, 'x') + "\xC3\xA9" + "tail";
  ASSERT_EQ(orv_tts_set_param("font_name", wide.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(orv_tts_get_param("font_name", nullptr)), std::string(62, 'x'));

  // Asynchronous: the completion comes first, then the answer.
  Completion done;
  OrvAsyncCallback record = done.Record();
  EXPECT_STREQ(orv_tts_get_param("error_code", &record), "0");
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.code.load(), 0);
  // No answer from the interface: an empty text.
  EXPECT_STREQ(orv_tts_get_param("auth_time_remain", nullptr), "");
}

// Each calling thread has its own answer: a text read on one thread is not
// overwritten by other threads' calls.
TEST_F(TtsLayerTest, EightThreadsReadTheirOwnAnswers) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(orv_tts_set_param("font_name", "voice-eight", nullptr), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const char* name = t % 2 == 0 ? "font_name" : "url";
      const std::string expected = t % 2 == 0 ? "voice-eight" : orv::test::SynthesisUrl();
      for (int i = 0; i < 50; ++i) {
        const char* answer = orv_tts_get_param(name, nullptr);
        std::this_thread::yield();  // the others' calls go on meanwhile
        if (answer == nullptr || expected != answer) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Asynchronous calls complete on "tts_abs_handler_thread"; a synchronous call
// made there is refused, an asynchronous get parameter there gets 240999.
TEST_F(TtsLayerTest, CompletionsAndReentrantCalls) {
  Completion init;
  OrvAsyncCallback record = init.Record();
  init.inner = [] { return orv_tts_pause(nullptr); };
  ASSERT_EQ(Init(&record), 0);
  ASSERT_TRUE(init.done.Wait());
  EXPECT_EQ(init.code.load(), 0);
  EXPECT_NE(init.on_thread, std::this_thread::get_id());
  EXPECT_EQ(init.inner_code, 240016);

  Completion inner_get;
  Completion outer;
  outer.inner = [&inner_get] {
    OrvAsyncCallback r = inner_get.Record();
    return orv_tts_get_param("error_code", &r) == nullptr ? 1 : 0;
  };
  record = outer.Record();
  EXPECT_EQ(orv_tts_cancel("", &record), 0);
  ASSERT_TRUE(outer.done.Wait());
  EXPECT_EQ(outer.inner_code, 1);
  EXPECT_EQ(inner_get.code.load(), 240999);
}

}  // namespace
