// The client facade and the request object without a peer: parameter files,
// the process-wide log output, the request object's own keys, the audio
// format gate, and what a request without a session answers.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_codes.h"
#include "cloud/kiv.h"
#include "cloud/kiv_client.h"
#include "cloud/request_params.h"
#include "cloud_events.h"
#include "support/log_capture.h"
#include "support/test_paths.h"
#include "transport/exception.h"

namespace {

using orv::test::LogCapture;
using orv::test::RecordingCallbacks;
using orv::test::TempDir;

// The start command's payload, as JSON.
Json::Value StartPayload(IKivRequestParam* params) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string text = params->getStartCommand();
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root["payload"];
}

TEST(ParameterFile, SetsEveryPairInFileOrderWithoutTrimming) {
  TempDir dir;
  const std::string path = dir.File("asr.cfg");
  orv::test::WriteFile(path,
                       "# a comment:with a colon\n"
                       "\n"
                       "format:pcm\n"
                       "sample_rate:16000\n"
                       "vocabulary_id:\n"
                       "customization_id:a:b\n"
                       "model\n"
                       " spaced : value \n"
                       "vad_word:x\r\n"
                       "format:opus\n");
  std::unique_ptr<IKivRequestParam> params = KivClient::createRequestParam(path.c_str(), kKivModeRecognizer);
  ASSERT_NE(params, nullptr);
  Json::Value payload = StartPayload(params.get());
  // The later line of a key replaces the earlier one.
  EXPECT_EQ(payload["format"].asString(), "opus");
  EXPECT_EQ(payload["sample_rate"].asInt(), 16000);
  // Everything after the first colon, the second colon included.
  EXPECT_EQ(payload["customization_id"].asString(), "a:b");
  // Unknown keys travel as text members, blanks and carriage return kept.
  EXPECT_EQ(payload["vocabulary_id"].asString(), "");
  EXPECT_EQ(payload["model"].asString(), "");
  EXPECT_EQ(payload[" spaced "].asString(), " value ");
  EXPECT_EQ(payload["vad_word"].asString(), "x\r");
  EXPECT_FALSE(payload.isMember("# a comment"));
}

TEST(ParameterFile, MissingFileAndUnsupportedMode) {
  TempDir dir;
  const std::string missing = dir.File("missing.cfg");
  LogCapture logs;
  EXPECT_EQ(KivClient::createRequestParam(missing.c_str(), kKivModeRecognizer), nullptr);
  EXPECT_TRUE(logs.Contains(" file: " + missing + " is not exist.", "Xelt::KivClient"));
  // A missing file is reported before the mode is looked at.
  EXPECT_EQ(KivClient::createRequestParam(missing.c_str(), kKivModeDialogAssistant), nullptr);

  const std::string present = dir.File("da.cfg");
  orv::test::WriteFile(present, "query:hi\n");
  for (int mode : {static_cast<int>(kKivModeDialogAssistant), 9}) {
    try {
      KivClient::createRequestParam(present.c_str(), mode);
      ADD_FAILURE() << "mode " << mode << " accepted";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_STREQ(e.what(), "not support mode");
      EXPECT_EQ(e.code(), kKivErrUnsupportedMode);
    }
  }
  // A factory with a file it cannot read answers null; without a file the
  // defaults.
  RecordingCallbacks callbacks;
  KivClient client;
  EXPECT_EQ(client.createRecognizerRequest(callbacks.table(), missing.c_str()), nullptr);
  std::unique_ptr<KivRequest> request(client.createSynthesisRequest(callbacks.table(), nullptr));
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(logs.Contains("config file is NULL, pls invoke setParam to set parameters"));
  EXPECT_EQ(request->kiv().params()->mode(), kKivModeSynthesis);
}

