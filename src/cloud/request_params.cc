/*
 * Builds the JSON commands of nine speech service modes. Each constructor declares the mode's keys
 * with a kind and a starting value; the command methods later read the current values back through
 * Text, Number, Real and JsonValue, fill a payload and hand it to FinishCommand with the header
 * from BeginCommand. A command therefore reflects the values set before it is asked for. Starting
 * values such as -1 or -1000 mark a key as not given, and the payload then goes without it. A key
 * has to be declared before it is read, and CreateKivRequestParam picks the class by mode.
 */
#include "cloud/request_params.h"

#include <climits>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"

namespace {

// Adds a text member only when the text is not empty.
void AddIfNotEmpty(Json::Value* payload, const char* member, const std::string& text) {
  if (!text.empty()) (*payload)[member] = text;
}

// Adds a tri-state switch as a boolean only when it was set.
void AddIfSet(Json::Value* payload, const char* member, int32_t tri_state) {
  // 0 gives false and 1 gives true; -1, the starting value, and other numbers such as 2 leave the
  // member out.
  if (tri_state == 0 || tri_state == 1) (*payload)[member] = tri_state == 1;
}

// Zero is left out like the starting -1, so this helper suits only members for which 0 need not be
// sent: 800 is written, 0 and -1 are not.
void AddIfPositive(Json::Value* payload, const char* member, int32_t number) {
  if (number > 0) (*payload)[member] = number;
}

// A real held in single precision, written with all the digits of its
// double value (0.3f is written 0.30000001192092896).
Json::Value SinglePrecision(float value) { return Json::Value(static_cast<double>(value)); }

}  // namespace

// ---------------------------------------------------------------- mode 0

namespace {
// One list drives both the constructor's declarations and the start command, so a name added here
// is declared and sent alike; the key is also the payload member's name.
constexpr const char* kRecognizerSwitches[] = {
    "enable_decoder_vad",        "enable_intermediate_result",        "enable_sentence_detection",
    "enable_punctuation_prediction", "enable_word_level_result", "enable_inverse_text_normalization",
    "enable_voice_detection",
};
}  // namespace

KivRequestParam::KivRequestParam()
    : IKivRequestParam(kKivModeRecognizer, "KivRequestParam", "SpeechRecognizer", "UTF-8") {
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  // -1 means not given for these three limits: it fails the test for a positive number in the
  // start command.
  Declare("max_start_silence", Kind::kInteger, -1);
  Declare("max_end_silence", Kind::kInteger, -1);
  Declare("max_alternates", Kind::kInteger, -1);
  for (const char* key : kRecognizerSwitches) Declare(key, Kind::kTriState, -1);
  Declare("customization_id", Kind::kText);
  Declare("vocabulary", Kind::kJsonLenient);
  Declare("class_vocabularies", Kind::kJsonLenient);
}

void KivRequestParam::LogSetParam(const char* key, const char* value) {
  LogI(tag(), "setParam %s : %s", key, value);
}

// With nothing set, the named members are just format "pcm" and sample_rate 16000, since the
// limits and switches stand at -1 and the texts and vocabularies are empty.
std::string KivRequestParam::getStartCommand() {
  Json::Value header = BeginCommand("StartRecognition");
  Json::Value payload(Json::objectValue);
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  AddIfPositive(&payload, "max_start_silence", Number("max_start_silence"));
  AddIfPositive(&payload, "max_end_silence", Number("max_end_silence"));
  AddIfPositive(&payload, "max_alternates", Number("max_alternates"));
  for (const char* key : kRecognizerSwitches) AddIfSet(&payload, key, Number(key));
  AddIfNotEmpty(&payload, "customization_id", Text("customization_id"));
  // A null value means that no vocabulary was given, and the member is then omitted, not written
  // as null.
  if (!JsonValue("vocabulary").isNull()) payload["vocabulary"] = JsonValue("vocabulary");
  if (!JsonValue("class_vocabularies").isNull()) payload["class_vocabularies"] = JsonValue("class_vocabularies");
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kObjectWithApp);
}

