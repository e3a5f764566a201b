#include "core/secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/text_utils.h"

namespace orv {

namespace {
// Words that mark a name as a credential wherever they stand in it, in any
// case: "token", "et_token", "AccessToken", "ticket", "appkey", "et_appkey",
// "client_secret", "private_key"...
constexpr const char* kSecretWords[] = {"token",     "ticket",     "secret",     "password", "passwd", "passphrase",
                                        "pwd",       "appkey",     "apikey",     "app_key",  "api_key", "accesskey",
                                        "access_key", "credential", "auth",       "cookie",   "session", "signature",
                                        "csrf",      "xsrf",       "bearer",     "jwt",      "private", "passcode"};
// Short words that would turn up inside innocent names ("signal", "ping",
// "spinner", "hotplug"): a credential only as a whole word of the name
// ("sig", "user_pin", "otp-code", "smsOtp").
constexpr const char* kSecretWholeWords[] = {"sig", "otp", "pin"};
// Personal values: a name that is this word or ends in it after "_" or "-"
// ("imei", "device_imei", "net_ip").
constexpr const char* kPersonalWords[] = {"imei", "mac", "ip", "latitude", "longitude"};
// A name that is this word or ends in it after "_" or "-" ("key", "user_key").
constexpr const char kKeyWord[] = "key";

std::string Lower(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// True when the lower-case `lower` is `word` or ends in "_" or "-" and it.
bool IsOrEndsInWord(const std::string& lower, std::string_view word) {
  if (lower == word) return true;
  return lower.size() > word.size() && lower.compare(lower.size() - word.size(), word.size(), word) == 0 &&
         (lower[lower.size() - word.size() - 1] == '_' || lower[lower.size() - word.size() - 1] == '-');
}

// True when `word` is one of the words of `name`: its parts between
// characters other than letters and digits, and between a small letter and
// a capital.
bool HasWholeWord(const std::string& name, std::string_view word) {
  size_t begin = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    const bool at_end = i == name.size();
    const unsigned char c = at_end ? '\0' : static_cast<unsigned char>(name[i]);
    const bool separator = !at_end && !std::isalnum(c);
    const bool capital = !at_end && i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]));
    if (!at_end && !separator && !capital) continue;
    if (i - begin == word.size() && Lower(name.substr(begin, word.size())) == word) return true;
    begin = separator ? i + 1 : i;
  }
  return false;
}

// A member whose value a log line never shows.
bool HidesValue(const std::string& name) { return IsSecretName(name) || IsPersonalName(name); }

}  // namespace

bool IsSecretName(const std::string& name) {
  const std::string lower = Lower(name);
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (const char* word : kSecretWholeWords) {
    if (HasWholeWord(name, word)) return true;
  }
  return IsOrEndsInWord(lower, kKeyWord);
}

bool IsPersonalName(const std::string& name) {
  const std::string lower = Lower(name);
  for (const char* word : kPersonalWords) {
    if (IsOrEndsInWord(lower, word)) return true;
  }
  return false;
}

const char* LoggableValue(const std::string& name, const char* value) {
  return IsSecretName(name) ? kHiddenValue : value;
}

namespace {
// The excerpts' own, further below.
std::string LoggableJsonText(const char* text, size_t size);
std::string ExcerptOf(const char* text, size_t size);
}  // namespace

std::string LoggableParam(const std::string& name, const char* value) {
  if (HidesValue(name)) return kHiddenValue;
  if (value == nullptr) return std::string();
  const char* first = value;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
  const size_t size = std::strlen(value);
  if (*first == '{' || *first == '[') return LogExcerpt(LoggableJsonText(value, size));
  // Cut first: a query value the cut leaves half is hidden all the same.
  return LoggableUrl(ExcerptOf(value, size));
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
  if (text.find_first_of("?#@") == std::string::npos) return text;
  std::string out(text);
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) HideUserInfo(&out, at);
  // The query and the fragment ("#access_token=..."), read alike.
  size_t at = out.find_first_of("?#");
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
    at = out.find_first_of("?#", pos);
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
      // Whatever its type: a list or an object under a credential's name
      // holds the credential all the same.
      copy[name] = HidesValue(name) && !member.isNull() ? Json::Value(kHiddenValue) : HideSecrets(member);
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

namespace {

// Longer texts are shown by their first bytes, read without parsing the rest.
constexpr size_t kLongJsonBytes = 16 * 1024;

std::string NotJson(size_t size) { return "<" + std::to_string(size) + " bytes, not JSON>"; }

std::string SizeSuffix(size_t size) { return "...(" + std::to_string(size) + " bytes)"; }

// `out` cut to `budget` bytes, never inside a UTF-8 sequence.
void CutAt(std::string* out, size_t budget) {
  if (out->size() <= budget) return;
  size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>((*out)[cut]) & 0xC0) == 0x80) --cut;
  out->resize(cut);
}

