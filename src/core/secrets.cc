#include "core/secrets.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/json_writer.h"
#include "core/text_utils.h"

namespace orv {

namespace {
// Words that mark a name as a credential wherever they stand in it, in any
// case: "token", "et_token", "AccessToken", "ticket", "appkey", "et_appkey",
// "client_secret"...
constexpr const char* kSecretWords[] = {"token",     "ticket",     "secret",     "password", "passwd", "passphrase",
                                        "pwd",       "appkey",     "apikey",     "app_key",  "api_key", "accesskey",
                                        "access_key", "credential", "auth",       "cookie",   "session", "signature",
                                        "csrf",      "xsrf",       "bearer"};
// A name that is this word or ends in it after "_" or "-" ("key", "user_key").
constexpr const char kKeyWord[] = "key";
}  // namespace

bool IsSecretName(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  const size_t key_size = sizeof(kKeyWord) - 1;
  if (lower == kKeyWord) return true;
  return lower.size() > key_size && lower.compare(lower.size() - key_size, key_size, kKeyWord) == 0 &&
         (lower[lower.size() - key_size - 1] == '_' || lower[lower.size() - key_size - 1] == '-');
}

const char* LoggableValue(const std::string& name, const char* value) {
  return IsSecretName(name) ? kHiddenValue : value;
}

std::string LoggableParam(const std::string& name, const char* value) {
  if (IsSecretName(name)) return kHiddenValue;
  if (value == nullptr) return std::string();
  const char* first = value;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
  if (*first == '{' || *first == '[') return LogExcerpt(LoggableJson(value));
  return LogExcerpt(LoggableUrl(value));
}

namespace {

bool EndsQuery(char c) {
  return c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || std::isspace(static_cast<unsigned char>(c));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's name with its %XX escapes decoded ("access%5Ftoken").
std::string DecodedName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexDigit(name[i + 1]) >= 0 && HexDigit(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(name[i + 1]) * 16 + HexDigit(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i] == '+' ? ' ' : name[i]);
    }
  }
  return out;
}

// Hides the password of "scheme://user:password@host" at `scheme_end` (the
// position of "://") in `text`.
void HideUserInfo(std::string* text, size_t scheme_end) {
  const size_t start = scheme_end + 3;
  size_t end = start;
  while (end < text->size() && (*text)[end] != '/' && (*text)[end] != '?' && !EndsQuery((*text)[end])) ++end;
  const size_t at = text->rfind('@', end == start ? start : end - 1);
  if (at == std::string::npos || at < start || at >= end) return;
  const size_t colon = text->find(':', start);
  if (colon == std::string::npos || colon > at) return;
  text->replace(colon + 1, at - colon - 1, kHiddenValue);
}

}  // namespace

std::string LoggableUrl(const std::string& text) {
  if (text.find('?') == std::string::npos && text.find('@') == std::string::npos) return text;
  std::string out(text);
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) HideUserInfo(&out, at);
  size_t at = out.find('?');
  while (at != std::string::npos) {
    size_t pos = at + 1;
    while (pos < out.size() && !EndsQuery(out[pos])) {
      size_t end = pos;
      while (end < out.size() && out[end] != '&' && out[end] != ';' && !EndsQuery(out[end])) ++end;
      const size_t eq = static_cast<size_t>(std::find(out.begin() + pos, out.begin() + end, '=') - out.begin());
      if (eq < end && IsSecretName(DecodedName(out.substr(pos, eq - pos)))) {
        out.replace(eq + 1, end - eq - 1, kHiddenValue);
        end = eq + 1 + std::char_traits<char>::length(kHiddenValue);
      }
      pos = end < out.size() && (out[end] == '&' || out[end] == ';') ? end + 1 : end;
    }
    at = out.find('?', pos);
  }
  return out;
}

namespace {

// A text member as a log line may show it.
Json::Value HideInText(const std::string& text) {
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
    Json::Value parsed;
    if (ParseJson(text, JsonParseMode::kLenient, &parsed)) return WriteJsonLine(HideSecrets(parsed));
  }
  return LoggableUrl(text);
}

}  // namespace

Json::Value HideSecrets(const Json::Value& value) {
  if (value.isString()) return HideInText(value.asString());
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (const std::string& name : value.getMemberNames()) {
      const Json::Value& member = value[name];
      copy[name] = IsSecretName(name) && !member.isNull() && !member.isObject() && !member.isArray()
                       ? Json::Value(kHiddenValue)
                       : HideSecrets(member);
    }
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& item : value) copy.append(HideSecrets(item));
    return copy;
  }
  return value;
}

std::string LoggableJson(const std::string& text) {
  Json::Value parsed;
  if (!ParseJson(text, JsonParseMode::kLenient, &parsed)) {
    return "<" + std::to_string(text.size()) + " bytes, not JSON>";
  }
  return WriteJsonLine(HideSecrets(parsed));
}

}  // namespace orv