std::string KivRequestParam::getStopCommand() {
  return FinishCommand(BeginCommand("StopRecognition"), nullptr, ContextRule::kNone);
}

// ---------------------------------------------------------------- mode 1

WakeWordVerifierRequestParam::WakeWordVerifierRequestParam()
    : IKivRequestParam(kKivModeWakeWordVerifier, "WWVRequestParam", "WakeWordVerifier", "UTF-8") {
  Declare("FileEncoding", Kind::kEncoding, "UTF-8");
  // This mode starts from "opus", not "pcm" as the recogniser does, so a caller who streams
  // anything else has to set the format.
  Declare("format", Kind::kText, "opus");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("model_id", Kind::kText);
  Declare("wake_word", Kind::kConvertedText);
}

std::string WakeWordVerifierRequestParam::getStartCommand() {
  Json::Value header = BeginCommand("StartVerification");
  Json::Value payload(Json::objectValue);
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  // Both this and the wake word are written even when empty, so the members are present in each
  // start.
  payload["model_id"] = Text("model_id");
  payload["wake_word"] = Text("wake_word");
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenient);
}

std::string WakeWordVerifierRequestParam::getStopCommand() {
  return FinishCommand(BeginCommand("StopVerification"), nullptr, ContextRule::kNone);
}

// ---------------------------------------------------------------- mode 2

namespace {
// Marks a rate or the volume as not given. -1 would not do here, because 0 and small negative
// numbers have to get through as values.
constexpr int32_t kRateNotGiven = -1000;
}

SynthesisRequestParam::SynthesisRequestParam()
    : IKivRequestParam(kKivModeSynthesis, "SynthesisRequestParam", "SpeechSynthesizer", "") {
  Declare("FileEncoding", Kind::kEncoding, "UTF-8");
  Declare("text", Kind::kConvertedText);
  Declare("voice", Kind::kText);
  Declare("format", Kind::kText);
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("volume", Kind::kInteger, kRateNotGiven);
  Declare("speech_rate", Kind::kInteger, kRateNotGiven);
  Declare("pitch_rate", Kind::kInteger, kRateNotGiven);
  // Every caller sets it for each text; until then subtitles are off.
  Declare("enable_subtitle", Kind::kNumericFlag, 0);
}

std::string SynthesisRequestParam::getStartCommand() {
  Json::Value header = BeginCommand("StartSynthesis");
  Json::Value payload(Json::objectValue);
  payload["text"] = Text("text");
  payload["voice"] = Text("voice");
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  // Kept as a number but sent as a JSON boolean, so 0 goes out as false and is not left out.
  payload["enable_subtitle"] = Number("enable_subtitle") != 0;
  for (const char* key : {"volume", "speech_rate", "pitch_rate"}) {
    // Strictly above the mark: a speech_rate of -200 and a volume of 0 are both written, while an
    // untouched -1000 is skipped. AddIfPositive would lose the first two.
    if (Number(key) > kRateNotGiven) payload[key] = Number(key);
  }
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenientWarning);
}

// No stop command is built for this mode; the answer is an empty JSON object without a header.
std::string SynthesisRequestParam::getStopCommand() { return "{}"; }

// ---------------------------------------------------------------- modes 3, 6

namespace {
constexpr const char* kAssistantFlags[] = {
    "enable_voice_recognition", "enable_decoder_vad", "enable_wake_word_verification", "enable_gender_detection",
    "enable_voice_detection",
};
}  // namespace

