/*
 * Checks how a KivConfig gets its field values and what it logs on the way: from built-in
 * defaults, from a JSON file through ReadConfig, and from the setters. Values are compared as text
 * through Get, with kDefaults as the baseline for both the default test and the file test. A
 * LogCapture created before the calls under test records their log lines, and KivLines narrows
 * these to the config's own tag so that they can be compared as a whole. TempDir and WriteFile
 * supply the JSON files.
 */
#include "cloud/kiv_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_paths.h"

namespace {

using orv::test::LogCapture;
using orv::test::TempDir;
using orv::test::WriteFile;

// Positional: entry i is the expected text of the field whose enumerator is i. A field inserted
// into the enum needs its default inserted at the same position here, or the later entries are
// compared with the wrong fields.
const char* const kDefaults[KivConfig::kFieldCount] = {
    "-2", "4", "", "", "", "", "", "", "", "", "", "5000", "5000", "5000", "", "16000", "2", "-1", "-1", "-1",
    "", "", "", "", "", "", "", "", "", "", "", "opus", "", "opu", "", "", "", ""};

// Keeps the order of the captured lines, so comparing the whole vector also catches a missing,
// extra or reordered line, which a Contains check would not.
std::vector<std::string> KivLines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.Entries()) {
    if (entry.tag == "Xelt::KivConfig") lines.push_back(entry.text);
  }
  return lines;
}

TEST(KivConfigTest, DefaultsAndKeyNames) {
  const KivConfig config;
  for (int i = 0; i < KivConfig::kFieldCount; ++i) {
    EXPECT_EQ(config.Get(static_cast<KivConfig::Field>(i)), kDefaults[i]) << KivConfig::KeyName(KivConfig::Field(i));
  }
  EXPECT_STREQ(KivConfig::KeyName(KivConfig::kSpeechNoiseThreshold), "speech_noise_threshold");
  EXPECT_STREQ(KivConfig::KeyName(KivConfig::kEnableInverseTextNormalization), "enable_inverse_text_normalization");
  EXPECT_STREQ(KivConfig::KeyName(KivConfig::kExtendConfig), "extend_config");
}

TEST(KivConfigTest, ReadsTheFileExactly) {
  TempDir dir;
  const std::string path = dir.File("orv.json");
  // The section mixes accepted and refused types on purpose: a number for debug_path is taken as
  // text, but the string "8000" for sample_rate and the object for customization_id are refused.
  // The // line shows that the parser accepts comments.
  WriteFile(path, R"({
    // cloud section
    "kiv_config": {
      "speech_noise_threshold": 0.5, "debug_level": 2, "debug_path": 7,
      "url": "wss://speech.example.com/ws/v1", "key": "app-key-1", "token": "secret-token",
      "et_token": "secret-et", "max_start_silence": 300, "sample_rate": "8000", "enable_words": true,
      "enable_decoder_vad": "yes", "disfluency": 0, "sr_format": "", "kws_format": "", "vad_model": null,
      "extend_config": "{\"a\":\"b\"}", "customization_id": {"id": 1} } })");
  LogCapture capture;
  KivConfig config;
  // The expected list below does not carry this text: a key absent from the file goes back to its
  // default instead of keeping an earlier value.
  config.SetSrModel("set before the read");
  config.ReadConfig(path.c_str());

  // Starts from the defaults and overrides only what the file changes. Refused values, the null
  // vad_model and the two empty format strings therefore have to end up at their defaults.
  std::vector<std::string> fields(std::begin(kDefaults), std::end(kDefaults));
  fields[KivConfig::kSpeechNoiseThreshold] = "0.5";
  fields[KivConfig::kDebugLevel] = "2";
  fields[KivConfig::kDebugPath] = "7";
  fields[KivConfig::kUrl] = "wss://speech.example.com/ws/v1";
  fields[KivConfig::kKey] = "app-key-1";
  fields[KivConfig::kToken] = "secret-token";
  fields[KivConfig::kEtToken] = "secret-et";
  fields[KivConfig::kMaxStartSilence] = "300";
  fields[KivConfig::kEnableWords] = "true";
  // The number 0 is accepted for a switch and stored as "false".
  fields[KivConfig::kDisfluency] = "false";
  fields[KivConfig::kExtendConfig] = "{\"a\":\"b\"}";
  for (int i = 0; i < KivConfig::kFieldCount; ++i) {
    EXPECT_EQ(config.Get(static_cast<KivConfig::Field>(i)), fields[i]) << KivConfig::KeyName(KivConfig::Field(i));
  }
  // The lines come in the reader's own order, not the file's: sample_rate is reported before
  // max_start_silence although the file has it later. Log text and stored text differ as well,
  // 0.500000 against "0.5" and 1 against "true". The key and both tokens are logged by name only,
  // and the null vad_model leaves no line.
  const std::vector<std::string> expected = {
      "Json path is " + path + ".",
      "read kiv config speech_noise_threshold: 0.500000",
      "read kiv config debug_level: 2",
      "read kiv config debug_path: 7",
      "read kiv config url: wss://speech.example.com/ws/v1",
      "read kiv config key",
      "read kiv config token",
      "read kiv config et_token",
      "sample_rate has a wrong json type, ignored",
      "read kiv config max_start_silence: 300",
      "enable_decoder_vad has a wrong json type, ignored",
      "read kiv config enable_words: 1",
      "read kiv config disfluency: 0",
      "read kiv config sr_format: ",
      "read kiv config kws_format: ",
      "customization_id has a wrong json type, ignored",
      "read kiv config extend_config: {\"a\":\"b\"}",
  };
  EXPECT_EQ(KivLines(capture), expected);
  // Both token values in the file begin with "secret", so this one search covers the two.
  EXPECT_TRUE(capture.NeverMentions("secret"));
  EXPECT_TRUE(capture.NeverMentions("app-key-1"));
}

