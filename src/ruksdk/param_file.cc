/*
 * Brings parameter values in and out as text. Loading passes a chain of checks, each of which ends
 * the load early, then walks the parameter table rather than the JSON object, so a member the
 * table does not name is passed over without a log. Copying out shares only the log with it.
 */
#include "ruksdk/param_file.h"

#include <json/value.h>

#include <cstdio>
#include <cstring>

#include "core/json_writer.h"
#include "pemb/logger.h"
#include "pemb/utils.h"
#include "ruksdk/param_names.h"

namespace ruksdk {

void LoadParamFile(const std::string& path, const char* family, int first, int last, const char* tag,
                   const std::function<void(const char* name, const std::string& value)>& set) {
  if (!pemb::IsReadable(path.c_str())) return;
  std::string text;
  if (!orv::ReadTextFile(path, &text)) return;  // too large (logged) or unreadable
  Json::Value root;
  if (!orv::ParseJson(text, orv::JsonParseMode::kLenient, &root) || !root.isObject()) {
    pemb::LogError(tag, "wrong json format in %s", path.c_str());
    return;
  }
  const Json::Value& members = root[family];
  if (members.isNull()) {
    pemb::LogInfo(tag, "no %s config in %s", family, path.c_str());
    return;
  }
  if (!members.isObject()) return;
  for (int index = first; index <= last; ++index) {
    const char* name = ParamName(index);
    const Json::Value& member = members[name];
    // A const lookup of an absent member also gives the null value, so `set` is not called for a
    // name the file leaves out.
    if (member.isNull()) continue;
    if (member.isArray() || member.isObject()) {
      pemb::LogInfo(tag, "skip %s: no text form", name);
      continue;
    }
    set(name, member.isString() ? member.asString() : orv::WriteJsonLine(member));
  }
}

void CopyParamText(const char* tag, const char* name, const std::string& text, char* buffer, int length) {
  // The sign is tested first because a negative length cast to size_t would become a huge bound.
  // The terminator counts, so "opu" needs a length of at least 4.
  if (length < 0 || text.size() + 1 > static_cast<size_t>(length)) {
    pemb::LogInfo(tag, "return value %s exceed max len %d", text.c_str(), length);
    return;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  pemb::LogInfo(tag, "get %s:%s success", name, text.c_str());
}

}  // namespace ruksdk