// The flag picks which of two key sets is declared. getStartCommand branches on the same flag, so
// a key moved to one side here has to move there too, or it would be read without having been
// declared.
AssistantRequestParamBase::AssistantRequestParamBase(int mode, const char* tag, const char* name_space,
                                                     bool dialog_assistant)
    : IKivRequestParam(mode, tag, name_space, "UTF-8"), dialog_assistant_(dialog_assistant) {
  Declare("FileEncoding", Kind::kEncoding, "UTF-8");
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("voiceprint_service_id", Kind::kText);
  Declare("voice_print_group_id", Kind::kText);
  Declare("query", Kind::kText);
  Declare("speech_model", Kind::kText);
  Declare("wake_word_model", Kind::kText);
  Declare("vocabulary", Kind::kJsonLenient);
  Declare("wake_word", Kind::kConvertedText);
  // These start at 0 and the start command writes all five, so a flag nobody set goes out as
  // false, not missing as a tri-state switch would be.
  for (const char* key : kAssistantFlags) Declare(key, Kind::kSetOnlyFlag, 0);
  Declare("max_start_silence", Kind::kPositiveInteger, -1);
  Declare("max_end_silence", Kind::kPositiveInteger, -1);
  Declare("handle_dialog_after_stop", Kind::kSetOnlyFlag, 0);
  if (dialog_assistant) {
    Declare("session_id", Kind::kText);
    Declare("query_context", Kind::kText);
    Declare("query_params", Kind::kJsonLenient);
  } else {
    Declare("wwv_format", Kind::kText);
    Declare("dialog_id", Kind::kText);
    Declare("dialog_context", Kind::kText);
    Declare("dialog_params", Kind::kJsonLenient);
  }
}

std::string AssistantRequestParamBase::getStartCommand() {
  Json::Value header = BeginCommand("StartRecognition");
  Json::Value payload(Json::objectValue);
  payload["enable_inverse_text_normalization"] = true;
  payload["enable_rich_result"] = true;
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  AddIfNotEmpty(&payload, "voiceprint_service_id", Text("voiceprint_service_id"));
  // The key and the member differ in spelling: callers set voice_print_group_id, and it is sent as
  // voiceprint_group_id. Both spellings have to stay, one for the callers and one for the server.
  AddIfNotEmpty(&payload, "voiceprint_group_id", Text("voice_print_group_id"));
  if (dialog_assistant_) {
    payload["session_id"] = Text("session_id");
    payload["query_context"] = Text("query_context");
    // In this branch an empty query is still sent, and query_params is written even when it is
    // null.
    payload["query"] = Text("query");
    payload["query_params"] = JsonValue("query_params");
  } else {
    AddIfNotEmpty(&payload, "wwv_format", Text("wwv_format"));
    payload["dialog_id"] = Text("dialog_id");
    payload["dialog_context"] = Text("dialog_context");
    payload["dialog_params"] = JsonValue("dialog_params");
  }
  AddIfNotEmpty(&payload, "speech_model", Text("speech_model"));
  AddIfNotEmpty(&payload, "wake_word_model", Text("wake_word_model"));
  // Written without a test, so a null vocabulary goes out as JSON null.
  payload["vocabulary"] = JsonValue("vocabulary");
  AddIfNotEmpty(&payload, "wake_word", Text("wake_word"));
  for (const char* key : kAssistantFlags) payload[key] = Number(key) != 0;
  AddIfPositive(&payload, "max_start_silence", Number("max_start_silence"));
  AddIfPositive(&payload, "max_end_silence", Number("max_end_silence"));
  // Sent only as true; when the flag is 0 the member is missing, unlike the five flags above.
  if (Number("handle_dialog_after_stop") != 0) payload["handle_dialog_after_stop"] = true;
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenient);
}

std::string AssistantRequestParamBase::getControlCommand() {
  return FinishCommand(BeginCommand("StopWakeWordVerification"), nullptr, ContextRule::kNone);
}

// The stop goes through the same context rule as the start, whereas the control command asks for
// no context.
std::string AssistantRequestParamBase::getStopCommand() {
  return FinishCommand(BeginCommand("StopRecognition"), nullptr, ContextRule::kLenient);
}

SorvikAssistantRequestParam::SorvikAssistantRequestParam()
    : AssistantRequestParamBase(kKivModeAssistantV3, "SvAssistantRequestParam", "SorvikAssistant.v3", false) {}

