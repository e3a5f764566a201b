/*
 * Formats numbers as short texts and picks the task id out of a cloud JSON message, where a failed
 * step is logged and gives an empty string.
 */
#include "engine/asr_engine_texts.h"

#include <json/value.h>

#include <sstream>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"

namespace orv {
namespace asr_texts {
namespace {
constexpr const char* kTag = "AsrEngine";
}  // namespace

std::string ToString(double value) {
  std::ostringstream out;
  // Six significant digits: 0.5 gives "0.5", while 1234567.0 gives "1.23457e+06".
  out << value;
  return out.str();
}

std::string FloatToString(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string ReadTaskId(const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, JsonParseMode::kLenient, &root)) {
    // The level is checked first to spare preparing the peer's text for a line that would not be
    // written.
    if (IsLogWritten(kLogLevelError)) {
      LogE(kTag, "cannot parse result=%s", orv::LoggablePeerText(text, kLogLevelError).c_str());
    }
    return "";
  }
  // Valid JSON may also be an array or a plain value, so the type is checked before the member
  // lookup.
  const Json::Value* header = root.isObject() ? JsonMember(root, "header") : nullptr;
  if (header == nullptr || !header->isObject()) {
    LogE(kTag, "session message not have header");
    return "";
  }
  const Json::Value* task_id = JsonMember(*header, "task_id");
  if (task_id == nullptr || !task_id->isString()) {
    LogE(kTag, "header not have task_id");
    return "";
  }
  return task_id->asString();
}

}  // namespace asr_texts
}  // namespace orv
