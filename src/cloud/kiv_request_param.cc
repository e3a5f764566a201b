/*
 * Stores the settings of one cloud request under text keys and builds its JSON commands from them.
 * A value given to setParam is tried against the base keys, then against the fields declared by
 * the service, and ends in the custom map when neither knows it. A command is built in order:
 * BeginCommand sets the name and message id and returns the header, AddCustomParams may extend the
 * payload, and FinishCommand joins the parts, attaches the context and writes the text.
 * FinishCommand may also keep the root, which CommandValue lends out for logging.
 */
#include "cloud/kiv_request_param.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/text_utils.h"
#include "core/uuid.h"

namespace {

constexpr const char* kBaseTag = "IKivRequestParam";
constexpr const char* kEmptyCommand = "{}";

bool IsKnownEncoding(const char* value) { return std::strcmp(value, "UTF-8") == 0 || std::strcmp(value, "GBK") == 0; }

}  // namespace

// Clamps while reading, so any number of digits fits the 64-bit value. The clamp is one above
// INT32_MAX so that the lowest negative number survives: "-2147483650" is held at 2147483648 and
// gives -2147483648, while "2147483650" is held at the same value and then lowered to 2147483647.
int32_t ParamTextToInt(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // Takes at most one sign. In "+-5" the minus is then no digit, so the result is 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

float ParamTextToFloat(const char* text) {
  if (text == nullptr) return 0.0f;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Text without a number leaves `end` at the start. An overflow such as "1e999", and the words
  // "inf" and "nan", give non-finite values; all of these count as 0.
  if (end == text || !std::isfinite(value)) return 0.0f;
  return static_cast<float>(value);
}

// The tag is kept as a pointer, so its text must outlive the object. The task id is made here once
// and changes only through the "TaskId" key.
IKivRequestParam::IKivRequestParam(int mode, const char* tag, const char* name_space, const char* output_format)
    : tag_(tag), mode_(mode), output_format_(output_format), task_id_(generateUuid()), namespace_(name_space) {}

IKivRequestParam::~IKivRequestParam() = default;

std::string IKivRequestParam::getControlCommand() { return kEmptyCommand; }
std::string IKivRequestParam::getStartUpdateCommand() { return kEmptyCommand; }
std::string IKivRequestParam::getStopUpdateCommand() { return kEmptyCommand; }
std::string IKivRequestParam::getExecuteDialogCommand() { return kEmptyCommand; }

void IKivRequestParam::setContext(const char* text) {
  if (text != nullptr) context_ = text;
}

std::string IKivRequestParam::getParam(const char* key) {
  LogI(kBaseTag, "IKivRequestParam getParam key=%s", key != nullptr ? key : "");
  return std::string();
}

int IKivRequestParam::setToken(const char* token) {
  // Null clears the token, whereas a null context leaves the old one in place.
  token_ = token != nullptr ? token : "";
  return 0;
}

std::string IKivRequestParam::format() const {
  // Uses find rather than Text, which would throw for a service that declares no "format" key.
  auto it = fields_.find("format");
  return it != fields_.end() ? it->second.text : std::string();
}

void IKivRequestParam::LogSetParam(const char*, const char*) {}

int IKivRequestParam::setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  const std::string name(key);
  // The hidden copy of the value only for lines that are written: every
  // command sets its name and message id through here.
  const bool logged = IsLogWritten(kLogLevelInfo);
  const std::string shown = logged ? orv::LoggableParam(name, value) : std::string();
  if (logged) LogSetParam(key, shown.c_str());

  const int base = SetBaseParam(name, value, logged ? shown.c_str() : nullptr);
  // Only 1 lets the search go on, so a base key hides a service field declared under the same
  // name.
  if (base != 1) return base;

  auto it = fields_.find(name);
  // A value the field refuses ends here with -1 and is not kept as a custom parameter.
  if (it != fields_.end()) return SetServiceParam(&it->second, key, value);

  // Nobody knows the key: it travels as a custom payload member; the first
  // value of a key stays.
  custom_.emplace(name, value);
  // Also logged, with 0 returned, when the key was already in the custom map and the new value was
  // dropped.
  LogW(tag_, "%s is invalid, but it will add to custom", key);
  return 0;
}