void SorvikAssistantRequestParam::LogSetParam(const char* key, const char* value) {
  LogI(tag(), "sorvik setParam %s %s", key, value);
}

// The values cannot be read back through this class: each key gives an empty text, whatever was
// set.
std::string SorvikAssistantRequestParam::getParam(const char*) { return std::string(); }

DialogAssistantRequestParam::DialogAssistantRequestParam()
    : AssistantRequestParamBase(kKivModeDialogAssistant, "DialogAssistantRequestParam", "DialogAssistant", true) {}

void DialogAssistantRequestParam::LogSetParam(const char* key, const char* value) {
  LogI(tag(), "setParam %s : %s", key, value);
}

std::string DialogAssistantRequestParam::getParam(const char* key) {
  // The guard keeps a null key away from %s, for which a null pointer is undefined behaviour.
  LogI(tag(), "getParam %s", key != nullptr ? key : "");
  return std::string();
}

// Uses the same query and session slots as the start command, so the caller sets the new query
// first; otherwise the one from the start is sent again.
std::string DialogAssistantRequestParam::getExecuteDialogCommand() {
  Json::Value header = BeginCommand("ExecuteDialog");
  Json::Value payload(Json::objectValue);
  payload["query"] = Text("query");
  payload["session_id"] = Text("session_id");
  payload["query_params"] = JsonValue("query_params");
  payload["query_context"] = Text("query_context");
  AddCustomParams(&payload, CustomLog::kInfo);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenient);
}

// ---------------------------------------------------------------- modes 4, 5

VprRequestParam::VprRequestParam()
    : IKivRequestParam(kKivModeVoiceprintRecognizer, "VprRequestParam", "VoiceprintRecognizer", "") {
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("service_id", Kind::kText);
  Declare("group_id", Kind::kText);
}

// The service and group ids are written even when empty, and no context is asked for.
std::string VprRequestParam::getStartCommand() {
  Json::Value header = BeginCommand("StartRecognition");
  Json::Value payload(Json::objectValue);
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  payload["service_id"] = Text("service_id");
  payload["group_id"] = Text("group_id");
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kNone);
}

std::string VprRequestParam::getStopCommand() {
  return FinishCommand(BeginCommand("StopRecognition"), nullptr, ContextRule::kNone);
}

VpmRequestParam::VpmRequestParam()
    : IKivRequestParam(kKivModeVoiceprintManager, "VpmRequestParam", "VoiceprintRecognizer", "") {
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("service_id", Kind::kText);
  Declare("group_id", Kind::kText);
  Declare("user_id", Kind::kText);
}

// Registration and update share this body and differ only in the command name, so a member added
// here reaches both.
std::string VpmRequestParam::StartCommand(const char* name) {
  Json::Value header = BeginCommand(name);
  Json::Value payload(Json::objectValue);
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  payload["service_id"] = Text("service_id");
  payload["group_id"] = Text("group_id");
  payload["user_id"] = Text("user_id");
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kNone);
}

std::string VpmRequestParam::getStartCommand() { return StartCommand("StartRegistration"); }
std::string VpmRequestParam::getStartUpdateCommand() { return StartCommand("StartUpdate"); }

// Carries no format or sample rate, unlike the two starts. An empty user_id is left out here,
// whereas StartCommand writes it as an empty text.
std::string VpmRequestParam::getControlCommand() {
  Json::Value header = BeginCommand("Delete");
  Json::Value payload(Json::objectValue);
  payload["service_id"] = Text("service_id");
  payload["group_id"] = Text("group_id");
  AddIfNotEmpty(&payload, "user_id", Text("user_id"));
  AddCustomParams(&payload, CustomLog::kSilent);
  return FinishCommand(std::move(header), &payload, ContextRule::kNone);
}