TEST(KivConfigTest, EveryReadWritesEveryFieldUnlessTheFileIsUnusable) {
  TempDir dir;
  const std::string full = dir.File("full.json");
  const std::string bare = dir.File("bare.json");
  const std::string broken = dir.File("broken.json");
  const std::string wrong = dir.File("wrong.json");
  // Seeds a string, a number and a switch with values other than their defaults, so that a reset
  // shows in each kind.
  WriteFile(full, R"({"kiv_config":{"url":"u","max_end_silence":700,"enable_words":false}})");
  WriteFile(bare, R"({"orv_config":{}})");
  WriteFile(broken, R"({"kiv_config":{"url":)");
  WriteFile(wrong, R"({"kiv_config":"url"})");
  LogCapture capture;
  KivConfig config;
  config.ReadConfig(full.c_str());
  ASSERT_EQ(config.GetUrl(), "u");

  // kept tells whether the earlier values survive. A missing or unparsable file leaves the object
  // as it was, while a file that parses but has no usable kiv_config section resets the fields to
  // their defaults: "u" becomes "", "700" becomes "-1" and "false" becomes "".
  const struct {
    std::string path;
    bool kept;
    std::string log;
  } cases[] = {
      {dir.File("missing.json"), true, dir.File("missing.json") + " cannot read or not exists."},
      {broken, true, "wrong json format in " + broken + "."},
      {wrong, false, "kiv_config has a wrong json type, ignored"},
      {bare, false, "Json path is " + bare + "."},
  };
  for (const auto& c : cases) {
    // Each case reads into its own copy; otherwise the reset in the wrong-type case would hide
    // what the next case does.
    KivConfig copy = config;
    capture.Clear();
    copy.ReadConfig(c.path.c_str());
    EXPECT_EQ(copy.GetUrl(), c.kept ? "u" : "") << c.path;
    EXPECT_EQ(copy.Get(KivConfig::kMaxEndSilence), c.kept ? "700" : "-1") << c.path;
    EXPECT_EQ(copy.GetEnableWords(), c.kept ? "false" : "") << c.path;
    EXPECT_TRUE(capture.Contains(c.log, "Xelt::KivConfig")) << c.log;
  }
  capture.Clear();
  config.ReadConfig(nullptr);
  EXPECT_TRUE(capture.Contains("workspace path is nullptr!"));
  EXPECT_EQ(config.GetUrl(), "u");
}