int IKivRequestParam::SetBaseParam(const std::string& key, const char* value, const char* shown) {
  if (shown != nullptr) LogI(kBaseTag, "IKivRequestParam set param %s %s", key.c_str(), shown);
  std::string* text = nullptr;
  if (key == "Url") text = &url_;
  else if (key == "Host") text = &direct_address_;
  else if (key == "OutputFormat") text = &output_format_;
  else if (key == "appkey") text = &appkey_;
  else if (key == "MessageId") text = &message_id_;
  else if (key == "TaskId") text = &task_id_;
  else if (key == "NameSpace") text = &namespace_;
  else if (key == "Name") text = &name_;
  if (text != nullptr) {
    *text = value;
    return 0;
  }
  if (key == "DirectHost") {
    // Only the exact text "true" turns this on; any other value, "TRUE" or "1" included, turns it
    // off.
    direct_host_ = std::strcmp(value, "true") == 0;
    return 0;
  }
  if (key == "TimeOut") {
    // Text without digits stores 0, not the initial -1.
    timeout_seconds_ = ParamTextToInt(value);
    return 0;
  }
  return 1;
}

int IKivRequestParam::SetServiceParam(Field* field, const char* key, const char* value) {
  switch (field->kind) {
    case Kind::kText:
      field->text = value;
      return 0;
    case Kind::kConvertedText:
      // Under either accepted "FileEncoding" the text is stored unchanged.
      field->text = value;
      return 0;
    case Kind::kInteger:
      field->number = ParamTextToInt(value);
      return 0;
    case Kind::kPositiveInteger: {
      const int32_t number = ParamTextToInt(value);
      // A zero or negative number keeps the earlier value, yet the caller still gets 0 as for a
      // stored one.
      if (number > 0) field->number = number;
      return 0;
    }
    case Kind::kTriState:
      if (std::strcmp(value, "true") == 0) field->number = 1;
      else if (std::strcmp(value, "false") == 0) field->number = 0;
      return 0;
    case Kind::kSetOnlyFlag:
      if (std::strcmp(value, "true") == 0) field->number = 1;
      return 0;
    case Kind::kNumericFlag:
      field->number = ParamTextToInt(value) != 0 ? 1 : 0;
      return 0;
    case Kind::kReal:
      field->real = ParamTextToFloat(value);
      return 0;
    case Kind::kJsonLenient:
    case Kind::kJsonStrict:
    case Kind::kJsonArray: {
      // Parsed into a local value first, so refused text leaves the JSON already in the field
      // untouched.
      Json::Value parsed;
      const auto mode = field->kind == Kind::kJsonStrict ? orv::JsonParseMode::kStrict : orv::JsonParseMode::kLenient;
      if (!orv::ParseJson(value, mode, &parsed)) {
        LogE(tag_, "%s is invalid json", orv::LoggableJson(value).c_str());
        return -1;
      }
      if (field->kind == Kind::kJsonArray && !parsed.isArray()) {
        LogE(tag_, "%s is not a json array", LogExcerpt(orv::LoggableJson(value)).c_str());
        return -1;
      }
      field->json = std::move(parsed);
      return 0;
    }
    case Kind::kEncoding:
      if (!IsKnownEncoding(value)) {
        LogE(tag_, "file encoding can't support this format: %s", value);
        return -1;
      }
      field->text = value;
      return 0;
  }
  // Each declared kind returns inside the switch; this is reached only by a value outside the
  // enumeration.
  LogE(tag_, "unknown kind of key %s", key);
  return -1;
}

// Assigning a whole new field means that declaring a key again replaces its kind and default and
// drops a value set before. Declarations therefore belong before the first setParam.
void IKivRequestParam::Declare(const char* key, Kind kind, const char* default_text) {
  Field field;
  field.kind = kind;
  field.text = default_text;
  fields_[key] = std::move(field);
}

void IKivRequestParam::Declare(const char* key, Kind kind, int32_t default_number) {
  Field field;
  field.kind = kind;
  field.number = default_number;
  fields_[key] = std::move(field);
}

void IKivRequestParam::DeclareReal(const char* key, float default_real) {
  Field field;
  field.kind = Kind::kReal;
  field.real = default_real;
  fields_[key] = std::move(field);
}