// Nothing here records which start was sent, so the caller has to pair them: this one goes with
// StartRegistration, and getStopUpdateCommand goes with StartUpdate.
std::string VpmRequestParam::getStopCommand() {
  return FinishCommand(BeginCommand("StopRegistration"), nullptr, ContextRule::kNone);
}

std::string VpmRequestParam::getStopUpdateCommand() {
  return FinishCommand(BeginCommand("StopUpdate"), nullptr, ContextRule::kNone);
}

// ---------------------------------------------------------------- mode 7

namespace {
// All seven start at -1, so each is sent as true or false only after it was set.
constexpr const char* kVirtualAssistantSwitches[] = {
    "enable_intermediate_result", "enable_sentence_detection", "enable_punctuation_prediction",
    "enable_inverse_text_normalization", "enable_voice_detection", "enable_word_level_result",
    "enable_decoder_vad",
};
}  // namespace

SorvikAssistantRequestParamV4::SorvikAssistantRequestParamV4()
    : IKivRequestParam(kKivModeVirtualAssistant, "SvAssistantRequestParamV4", "VirtualAssistant", "UTF-8") {
  Declare("FileEncoding", Kind::kEncoding, "UTF-8");
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("voice_print_group_id", Kind::kText);
  Declare("voiceprint_service_id", Kind::kText);
  Declare("dialog_id", Kind::kText);
  Declare("dialog_context", Kind::kText);
  Declare("dialog_params", Kind::kJsonLenient);
  Declare("speech_model", Kind::kText);
  Declare("customization_id", Kind::kText);
  Declare("wake_word_model", Kind::kText);
  Declare("vocabulary", Kind::kJsonStrict);
  Declare("wake_word", Kind::kConvertedText);
  Declare("extend_param", Kind::kText);
  for (const char* key : kVirtualAssistantSwitches) Declare(key, Kind::kTriState, -1);
  Declare("max_start_silence", Kind::kInteger, -1);
  Declare("max_end_silence", Kind::kInteger, -1);
  Declare("max_alternates", Kind::kInteger, -1);
  Declare("start_jobs", Kind::kJsonArray);
  Declare("stop_jobs", Kind::kJsonArray);
  Declare("voice", Kind::kText);
  Declare("tts_format", Kind::kText);
  Declare("domain", Kind::kText);
  Declare("tts_sample_rate", Kind::kInteger, 16000);
  // 50 and the zeros below are real values, not marks for not given: the start command writes them
  // every time, so an untouched request asks for volume 50.
  Declare("volume", Kind::kInteger, 50);
  Declare("speech_rate", Kind::kInteger, 0);
  Declare("pitch_rate", Kind::kInteger, 0);
  Declare("method", Kind::kInteger, 0);
}

// Several keys change their name on the way out: dialog_id is sent as session_id, customization_id
// as speech_customization_id, voice_print_group_id as voiceprint_group_id and tts_sample_rate as
// tts_output_sample_rate. A caller has to set the first name; the server sees the second.
std::string SorvikAssistantRequestParamV4::getStartCommand() {
  Json::Value header = BeginCommand("StartTask");
  Json::Value payload(Json::objectValue);
  payload["enable_rich_result"] = true;
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  AddIfNotEmpty(&payload, "wake_word", Text("wake_word"));
  AddIfNotEmpty(&payload, "wake_word_model", Text("wake_word_model"));
  AddIfNotEmpty(&payload, "voiceprint_service_id", Text("voiceprint_service_id"));
  AddIfNotEmpty(&payload, "voiceprint_group_id", Text("voice_print_group_id"));
  AddIfNotEmpty(&payload, "speech_model", Text("speech_model"));
  AddIfNotEmpty(&payload, "speech_customization_id", Text("customization_id"));
  payload["vocabulary"] = JsonValue("vocabulary");
  payload["session_id"] = Text("dialog_id");
  payload["dialog_params"] = JsonValue("dialog_params");
  payload["dialog_context"] = Text("dialog_context");
  payload["start_jobs"] = JsonValue("start_jobs");
  payload["stop_jobs"] = JsonValue("stop_jobs");
  payload["tts_output_sample_rate"] = Number("tts_sample_rate");
  AddIfNotEmpty(&payload, "tts_output_foramt", Text("tts_format"));
  AddIfNotEmpty(&payload, "domain", Text("domain"));
  AddIfNotEmpty(&payload, "voice", Text("voice"));
  for (const char* key : {"volume", "speech_rate", "pitch_rate", "method"}) payload[key] = Number(key);
  for (const char* key : kVirtualAssistantSwitches) AddIfSet(&payload, key, Number(key));
  AddIfPositive(&payload, "max_start_silence", Number("max_start_silence"));
  AddIfPositive(&payload, "max_end_silence", Number("max_end_silence"));
  AddIfPositive(&payload, "max_alternates", Number("max_alternates"));
  AddCustomParams(&payload, CustomLog::kDebug);
  // Comes last so that an extend_param member replaces a payload member of the same name:
  // {"volume":80} turns the 50 written above into 80.
  AddExtendParams(&payload);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenient);
}