TEST(Factories, EachMakesItsMode) {
  RecordingCallbacks callbacks;
  KivClient client;
  struct Case {
    KivRequest* request;
    int mode;
  };
  const Case cases[] = {
      {client.createRecognizerRequest(callbacks.table(), nullptr), kKivModeRecognizer},
      {client.createWakeWordVerifierRequest(callbacks.table(), nullptr), kKivModeWakeWordVerifier},
      {client.createSynthesisRequest(callbacks.table(), nullptr), kKivModeSynthesis},
      {client.createDialogAssistant(callbacks.table()), kKivModeDialogAssistant},
      {client.createVirtualAssistantRequest(callbacks.table()), kKivModeVirtualAssistant},
      {client.createTranscriberRequest(callbacks.table(), nullptr), kKivModeTranscriber},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KivRequest> owned(c.request);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->kiv().params()->mode(), c.mode);
  }
}

TEST(LogOutput, RedirectKeepsOrFallsBackAndNeverClosesTwice) {
  TempDir dir;
  ASSERT_TRUE(KivClient::logOutputIsStdout());
  // A directory that does not exist: standard output stays, the level too.
  KivClient::setLogOutput(dir.File("no/such/dir/kiv.log").c_str(), 3);
  EXPECT_TRUE(KivClient::logOutputIsStdout());
  EXPECT_EQ(KivClient::logLevel(), 1);
  // A null path keeps the output but stores the level; a negative one not.
  KivClient::setLogOutput(nullptr, 2);
  EXPECT_EQ(KivClient::logLevel(), 2);
  KivClient::setLogOutput(nullptr, -1);
  EXPECT_EQ(KivClient::logLevel(), 2);

  const std::string path = dir.File("kiv.log");
  orv::test::WriteFile(path, "old content");
  KivClient::setLogOutput(path.c_str(), 0);
  EXPECT_FALSE(KivClient::logOutputIsStdout());
  EXPECT_EQ(KivClient::logLevel(), 0);
  EXPECT_EQ(orv::test::ReadFile(path), "");  // "w+" empties it
  EXPECT_EQ(orv::test::FileMode(path), 0600);  // narrowed from the 0644 it was written with

  // Short-lived clients on many threads, closing and redirecting at once:
  // the output is never closed twice and a client's end leaves it open.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        KivClient client;
        if (t % 4 == 0) KivClient::closeLogOutput();
        if (t % 4 == 1) KivClient::setLogOutput(path.c_str(), -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  KivClient::setLogOutput(path.c_str(), -1);
  { KivClient shortLived; }
  EXPECT_FALSE(KivClient::logOutputIsStdout());
  KivClient::closeLogOutput();
  EXPECT_TRUE(KivClient::logOutputIsStdout());
  KivClient::closeLogOutput();
  EXPECT_TRUE(KivClient::logOutputIsStdout());

  // From the configuration: kiv.log in its debug path, at its level.
  const std::string config_path = dir.File("orv.json");
  orv::test::WriteFile(config_path, "{\"kiv_config\":{\"debug_path\":\"" + dir.path() + "\",\"debug_level\":3}}");
  KivConfig config;
  config.ReadConfig(config_path.c_str());
  KivClient::setLogOutputFromConfig(config);
  EXPECT_FALSE(KivClient::logOutputIsStdout());
  EXPECT_EQ(KivClient::logLevel(), 3);
  EXPECT_EQ(orv::test::ReadFile(dir.File("kiv.log")), "");
  KivClient::closeLogOutput();
}

TEST(RequestObject, KeepsItsOwnKeysAndPassesTheRest) {
  RecordingCallbacks callbacks;
  Kiv kiv("ws://127.0.0.1:1/first", CreateKivRequestParam(kKivModeRecognizer), callbacks.table());
  struct Case {
    const char* key;
    const char* value;
    int answer;
  };
  const Case cases[] = {
      {"Url", "ws://127.0.0.1:2/second", 0}, {"sdkver", "2.5.6", 0},   {"pelk_dip", "abc", 0},
      {"pelk_keep_alive", "42", 0},          {"pelk_div", "div", 0},   {"pelk_tid", "tid", 0},
      {"pelk_diu", "diu", 0},                {"appkey", "key-1", 0},   {"format", "pcm", 0},
      {"enable_punctuation_prediction", "true", 0},
      // An absent value for a key the parameters read is refused there.
      {"format", nullptr, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv.setParam(c.key, c.value), c.answer) << c.key;
  EXPECT_EQ(kiv.url(), "ws://127.0.0.1:2/second");
  EXPECT_EQ(kiv.params()->url(), "");  // the parameters' own "Url" is untouched
  EXPECT_EQ(kiv.sdkVersion(), "2.5.6");
  EXPECT_EQ(kiv.pelkDip(), 0);
  EXPECT_EQ(kiv.pelkKeepAlive(), 42);
  EXPECT_EQ(kiv.appKey(), "key-1");
  EXPECT_EQ(kiv.getFormat(), "pcm");
  Json::Value payload = StartPayload(kiv.params());
  EXPECT_TRUE(payload["enable_punctuation_prediction"].asBool());
  // Only the keys the parameters know of or are handed travel.
  EXPECT_EQ(payload["pelk_diu"].asString(), "diu");
  for (const char* kept : {"sdkver", "pelk_dip", "pelk_keep_alive", "pelk_div", "pelk_tid", "Url"}) {
    EXPECT_FALSE(payload.isMember(kept)) << kept;
  }
  // An absent URL or number counts as empty.
  EXPECT_EQ(kiv.setParam("Url", nullptr), 0);
  EXPECT_EQ(kiv.url(), "");
  EXPECT_EQ(kiv.setParam("pelk_keep_alive", nullptr), 0);
  EXPECT_EQ(kiv.pelkKeepAlive(), 0);
}

TEST(RequestObject, WithoutASessionAnswersAtOnce) {
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createVirtualAssistantRequest(callbacks.table()));
  const uint8_t audio[4] = {1, 2, 3, 4};
  EXPECT_EQ(request->stop(), 0);
  EXPECT_EQ(request->cancel(), 0);
  EXPECT_EQ(request->closeSocket(), 0);
  EXPECT_EQ(request->controlJob(), -1);
  EXPECT_EQ(request->stopWakeWordVerification(), -1);
  EXPECT_EQ(request->sendAudio(audio, sizeof(audio)), -1);
  EXPECT_EQ(request->setToken(nullptr), 0);
  EXPECT_TRUE(callbacks.log().Events().empty());
}

TEST(RequestHandle, SendsOnlyKnownAudioFormats) {
  RecordingCallbacks callbacks;
  KivClient client;
  std::unique_ptr<KivRequest> request(client.createRecognizerRequest(callbacks.table(), nullptr));
  const uint8_t audio[4] = {1, 2, 3, 4};
  struct Case {
    const char* format;
    bool gated;
  };
  const Case cases[] = {{"wav", true},  {"PCM", true},   {"", true},    {"pcm", false},
                        {"opus", false}, {"speex", false}, {"opu", false}};
  for (const Case& c : cases) {
    LogCapture logs;
    request->setParam("format", c.format);
    // Without a session a format that passes still answers -1, but silently.
    EXPECT_EQ(request->sendAudio(audio, sizeof(audio)), -1);
    EXPECT_EQ(logs.Contains("Format is not supported", "Xelt::KivRequest"), c.gated) << c.format;
  }
}

TEST(RequestObject, BadUrlBecomesOneEventOnTheCallersThread) {
  // A URL of no accepted form.
  RecordingCallbacks callbacks;
  {
    Kiv kiv("nonsense", CreateKivRequestParam(kKivModeRecognizer), callbacks.table());
    EXPECT_FALSE(kiv.startKiv());
  }
  auto events = callbacks.log().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kKivEventTaskFailed);
  EXPECT_EQ(events[0].status, 10000018);
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

}  // namespace