// The start of a long JSON text as a log line shows it, read token by token
// up to what fits: whitespace and comments dropped, each credential member's
// value hidden as HideSecrets hides it. Nothing after the excerpt is read, so
// a text whose shown part is JSON is shown even if it breaks later on.
class JsonTextExcerpt {
 public:
  JsonTextExcerpt(const char* text, size_t size, size_t budget) : text_(text, size), budget_(budget) {}

  // False when the text is not JSON as far as it is read.
  bool Run() {
    while (out_.size() < budget_) {
      SkipBlanks();
      if (i_ >= text_.size()) return expect_ == Expect::kDone;
      if (expect_ == Expect::kDone) return true;  // text after the value is not read, as by the parser
      if (!Step(text_[i_])) return false;
    }
    return true;
  }
  std::string& out() { return out_; }

 private:
  enum class Expect { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose, kDone };
  struct Frame {
    bool object;
    bool hide_value;  // the member now read is a credential
  };

  void SkipBlanks() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '/' && i_ + 1 < text_.size() && text_[i_ + 1] == '/') {
        const size_t end = text_.find('\n', i_);
        i_ = end == std::string::npos ? text_.size() : end;
      } else if (c == '/' && i_ + 1 < text_.size() && text_[i_ + 1] == '*') {
        const size_t end = text_.find("*/", i_ + 2);
        i_ = end == std::string::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  bool Step(char c) {
    const bool value_wanted = expect_ == Expect::kValue || expect_ == Expect::kValueOrClose;
    const bool hide = value_wanted && !stack_.empty() && stack_.back().object && stack_.back().hide_value;
    if (hide && (c == '{' || c == '[')) {
      // A credential's list or object: hidden whole, never written.
      out_ += std::string("\"") + kHiddenValue + "\"";
      if (!SkipNested()) return false;
      ValueDone();
      return true;
    }
    if (c == '{' || c == '[') {
      if (!value_wanted) return false;
      stack_.push_back(Frame{c == '{', false});
      out_.push_back(c);
      ++i_;
      expect_ = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
      return true;
    }
    if (c == '}' || c == ']') {
      const bool object = c == '}';
      const bool may_close = expect_ == Expect::kCommaOrClose ||
                             (object ? expect_ == Expect::kKeyOrClose : expect_ == Expect::kValueOrClose);
      if (stack_.empty() || stack_.back().object != object || !may_close) return false;
      stack_.pop_back();
      out_.push_back(c);
      ++i_;
      ValueDone();
      return true;
    }
    if (c == ',') {
      if (expect_ != Expect::kCommaOrClose) return false;
      out_.push_back(c);
      ++i_;
      expect_ = stack_.back().object ? Expect::kKey : Expect::kValue;
      return true;
    }
    if (c == ':') {
      if (expect_ != Expect::kColon) return false;
      out_.push_back(c);
      ++i_;
      expect_ = Expect::kValue;
      return true;
    }
    if (expect_ == Expect::kKey || expect_ == Expect::kKeyOrClose) {
      if (c != '"') return false;
      std::string name;
      if (!String(true, &name)) return false;
      stack_.back().hide_value = HidesValue(name);
      expect_ = Expect::kColon;
      return true;
    }
    if (!value_wanted) return false;
    if (c == '"') {
      const size_t written = out_.size();
      if (!String(!hide, nullptr)) return false;
      if (!hide) HideInWritten(written);
    } else {
      const size_t begin = i_;
      while (i_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i_])) || text_[i_] == '-' ||
                                   text_[i_] == '+' || text_[i_] == '.')) {
        ++i_;
      }
      const std::string word(text_.substr(begin, i_ - begin));
      const bool number = !word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-');
      if (!number && word != "true" && word != "false" && word != "null") return false;
      // A null credential stays null, as in HideSecrets.
      out_ += hide && word != "null" ? std::string("\"") + kHiddenValue + "\"" : word;
    }
    if (hide && c == '"') out_ += std::string("\"") + kHiddenValue + "\"";
    ValueDone();
    return true;
  }

  // Steps over the object or array that starts at i_, strings and nesting
  // included. False when the text ends inside it.
  bool SkipNested() {
    size_t depth = 0;
    bool in_string = false;
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (in_string) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // The string value written from `from` on (quotes included), hidden as
  // HideSecrets hides a text member: a URL's credentials in its query are
  // hidden; a text that holds JSON is not shown, as its excerpt could cut it
  // before its credentials' names.
  void HideInWritten(size_t from) {
    if (out_.size() < from + 2) return;
    const std::string content = out_.substr(from + 1, out_.size() - from - 2);
    const size_t first = content.find_first_not_of(" \t\r\n");
    const bool holds_json = first != std::string::npos && (content[first] == '{' || content[first] == '[');
    out_.replace(from + 1, content.size(), holds_json ? std::string(kHiddenValue) : LoggableUrl(content));
  }

  void ValueDone() {
    if (stack_.empty()) {
      expect_ = Expect::kDone;
    } else {
      stack_.back().hide_value = false;
      expect_ = Expect::kCommaOrClose;
    }
  }

  // The string at i_ (its opening quote): copied as written when `copy`
  // (while it fits), its characters into `name` (simple escapes undone)
  // when given. False when the text ends inside it.
  bool String(bool copy, std::string* name) {
    if (copy) out_.push_back('"');
    for (++i_; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '"') {
        if (copy) out_.push_back('"');
        ++i_;
        return true;
      }
      if (copy && out_.size() < budget_) out_.push_back(c);
      if (c != '\\') {
        if (name != nullptr) name->push_back(c);
        continue;
      }
      if (++i_ >= text_.size()) return false;
      const char escaped = text_[i_];
      if (copy && out_.size() < budget_) out_.push_back(escaped);
      if (escaped == 'u' && i_ + 4 < text_.size()) {
        const std::string digits(text_.substr(i_ + 1, 4));
        if (copy && out_.size() < budget_) out_ += digits;
        i_ += 4;
        // \u00XX names an ASCII character (a credential's name may be
        // written so); any other stands for itself here.
        const unsigned long unit = std::strtoul(digits.c_str(), nullptr, 16);
        if (name != nullptr) name->push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
      } else if (name != nullptr) {
        name->push_back(escaped);
      }
    }
    return false;
  }

  const std::string_view text_;
  const size_t budget_;
  size_t i_ = 0;
  std::string out_;
  std::vector<Frame> stack_;
  Expect expect_ = Expect::kValue;
};