void SorvikAssistantRequestParamV4::AddExtendParams(Json::Value* payload) const {
  const std::string& text = Text("extend_param");
  if (text.empty()) return;
  Json::Value extend;
  // Bad JSON costs only the extra members; the start command is still built without them.
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &extend)) {
    LogE(tag(), "%s is invalid json", orv::LoggableJson(text).c_str());
    return;
  }
  if (!extend.isObject()) return;  // members without names have nowhere to go
  // For example, {"a":"x","b":2.0,"c":0.3,"d":[1],"e":null} adds a as "x", b as the integer 2 and
  // c as 0.30000001192092896, while d and e are dropped.
  for (const std::string& name : extend.getMemberNames()) {
    const Json::Value& member = extend[name];
    if (member.isNull() || member.isArray()) continue;
    // An object is copied whole, so nulls and arrays nested inside it are kept; the filter above
    // works on the top level only.
    if (member.isString() || member.isBool() || member.isObject()) {
      (*payload)[name] = member;
    } else if (member.isInt()) {  // also a real with no fraction, such as 2.0
      (*payload)[name] = member.asInt();
    } else if (member.isNumeric()) {
      (*payload)[name] = SinglePrecision(static_cast<float>(member.asDouble()));
    }
  }
}

// Reads the same two slots as the start command, so job lists from the start are sent again unless
// the caller has replaced them.
std::string SorvikAssistantRequestParamV4::getControlCommand() {
  Json::Value header = BeginCommand("ControlJob");
  Json::Value payload(Json::objectValue);
  payload["start_jobs"] = JsonValue("start_jobs");
  payload["stop_jobs"] = JsonValue("stop_jobs");
  return FinishCommand(std::move(header), &payload, ContextRule::kStrict);
}

std::string SorvikAssistantRequestParamV4::getStopCommand() {
  Json::Value header = BeginCommand("StopTask");
  // The payload is an empty object here, where the stop commands of the other modes that use
  // FinishCommand pass a null pointer.
  const Json::Value payload(Json::objectValue);
  return FinishCommand(std::move(header), &payload, ContextRule::kStrict);
}

// ---------------------------------------------------------------- mode 8

namespace {
constexpr const char* kTranscriberSwitches[] = {
    "enable_intermediate_result", "enable_punctuation_prediction", "enable_words",
    "enable_inverse_text_normalization", "enable_ignore_sentence_timeout", "disfluency", "vad_model",
};
// Lies below the thresholds that can be sent; 0 and -1 count as given values, so neither could
// serve as the mark.
constexpr float kNoiseThresholdNotGiven = -2.0f;
}  // namespace