TEST(KivConfigTest, SettersAndLoggingAccessors) {
  LogCapture capture;
  KivConfig config;
  // More than 400 characters here, and 600 for the token below, show that long values come back
  // whole.
  const std::string long_url = "wss://speech.example.com/ws/v1?" + std::string(400, 'p');
  config.SetUrl(long_url.c_str());
  // Neither an empty nor a null text clears the URL; the long value set before stays.
  config.SetUrl("");
  config.SetUrl(nullptr);
  EXPECT_EQ(config.GetUrl(), long_url);
  config.SetHost("10.0.0.1");
  config.SetKey("k");
  config.SetToken(std::string(600, 't').c_str());
  config.SetEtApp("app");
  config.SetSrFormat("pcm");
  config.SetSrModel("m");
  config.SetExtendConfig("{}");
  EXPECT_EQ(config.GetHost(), "10.0.0.1");
  EXPECT_EQ(config.GetToken(), std::string(600, 't'));
  EXPECT_EQ(config.GetEtApp(), "app");
  EXPECT_EQ(config.GetSrFormat(), "pcm");
  EXPECT_EQ(config.GetExtendConfig(), "{}");

  config.SetSampleRate(8000);
  config.SetMaxStartSilence(-1);
  config.SetMaxEndSilence(500);
  config.SetMaxSentenceSilence(0);
  EXPECT_EQ(config.Get(KivConfig::kSampleRate), "8000");
  EXPECT_EQ(config.Get(KivConfig::kMaxStartSilence), "-1");
  EXPECT_EQ(config.Get(KivConfig::kMaxEndSilence), "500");
  EXPECT_EQ(config.Get(KivConfig::kMaxSentenceSilence), "0");

  // The text is short, not the full expansion of the float: 0.3f gives "0.3" rather than
  // 0.300000012, and very small values switch to exponent form.
  const std::pair<float, const char*> thresholds[] = {{-2.0f, "-2"}, {0.25f, "0.25"}, {0.3f, "0.3"}, {1e-7f, "1e-07"}};
  for (const auto& [value, text] : thresholds) {
    config.SetSpeechNoiseThreshold(value);
    EXPECT_EQ(config.Get(KivConfig::kSpeechNoiseThreshold), text);
  }

  // Runs parallel to switch_fields: setter i must write field i, so the two lists have to be
  // extended together and in the same order.
  void (KivConfig::*switches[])(bool) = {
      &KivConfig::SetEnableIntermediateResult, &KivConfig::SetEnableSentenceDetection,
      &KivConfig::SetEnablePunctuationPrediction, &KivConfig::SetEnableInverseTextNormalization,
      &KivConfig::SetEnableVoiceDetection, &KivConfig::SetEnableDecoderVad, &KivConfig::SetEnableWordLevelResult,
      &KivConfig::SetEnableWords, &KivConfig::SetEnableIgnoreSentenceTimeout, &KivConfig::SetDisfluency,
      &KivConfig::SetVadModel, &KivConfig::SetEnableDirectHost};
  const KivConfig::Field switch_fields[] = {
      KivConfig::kEnableIntermediateResult, KivConfig::kEnableSentenceDetection,
      KivConfig::kEnablePunctuationPrediction, KivConfig::kEnableInverseTextNormalization,
      KivConfig::kEnableVoiceDetection, KivConfig::kEnableDecoderVad, KivConfig::kEnableWordLevelResult,
      KivConfig::kEnableWords, KivConfig::kEnableIgnoreSentenceTimeout, KivConfig::kDisfluency,
      KivConfig::kVadModel, KivConfig::kEnableDirectHost};
  // Setting false has to store the text "false", which differs from the empty text that marks a
  // switch nobody has set.
  for (size_t i = 0; i < std::size(switches); ++i) {
    (config.*switches[i])(true);
    EXPECT_EQ(config.Get(switch_fields[i]), "true") << i;
    (config.*switches[i])(false);
    EXPECT_EQ(config.Get(switch_fields[i]), "false") << i;
  }

  // Drops what the setters logged, so the exact comparison below sees only the lines of these
  // three getters.
  capture.Clear();
  EXPECT_EQ(config.GetDnsTimeout(), "5000");
  EXPECT_EQ(config.GetSampleRate(), "8000");
  EXPECT_EQ(config.GetVocabDefaultWeight(), "2");
  EXPECT_EQ(KivLines(capture), (std::vector<std::string>{"kiv config get dns_timeout 5000",
                                                         "kiv config get sample_rate 8000",
                                                         "kiv config get vocab_default_weight 2"}));
  capture.Clear();
  (void)config.GetUrl();
  // Looks at entries of any tag, not just the config's own: reading the URL must log nothing at
  // all.
  EXPECT_TRUE(capture.Entries().empty());

  // Assigns the copy to itself through a reference, which must leave its contents intact. Changing
  // the copy afterwards must not reach the object it was made from.
  KivConfig copy = config;
  const KivConfig& same = copy;
  copy = same;
  copy.SetUrl("other");
  EXPECT_EQ(config.GetUrl(), long_url);
  EXPECT_EQ(copy.GetConfig().GetToken(), std::string(600, 't'));
}

}  // namespace