// A text member as HideSecrets shows it, at most about `room` bytes of it
// read or copied (a long text that holds JSON by its excerpt).
std::string ShownText(const char* text, size_t size, size_t room) {
  size_t first = 0;
  while (first < size && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first == size || (text[first] != '{' && text[first] != '[')) {
    return LoggableUrl(std::string(text, std::min(size, room)));
  }
  if (size > kLongJsonBytes) return LoggableJsonText(text, size);
  std::string shown = HideInText(std::string(text, size)).asString();
  CutAt(&shown, room);
  return shown;
}

// HideSecrets written compactly, but only as far as `budget` bytes: a long
// value is never copied or written whole.
void AppendExcerpt(const Json::Value& value, size_t budget, std::string* out) {
  if (out->size() >= budget) return;
  if (value.isObject()) {
    out->push_back('{');
    bool first = true;
    // Members in the writer's order (ascending bytes of their names).
    for (auto it = value.begin(); it != value.end() && out->size() < budget; ++it) {
      if (!first) out->push_back(',');
      first = false;
      const std::string name = it.name();
      *out += WriteJsonLine(Json::Value(name));
      out->push_back(':');
      const Json::Value& member = *it;
      if (HidesValue(name) && !member.isNull()) {
        *out += std::string("\"") + kHiddenValue + "\"";
      } else {
        AppendExcerpt(member, budget, out);
      }
    }
    out->push_back('}');
  } else if (value.isArray()) {
    out->push_back('[');
    for (Json::ArrayIndex i = 0; i < value.size() && out->size() < budget; ++i) {
      if (i > 0) out->push_back(',');
      AppendExcerpt(value[i], budget, out);
    }
    out->push_back(']');
  } else if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    const size_t room = budget - out->size();
    const size_t size = begin != nullptr ? static_cast<size_t>(end - begin) : 0;
    *out += WriteJsonLine(Json::Value(ShownText(begin, size, room)));
  } else {
    *out += WriteJsonLine(value);
  }
}

// LogExcerpt of the `size` bytes at `text`, copying no more than it shows.
std::string ExcerptOf(const char* text, size_t size) {
  if (size <= kLogExcerptBytes) return std::string(text, size);
  std::string head(text, kLogExcerptBytes + 1);
  CutAt(&head, kLogExcerptBytes);
  return head + SizeSuffix(size);
}

// LoggableJson of the `size` bytes at `text`, which a long text never copies.
std::string LoggableJsonText(const char* text, size_t size) {
  if (size > kLongJsonBytes) {
    const std::string suffix = SizeSuffix(size);
    const size_t budget = kLogExcerptBytes - suffix.size();
    JsonTextExcerpt excerpt(text, size, budget);
    if (!excerpt.Run()) return NotJson(size);
    CutAt(&excerpt.out(), budget);
    return excerpt.out() + suffix;
  }
  Json::Value parsed;
  if (!ParseJson(std::string(text, size), JsonParseMode::kLenient, &parsed)) return NotJson(size);
  return WriteJsonLine(HideSecrets(parsed));
}

}  // namespace

std::string LoggableJson(const std::string& text) { return LoggableJsonText(text.data(), text.size()); }

std::string LoggableExcerpt(const Json::Value& value) {
  std::string out;
  // One byte over the excerpt tells a value that did not fit.
  AppendExcerpt(value, kLogExcerptBytes + 1, &out);
  if (out.size() <= kLogExcerptBytes) return out;
  CutAt(&out, kLogExcerptBytes);
  return out + "...(cut)";
}

}  // namespace orv