SpeechTranscriberRequestParam::SpeechTranscriberRequestParam()
    : IKivRequestParam(kKivModeTranscriber, "SpeechTranscriberRequestParam", "SpeechTranscriber", "UTF-8") {
  Declare("FileEncoding", Kind::kEncoding, "UTF-8");
  Declare("format", Kind::kText, "pcm");
  Declare("sample_rate", Kind::kInteger, 16000);
  Declare("customization_id", Kind::kText);
  Declare("vocabulary_id", Kind::kText);
  Declare("model", Kind::kText);
  for (const char* key : kTranscriberSwitches) Declare(key, Kind::kTriState, -1);
  DeclareReal("speech_noise_threshold", kNoiseThresholdNotGiven);
  Declare("max_sentence_silence", Kind::kInteger, -1);
}

void SpeechTranscriberRequestParam::LogSetParam(const char* key, const char* value) {
  LogI(tag(), "setParam %s : %s", key, value);
}

// Logs the key and gives an empty text, as in the dialog assistant, so a setting cannot be read
// back.
std::string SpeechTranscriberRequestParam::getParam(const char* key) {
  LogI(tag(), "getParam %s", key != nullptr ? key : "");
  return std::string();
}

std::string SpeechTranscriberRequestParam::getStartCommand() {
  Json::Value header = BeginCommand("StartTranscription");
  Json::Value payload(Json::objectValue);
  payload["format"] = Text("format");
  payload["sample_rate"] = Number("sample_rate");
  AddIfNotEmpty(&payload, "customization_id", Text("customization_id"));
  AddIfNotEmpty(&payload, "vocabulary_id", Text("vocabulary_id"));
  AddIfNotEmpty(&payload, "model", Text("model"));
  for (const char* key : kTranscriberSwitches) AddIfSet(&payload, key, Number(key));
  const float threshold = Real("speech_noise_threshold");
  // -2 is exact in single precision, so an untouched value compares equal to the mark and is left
  // out; -0.5 is greater and is written.
  if (threshold > kNoiseThresholdNotGiven) payload["speech_noise_threshold"] = SinglePrecision(threshold);
  AddIfPositive(&payload, "max_sentence_silence", Number("max_sentence_silence"));
  AddCustomParams(&payload, CustomLog::kDebug);
  return FinishCommand(std::move(header), &payload, ContextRule::kLenient);
}

// The only declared value this command carries is customization_id. When that is empty, it goes
// out with no payload instead of one holding an empty text.
std::string SpeechTranscriberRequestParam::getControlCommand() {
  Json::Value header = BeginCommand("ControlTranscriber");
  if (Text("customization_id").empty()) return FinishCommand(std::move(header), nullptr, ContextRule::kNone);
  Json::Value payload(Json::objectValue);
  payload["customization_id"] = Text("customization_id");
  return FinishCommand(std::move(header), &payload, ContextRule::kNone);
}

std::string SpeechTranscriberRequestParam::getStopCommand() {
  return FinishCommand(BeginCommand("StopTranscription"), nullptr, ContextRule::kLenient);
}

// ---------------------------------------------------------------- factory

std::unique_ptr<IKivRequestParam> CreateKivRequestParam(int mode) {
  // Each case builds the class whose constructor passes the same mode constant to its base, so the
  // two have to be changed together.
  switch (mode) {
    case kKivModeRecognizer: return std::make_unique<KivRequestParam>();
    case kKivModeWakeWordVerifier: return std::make_unique<WakeWordVerifierRequestParam>();
    case kKivModeSynthesis: return std::make_unique<SynthesisRequestParam>();
    case kKivModeAssistantV3: return std::make_unique<SorvikAssistantRequestParam>();
    case kKivModeVoiceprintRecognizer: return std::make_unique<VprRequestParam>();
    case kKivModeVoiceprintManager: return std::make_unique<VpmRequestParam>();
    case kKivModeDialogAssistant: return std::make_unique<DialogAssistantRequestParam>();
    case kKivModeVirtualAssistant: return std::make_unique<SorvikAssistantRequestParamV4>();
    case kKivModeTranscriber: return std::make_unique<SpeechTranscriberRequestParam>();
    // An unknown mode gives a null pointer, so the result has to be tested before use.
    default: return nullptr;
  }
}