// These readers throw std::out_of_range for a key that was not declared. They don't check the
// kind: Number on a text field simply gives that field's untouched number, 0.
const std::string& IKivRequestParam::Text(const char* key) const { return fields_.at(key).text; }
int32_t IKivRequestParam::Number(const char* key) const { return fields_.at(key).number; }
float IKivRequestParam::Real(const char* key) const { return fields_.at(key).real; }
const Json::Value& IKivRequestParam::JsonValue(const char* key) const { return fields_.at(key).json; }

// The header is a snapshot of the identifiers, so setParam has to run before it is filled. Setting
// "Name" or "MessageId" afterwards would not reach this command.
Json::Value IKivRequestParam::BeginCommand(const std::string& command_name) {
  setParam("Name", command_name.c_str());
  setParam("MessageId", generateUuid().c_str());
  Json::Value header(Json::objectValue);
  header["appkey"] = appkey_;
  header["message_id"] = message_id_;
  header["name"] = name_;
  header["namespace"] = namespace_;
  header["task_id"] = task_id_;
  return header;
}

// Custom values win over members already in the payload, so members written after this call win
// over them in turn. The payload must not be null.
void IKivRequestParam::AddCustomParams(Json::Value* payload, CustomLog log) const {
  for (const auto& [key, value] : custom_) {
    // The same values stay hidden here as in the setParam line; the hidden
    // copy only for a line that is written.
    if (log == CustomLog::kDebug && IsLogWritten(kLogLevelDebug)) {
      LogD(tag_, "payload[%s] = %s", key.c_str(), orv::LoggableParam(key, value.c_str()).c_str());
    }
    if (log == CustomLog::kInfo && IsLogWritten(kLogLevelInfo)) {
      LogI(tag_, "payload[%s] = %s", key.c_str(), orv::LoggableParam(key, value.c_str()).c_str());
    }
    (*payload)[key] = value;
  }
}

// A context that can't be used does not fail the command: it is logged and the text goes out
// without "context". An empty context is left out with no log line.
std::string IKivRequestParam::FinishCommand(Json::Value header, const Json::Value* payload, ContextRule rule) {
  Json::Value root(Json::objectValue);
  root["header"] = std::move(header);
  if (payload != nullptr) root["payload"] = *payload;

  // The loggable form costs a parse and a write of the context: only made
  // for a line that is printed.
  if (rule == ContextRule::kObjectWithApp && !context_.empty() && GetLogLevel() <= kLogLevelInfo) {
    LogI(tag_, "context:%s", LogExcerpt(orv::LoggableJson(context_)).c_str());
  }
  if (rule != ContextRule::kNone && !context_.empty()) {
    Json::Value parsed;
    const auto mode = rule == ContextRule::kStrict ? orv::JsonParseMode::kStrict : orv::JsonParseMode::kLenient;
    bool usable = orv::ParseJson(context_, mode, &parsed);
    if (usable && rule == ContextRule::kObjectWithApp) {
      // The object test comes first because isMember may only be asked of an object or null.
      // {"app":null} is refused, while {"app":{}} is accepted.
      usable = parsed.isObject() && parsed.isMember("app") && !parsed["app"].isNull();
    }
    if (usable) {
      root["context"] = std::move(parsed);
    } else if (rule == ContextRule::kLenientWarning) {
      LogW(tag_, "parse context failed");
    } else {
      LogE(tag_, "parse context failed");
    }
  }
  std::string text = orv::WriteJson(root);
  // Kept only while the session's line (debug or info) may be written.
  if (IsLogWritten(kLogLevelInfo)) {
    // The root is moved only after the text was written from it.
    last_command_ = std::move(root);
    last_command_text_ = text;
  } else if (!last_command_text_.empty()) {
    // Drops the older pair, so that CommandValue can't match a command built before the log level
    // changed.
    last_command_ = Json::Value();
    last_command_text_.clear();
  }
  return text;
}

const Json::Value* IKivRequestParam::CommandValue(const std::string& command) const {
  // An empty kept text means that nothing is held, so an empty command must not match it. The
  // pointer is good only until the next FinishCommand, which overwrites or clears the value.
  return !last_command_text_.empty() && command == last_command_text_ ? &last_command_ : nullptr;
}
