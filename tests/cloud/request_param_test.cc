/*
 * Pins the JSON commands that request parameter objects build for the modes 0 to 8, along with the
 * rules for the values put into them. An object comes from CreateKivRequestParam, takes values
 * through setParam and setContext, and turns them into text when a command getter is called. The
 * golden test compares whole texts, which works because Make fixes the task id and app key and
 * Stable masks the message id. The other tests look at single members, return codes and captured
 * log lines, including which values must stay out of the log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "cloud/request_params.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace {

using orv::test::LogCapture;

// 32 lowercase hex digits, the same length as a generated task id.
constexpr const char* kTask = "00112233445566778899aabbccddeeff";

// Fixes the identifiers that change per request so texts can be compared
// byte for byte: task id and app key are set, message ids replaced by "M".
std::unique_ptr<IKivRequestParam> Make(int mode) {
  auto param = CreateKivRequestParam(mode);
  // Replaces the task id the object was given at creation, which differs from object to object.
  param->setParam("TaskId", kTask);
  param->setParam("appkey", "AK");
  return param;
}

// Masks only ids of exactly 32 lowercase hex digits. An id of any other shape stays in the text
// and makes the comparison fail, so the format is checked along the way.
std::string Stable(const std::string& command) {
  static const std::regex kMessageId("\"message_id\":\"[0-9a-f]{32}\"");
  return std::regex_replace(command, kMessageId, "\"message_id\":\"M\"");
}

// Returns the member without outer braces, so that a case can put a context before it and a
// payload after it. The members stand in alphabetical order, as they do throughout the expected
// texts.
std::string Header(const char* name, const char* name_space) {
  return std::string("\"header\":{\"appkey\":\"AK\",\"message_id\":\"M\",\"name\":\"") + name +
         "\",\"namespace\":\"" + name_space + "\",\"task_id\":\"" + kTask + "\"}";
}

// One case: setup fills a fresh object of the given mode, command picks the getter to call, and
// expected is the full text after masking. The label only serves the failure message.
struct GoldenCase {
  const char* label;
  int mode;
  std::function<void(IKivRequestParam&)> setup;
  std::function<std::string(IKivRequestParam&)> command;
  std::string expected;
};

auto Start = [](IKivRequestParam& p) { return p.getStartCommand(); };
auto Stop = [](IKivRequestParam& p) { return p.getStopCommand(); };
auto Control = [](IKivRequestParam& p) { return p.getControlCommand(); };
auto Nothing = [](IKivRequestParam&) {};

// Compares complete texts, so a new default member, a changed order or a lost trailing newline
// fails here. Members that a mode sends unset appear with their default or as null; the others,
// such as user_id or max_end_silence, appear only once they are set.
TEST(RequestParamGolden, EveryModeAndCommand) {
  const std::string va_defaults =
      "\"dialog_context\":\"\",\"dialog_params\":null,\"enable_rich_result\":true,\"format\":\"pcm\","
      "\"method\":0,\"pitch_rate\":0,\"sample_rate\":16000,\"session_id\":\"\",\"speech_rate\":0,"
      "\"start_jobs\":null,\"stop_jobs\":null,\"tts_output_sample_rate\":16000,\"vocabulary\":null,\"volume\":50";
  // Whether a context is sent depends on mode and command: the recognizer's stop drops the one its
  // start would send, the voiceprint start drops it too, and the stops of the virtual assistant
  // and the transcriber carry it. Each text ends in a newline except the synthesis stop, which is
  // a bare {}.
  const GoldenCase cases[] = {
      {"recognizer start defaults", 0, Nothing, Start,
       "{" + Header("StartRecognition", "SpeechRecognizer") + ",\"payload\":{\"format\":\"pcm\",\"sample_rate\":16000}}\n"},
      {"recognizer start with switches", 0,
       [](IKivRequestParam& p) {
         p.setParam("enable_intermediate_result", "true");
         // An explicit false is sent as false; a switch that was not set is missing from the
         // payload.
         p.setParam("enable_decoder_vad", "false");
         p.setParam("max_start_silence", "3000");
         p.setParam("max_end_silence", "800");
         // Has no counterpart in the expected payload: -5 is left out instead of being sent.
         p.setParam("max_alternates", "-5");
         p.setParam("vocabulary_id", "v1");
         p.setContext("{\"app\":{\"name\":\"x\"}}");
       },
       Start,
       "{\"context\":{\"app\":{\"name\":\"x\"}}," + Header("StartRecognition", "SpeechRecognizer") +
           ",\"payload\":{\"enable_decoder_vad\":false,\"enable_intermediate_result\":true,\"format\":\"pcm\","
           "\"max_end_silence\":800,\"max_start_silence\":3000,\"sample_rate\":16000,\"vocabulary_id\":\"v1\"}}\n"},
      {"recognizer stop", 0, [](IKivRequestParam& p) { p.setContext("{\"app\":{}}"); }, Stop,
       "{" + Header("StopRecognition", "SpeechRecognizer") + "}\n"},
      {"wwv start defaults", 1, Nothing, Start,
       "{" + Header("StartVerification", "WakeWordVerifier") +
           ",\"payload\":{\"format\":\"opus\",\"model_id\":\"\",\"sample_rate\":16000,\"wake_word\":\"\"}}\n"},
      {"wwv stop", 1, Nothing, Stop, "{" + Header("StopVerification", "WakeWordVerifier") + "}\n"},
      {"synthesis text only", 2, [](IKivRequestParam& p) { p.setParam("text", "hello"); }, Start,
       "{" + Header("StartSynthesis", "SpeechSynthesizer") +
           ",\"payload\":{\"enable_subtitle\":false,\"format\":\"\",\"sample_rate\":16000,\"text\":\"hello\","
           "\"voice\":\"\"}}\n"},
      {"synthesis rates", 2,
       [](IKivRequestParam& p) {
         // Zero is a real volume here and is sent, whereas the speech_rate of -1000 on the next
         // line does not appear in the expected payload.
         p.setParam("volume", "0");
         p.setParam("speech_rate", "-1000");
         p.setParam("pitch_rate", "20");
         // The text "2" turns into the JSON value true.
         p.setParam("enable_subtitle", "2");
       },
       Start,
       "{" + Header("StartSynthesis", "SpeechSynthesizer") +
           ",\"payload\":{\"enable_subtitle\":true,\"format\":\"\",\"pitch_rate\":20,\"sample_rate\":16000,"
           "\"text\":\"\",\"voice\":\"\",\"volume\":0}}\n"},
      {"synthesis has no stop", 2, Nothing, Stop, "{}"},
      {"dialog assistant start defaults", 6, Nothing, Start,
       "{" + Header("StartRecognition", "DialogAssistant") +
           ",\"payload\":{\"enable_decoder_vad\":false,\"enable_gender_detection\":false,"
           "\"enable_inverse_text_normalization\":true,\"enable_rich_result\":true,\"enable_voice_detection\":false,"
           "\"enable_voice_recognition\":false,\"enable_wake_word_verification\":false,\"format\":\"pcm\","
           "\"query\":\"\",\"query_context\":\"\",\"query_params\":null,\"sample_rate\":16000,\"session_id\":\"\","
           "\"vocabulary\":null}}\n"},
      {"dialog assistant execute", 6,
       [](IKivRequestParam& p) {
         p.setParam("query", "weather");
         // Parsed before it is sent: the payload holds a JSON array, not a quoted string.
         p.setParam("query_params", "[{\"a\":1}]");
         // A key the object does not know becomes a text member of the payload, in this command as
         // well as in the start command.
         p.setParam("extra", "e");
       },
       [](IKivRequestParam& p) { return p.getExecuteDialogCommand(); },
       "{" + Header("ExecuteDialog", "DialogAssistant") +
           ",\"payload\":{\"extra\":\"e\",\"query\":\"weather\",\"query_context\":\"\",\"query_params\":[{\"a\":1}],"
           "\"session_id\":\"\"}}\n"},
      {"dialog assistant control", 6, Nothing, Control,
       "{" + Header("StopWakeWordVerification", "DialogAssistant") + "}\n"},
      {"assistant v3 start", 3,
       [](IKivRequestParam& p) {
         // Compared with mode 6, this payload has dialog_context and dialog_params in place of
         // query_context and query_params, and no session_id.
         p.setParam("wwv_format", "opus");
         p.setParam("dialog_id", "d1");
         p.setParam("handle_dialog_after_stop", "true");
       },
       Start,
       "{" + Header("StartRecognition", "SorvikAssistant.v3") +
           ",\"payload\":{\"dialog_context\":\"\",\"dialog_id\":\"d1\",\"dialog_params\":null,"
           "\"enable_decoder_vad\":false,\"enable_gender_detection\":false,"
           "\"enable_inverse_text_normalization\":true,\"enable_rich_result\":true,\"enable_voice_detection\":false,"
           "\"enable_voice_recognition\":false,\"enable_wake_word_verification\":false,\"format\":\"pcm\","
           "\"handle_dialog_after_stop\":true,\"sample_rate\":16000,\"vocabulary\":null,\"wwv_format\":\"opus\"}}\n"},
      {"voiceprint recognition start", 4, [](IKivRequestParam& p) { p.setContext("{\"app\":{}}"); }, Start,
       "{" + Header("StartRecognition", "VoiceprintRecognizer") +
           ",\"payload\":{\"format\":\"pcm\",\"group_id\":\"\",\"sample_rate\":16000,\"service_id\":\"\"}}\n"},
      {"voiceprint delete without user", 5, [](IKivRequestParam& p) { p.setParam("group_id", "g"); }, Control,
       "{" + Header("Delete", "VoiceprintRecognizer") + ",\"payload\":{\"group_id\":\"g\",\"service_id\":\"\"}}\n"},
      {"voiceprint start update", 5, [](IKivRequestParam& p) { p.setParam("user_id", "u"); },
       [](IKivRequestParam& p) { return p.getStartUpdateCommand(); },
       "{" + Header("StartUpdate", "VoiceprintRecognizer") +
           ",\"payload\":{\"format\":\"pcm\",\"group_id\":\"\",\"sample_rate\":16000,\"service_id\":\"\","
           "\"user_id\":\"u\"}}\n"},
      {"voiceprint stop update", 5, Nothing, [](IKivRequestParam& p) { return p.getStopUpdateCommand(); },
       "{" + Header("StopUpdate", "VoiceprintRecognizer") + "}\n"},
      {"virtual assistant start defaults", 7, Nothing, Start,
       "{" + Header("StartTask", "VirtualAssistant") + ",\"payload\":{" + va_defaults + "}}\n"},
      {"virtual assistant start with jobs and aliases", 7,
       [](IKivRequestParam& p) {
         p.setParam("start_jobs", "[\"asr\",\"dialog\"]");
         // This key and the next two travel under other names: voice_print_group_id as
         // voiceprint_group_id, customization_id as speech_customization_id and tts_format as
         // tts_output_foramt.
         p.setParam("voice_print_group_id", "g1");
         p.setParam("customization_id", "c1");
         p.setParam("tts_format", "pcm");
         // Zero counts as not set for this limit, so the expected payload has no
         // max_start_silence.
         p.setParam("max_start_silence", "0");
         p.setParam("enable_voice_detection", "true");
         // The start command attaches any JSON value as context, here a bare number. The control
         // case below sets the same context and must not send it.
         p.setContext("42");
       },
       Start,
       "{\"context\":42," + Header("StartTask", "VirtualAssistant") +
           ",\"payload\":{\"dialog_context\":\"\",\"dialog_params\":null,\"enable_rich_result\":true,"
           "\"enable_voice_detection\":true,\"format\":\"pcm\",\"method\":0,\"pitch_rate\":0,\"sample_rate\":16000,"
           "\"session_id\":\"\",\"speech_customization_id\":\"c1\",\"speech_rate\":0,"
           "\"start_jobs\":[\"asr\",\"dialog\"],\"stop_jobs\":null,\"tts_output_foramt\":\"pcm\","
           "\"tts_output_sample_rate\":16000,\"vocabulary\":null,\"voiceprint_group_id\":\"g1\",\"volume\":50}}\n"},
      {"virtual assistant control drops a non-container context", 7,
       [](IKivRequestParam& p) {
         // The control payload holds nothing but the two job lists; the one that was not set is
         // sent as null.
         p.setParam("stop_jobs", "[\"asr\"]");
         p.setContext("42");
       },
       Control,
       "{" + Header("ControlJob", "VirtualAssistant") + ",\"payload\":{\"start_jobs\":null,\"stop_jobs\":[\"asr\"]}}\n"},
      {"virtual assistant stop", 7, [](IKivRequestParam& p) { p.setContext("{\"b\":1,\"a\":2}"); }, Stop,
       "{\"context\":{\"a\":2,\"b\":1}," + Header("StopTask", "VirtualAssistant") + ",\"payload\":{}}\n"},
      {"transcriber start", 8,
       [](IKivRequestParam& p) {
         // The text passes through single precision. The float nearest to 0.3 is written out with
         // double digits, hence 0.30000001192092896 in the expected text.
         p.setParam("speech_noise_threshold", "0.3");
         p.setParam("max_sentence_silence", "500");
         p.setParam("disfluency", "false");
       },
       Start,
       "{" + Header("StartTranscription", "SpeechTranscriber") +
           ",\"payload\":{\"disfluency\":false,\"format\":\"pcm\",\"max_sentence_silence\":500,\"sample_rate\":16000,"
           "\"speech_noise_threshold\":0.30000001192092896}}\n"},
      {"transcriber threshold zero", 8, [](IKivRequestParam& p) { p.setParam("speech_noise_threshold", "0"); }, Start,
       "{" + Header("StartTranscription", "SpeechTranscriber") +
           ",\"payload\":{\"format\":\"pcm\",\"sample_rate\":16000,\"speech_noise_threshold\":0}}\n"},
      {"transcriber control header only", 8, [](IKivRequestParam& p) { p.setParam("customization_id", ""); }, Control,
       "{" + Header("ControlTranscriber", "SpeechTranscriber") + "}\n"},
      {"transcriber control with customization", 8, [](IKivRequestParam& p) { p.setParam("customization_id", "c"); },
       Control,
       "{" + Header("ControlTranscriber", "SpeechTranscriber") + ",\"payload\":{\"customization_id\":\"c\"}}\n"},
      {"transcriber stop carries the context", 8, [](IKivRequestParam& p) { p.setContext("{\"z\":1,\"a\":[]}"); },
       Stop, "{\"context\":{\"a\":[],\"z\":1}," + Header("StopTranscription", "SpeechTranscriber") + "}\n"},
  };
  LogCapture quiet;
  for (const GoldenCase& c : cases) {
    // A new object for each case, so that no parameter or context leaks from one case into the
    // next.
    auto param = Make(c.mode);
    c.setup(*param);
    EXPECT_EQ(Stable(c.command(*param)), c.expected) << c.label;
  }
}

// The task id belongs to the object and stays the same over its commands. The message id is drawn
// anew for each command built.
TEST(RequestParam, CommandsShareTheTaskIdAndGetFreshMessageIds) {
  auto param = CreateKivRequestParam(kKivModeRecognizer);
  ASSERT_EQ(param->taskId().size(), 32u);
  const std::string start = param->getStartCommand();
  // Has to be copied before the next getter runs, because building the stop command replaces the
  // id held by the object.
  const std::string first_id = param->messageId();
  const std::string stop = param->getStopCommand();
  EXPECT_NE(param->messageId(), first_id);
  // name() reports the command built last, not the one the object started with.
  EXPECT_EQ(param->name(), "StopRecognition");
  EXPECT_NE(start.find(param->taskId()), std::string::npos);
  EXPECT_NE(stop.find(param->taskId()), std::string::npos);
  EXPECT_TRUE(std::regex_match(first_id, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(CreateKivRequestParam(kKivModeRecognizer)->taskId(), param->taskId());
}

// Covers what setParam answers and what then reaches the payload, which are separate matters: a
// value can be answered with 0 and still be missing from the command.
TEST(RequestParam, SetParamRules) {
  LogCapture capture;
  auto va = Make(kKivModeVirtualAssistant);
  // An absent value is refused before it can replace the default format.
  EXPECT_EQ(va->setParam("format", nullptr), -1);
  // Custom parameters: the first value wins and replaces a same-named member.
  EXPECT_EQ(va->setParam("enable_rich_result", "maybe"), 0);
  // Also answered with 0, although "maybe" was stored first and is the text that the start command
  // must show.
  EXPECT_EQ(va->setParam("enable_rich_result", "later"), 0);
  EXPECT_TRUE(capture.Contains("enable_rich_result is invalid, but it will add to custom", "Xelt::SvAssistantRequestParamV4"));
  // Job lists must be arrays; a refused value keeps the old one.
  EXPECT_EQ(va->setParam("start_jobs", "[\"wwv\"]"), 0);
  // Valid JSON of the wrong kind is refused and quoted in the log, while the unparsable "[oops" is
  // described by its length alone.
  EXPECT_EQ(va->setParam("start_jobs", "{\"a\":1}"), -1);
  EXPECT_TRUE(capture.Contains("{\"a\":1} is not a json array"));
  EXPECT_EQ(va->setParam("start_jobs", "[oops"), -1);
  EXPECT_TRUE(capture.Contains("<5 bytes, not JSON> is invalid json"));  // not shown: it may hold anything
  EXPECT_EQ(va->setParam("vocabulary", "\"word\""), -1);  // strict: root must be a container
  // The same bare string that vocabulary refuses is accepted here and sent as a JSON string.
  EXPECT_EQ(va->setParam("dialog_params", "\"word\""), 0);
  EXPECT_EQ(va->setParam("FileEncoding", "latin1"), -1);
  EXPECT_TRUE(capture.Contains("file encoding can't support this format: latin1"));
  // Switch texts are case-sensitive. Unlike "maybe" above, this one is not kept as a custom
  // parameter either, so the command must not mention the key at all.
  EXPECT_EQ(va->setParam("enable_intermediate_result", "TRUE"), 0);  // leaves the switch unset
  const std::string start = va->getStartCommand();
  EXPECT_NE(start.find("\"enable_rich_result\":\"maybe\""), std::string::npos) << start;
  EXPECT_NE(start.find("\"start_jobs\":[\"wwv\"]"), std::string::npos);
  EXPECT_NE(start.find("\"dialog_params\":\"word\""), std::string::npos);
  EXPECT_EQ(start.find("enable_intermediate_result"), std::string::npos);
  // Written while the start command is built, so it can be checked only after getStartCommand.
  EXPECT_TRUE(capture.Contains("payload[enable_rich_result] = maybe"));

  auto da = Make(kKivModeDialogAssistant);
  da->setParam("enable_voice_detection", "true");
  da->setParam("enable_voice_detection", "false");  // set-only: stays set
  da->setParam("max_end_silence", "700");
  // Parsed as 0 and ignored, which leaves the 700 from the line before in the command.
  da->setParam("max_end_silence", "0");  // not above 0: the earlier value stays
  const std::string da_start = da->getStartCommand();
  EXPECT_NE(da_start.find("\"enable_voice_detection\":true"), std::string::npos);
  EXPECT_NE(da_start.find("\"max_end_silence\":700"), std::string::npos);

  auto base = Make(kKivModeRecognizer);
  base->setParam("DirectHost", "true");
  EXPECT_TRUE(base->directHost());
  // Anything but the exact text "true" is not merely ignored: "TRUE" switches off what the earlier
  // call switched on.
  base->setParam("DirectHost", "TRUE");
  EXPECT_FALSE(base->directHost());
  // Leading blanks are skipped, the sign is kept and reading ends at the first character that is
  // no digit, so "  -7s" gives -7. Negative values are stored as they are, and text without digits
  // gives 0.
  base->setParam("TimeOut", "  -7s");
  EXPECT_EQ(base->timeoutSeconds(), -7);
  base->setParam("TimeOut", "none");
  EXPECT_EQ(base->timeoutSeconds(), 0);
  base->setParam("Host", "10.1.2.3");
  EXPECT_EQ(base->directAddress(), "10.1.2.3");
}

// What counts as a usable context differs by mode. A context that is not usable must not stop the
// command: it is built without one, and the failure shows only in the log.
TEST(RequestParam, ContextRules) {
  struct Case {
    int mode;
    const char* context;
    const char* expected_context;  // null: not attached
    bool logs_failure;
  };
  // The wake word verifier takes any text that parses, even a bare string or an object with a //
  // comment inside. The recognizer asks for an app member that is not null, so {"device":{}} and
  // {"app":null} are turned down although both are valid JSON.
  const Case cases[] = {
      {kKivModeWakeWordVerifier, "{", nullptr, true},
      {kKivModeWakeWordVerifier, "\"text\"", "\"context\":\"text\"", false},
      {kKivModeWakeWordVerifier, "{\"b\":1,// note\n\"a\":2}", "\"context\":{\"a\":2,\"b\":1}", false},
      {kKivModeRecognizer, "{\"app\":{}}", "\"context\":{\"app\":{}}", false},
      {kKivModeRecognizer, "{\"device\":{}}", nullptr, true},
      {kKivModeRecognizer, "{\"app\":null}", nullptr, true},
      {kKivModeVirtualAssistant, "7", "\"context\":7", false},
      {kKivModeSynthesis, "{", nullptr, true},
  };
  for (const Case& c : cases) {
    // One capture per case, so that a failure logged for one context is not counted for the next.
    LogCapture capture;
    auto param = Make(c.mode);
    param->setContext(c.context);
    const std::string start = param->getStartCommand();
    if (c.expected_context != nullptr) {
      // rfind with position 0 can match only at the start of the text. The context must therefore
      // come directly after the opening brace and right before the header.
      EXPECT_EQ(start.rfind(std::string("{") + c.expected_context + ",\"header\"", 0), 0u) << c.context << " " << start;
    } else {
      EXPECT_EQ(start.find("\"context\""), std::string::npos) << c.context;
    }
    // The same message covers text that does not parse and valid JSON that the mode does not
    // accept.
    EXPECT_EQ(capture.Contains("parse context failed"), c.logs_failure) << c.context;
  }
  // The synthesis service reports an unusable context as a warning.
  LogCapture capture;
  auto synthesis = Make(kKivModeSynthesis);
  synthesis->setContext("{");
  synthesis->getStartCommand();
  int warnings = 0;
  for (const auto& e : capture.Entries()) {
    if (e.text == "parse context failed") {
      EXPECT_EQ(e.priority, 5);
      ++warnings;
    }
  }
  // Counted rather than searched for: a single command must report the bad context exactly once.
  EXPECT_EQ(warnings, 1);
}

TEST(RequestParam, ExtendParamMembersKeepTheirTypes) {
  LogCapture quiet;
  auto va = Make(kKivModeVirtualAssistant);
  // The members of this object are spread into the payload itself; extend_param is not sent as a
  // member of its own. A known name replaces the default, so volume goes from 50 to 80.
  va->setParam("extend_param",
               "{\"volume\":80,\"ratio\":0.1,\"whole\":2.0,\"big\":3000000000,\"list\":[1],\"none\":null,"
               "\"flag\":true,\"name\":\"n\",\"obj\":{\"k\":1}}");
  const std::string start = va->getStartCommand();
  SCOPED_TRACE(start);
  EXPECT_NE(start.find("\"volume\":80"), std::string::npos);
  // Fractions pass through single precision: the float nearest to 0.1 is written as
  // 0.10000000149011612.
  EXPECT_NE(start.find("\"ratio\":0.10000000149011612"), std::string::npos);
  // The character class after the 2 matters: a plain search for "whole":2 would also accept 2.0 or
  // 25.
  EXPECT_TRUE(std::regex_search(start, std::regex("\"whole\":2[,}]")));
  // Floats between 2^31 and 2^32 are 256 apart, and 3000000000 is 256 times 11718750, so the
  // narrowing loses nothing. The value is above INT32_MAX, so writing it as a signed 32-bit
  // integer would change it.
  EXPECT_NE(start.find("\"big\":3000000000"), std::string::npos);  // through single precision, still whole
  // Lists and nulls are the two kinds that are dropped from the object instead of being passed on.
  EXPECT_EQ(start.find("\"list\""), std::string::npos);
  EXPECT_EQ(start.find("\"none\""), std::string::npos);
  EXPECT_NE(start.find("\"flag\":true"), std::string::npos);
  EXPECT_NE(start.find("\"name\":\"n\""), std::string::npos);
  EXPECT_NE(start.find("\"obj\":{\"k\":1}"), std::string::npos);

  auto broken = Make(kKivModeVirtualAssistant);
  LogCapture capture;
  broken->setParam("extend_param", "{nope");
  // Text that does not parse adds nothing to the payload, and the log gives its length instead of
  // its content.
  EXPECT_EQ(broken->getStartCommand().find("nope"), std::string::npos);
  EXPECT_TRUE(capture.Contains("<5 bytes, not JSON> is invalid json"));
}

TEST(RequestParam, AppKeyAndTokenNeverLogged) {
  const int level = GetLogLevel();
  // Opens the log to its most detailed level, so that the checks below also cover the lines a
  // normal level would suppress. The level outlives this test, which is why the old one is put
  // back at the end.
  SetLogLevel(kLogLevelVerbose);
  LogCapture capture;
  // Runs through each mode, since the modes build their payloads differently and log on their own.
  // The start and stop commands are built because the payload lines are written only then.
  for (int mode = 0; mode <= 8; ++mode) {
    auto param = CreateKivRequestParam(mode);
    param->setParam("appkey", "SECRET-APPKEY");
    param->setToken("SECRET-TOKEN");
    // Unknown keys travel as custom payload members; credential-like ones
    // stay hidden in the payload line too.
    param->setParam("access_token", "SECRET-CUSTOM");
    // Sets the context through setParam rather than setContext, with the ticket nested two levels
    // down where a check of the outer key alone would not see it.
    param->setParam("context", R"({"app":{"name":"n"},"custom":{"ticket":"SECRET-TICKET"}})");
    param->getStartCommand();
    param->getStopCommand();
  }
  EXPECT_TRUE(capture.NeverMentions("SECRET-APPKEY"));
  EXPECT_TRUE(capture.NeverMentions("SECRET-TOKEN"));
  EXPECT_TRUE(capture.NeverMentions("SECRET-CUSTOM"));
  EXPECT_TRUE(capture.NeverMentions("SECRET-TICKET"));
  // Shows that the payload line was really logged. Without it, the NeverMentions checks would also
  // pass if nothing had been captured.
  EXPECT_TRUE(capture.Contains("payload[access_token] = <hidden>"));
  SetLogLevel(level);
  EXPECT_EQ(CreateKivRequestParam(9), nullptr);
}

// Neither conversion reports an error: text without a leading number gives 0, just like a real
// "0", so a caller cannot tell the two apart.
TEST(RequestParam, DecimalConversions) {
  // Values beyond 32 bits are clamped to the nearer limit instead of wrapping: 99999999999 gives
  // INT32_MAX and its negative INT32_MIN.
  const std::pair<const char*, int32_t> ints[] = {
      {"16000", 16000}, {"  +12x", 12}, {"-5", -5}, {"abc", 0}, {"", 0}, {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN}};
  for (const auto& [text, value] : ints) EXPECT_EQ(ParamTextToInt(text), value) << text;
  EXPECT_FLOAT_EQ(ParamTextToFloat(" 0.25e1"), 2.5f);
  EXPECT_EQ(ParamTextToFloat("x"), 0.0f);
  // Too large for a float, and the answer is 0, not infinity or the largest float. This differs
  // from the integer conversion, which clamps.
  EXPECT_EQ(ParamTextToFloat("1e999"), 0.0f);
}

}  // namespace
