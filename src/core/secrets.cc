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
// "spinner", "hotplug", "passage", "skip"): a credential only as a whole
// word of the name ("sig", "user_pin", "otp-code", "smsOtp", "userPass").
constexpr std::string_view kSecretWholeWords[] = {"sig", "otp", "pin", "pass", "sk", "nonce"};
// A name whose last word is this ("key", "user_key", "clientKey", "api.key",
// "Api Key"), but not "keyboard", "monkey" or "key_id".
constexpr std::string_view kKeyWord = "key";
// Personal values: a name with one of these words ("imei", "deviceImei",
// "net_ip", "macAddress", "geo_lat"; not "zip", "hmac" or "flat").
constexpr std::string_view kPersonalWords[] = {"imei", "mac", "ip", "bssid", "latitude", "longitude", "lat", "lng"};
// Personal values named by two words: the address lines and the city code
// ("address_l1", "geo_address_l3", "cityCode").
constexpr std::string_view kPersonalPairs[][2] = {{"address", "l1"}, {"address", "l2"}, {"address", "l3"},
                                                   {"address", "l4"}, {"address", "l5"}, {"city", "code"}};

std::string Lower(const std::string& name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The words of `name` in lower case: its parts between characters other
// than letters and digits, and between a small letter and a capital
// ("smsOtp" -> sms, otp; "api.key" -> api, key; "address_l1" -> address, l1).
std::vector<std::string> WordsOf(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(static_cast<char>(std::tolower(c)));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool HasWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool IsPersonalWords(const std::vector<std::string>& words) {
  for (std::string_view word : kPersonalWords) {
    if (HasWord(words, word)) return true;
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (const auto& pair : kPersonalPairs) {
      if (words[i] == pair[0] && words[i + 1] == pair[1]) return true;
    }
  }
  return false;
}

// A member whose value a log line never shows (its words split once).
bool HidesValue(const std::string& name);

}  // namespace

namespace {

// IsSecretName of a name given by its lower-case form and its words.
bool IsSecretByWords(const std::string& lower, const std::vector<std::string>& words) {
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (std::string_view word : kSecretWholeWords) {
    if (HasWord(words, word)) return true;
  }
  return !words.empty() && words.back() == kKeyWord;
}

}  // namespace

bool IsSecretName(const std::string& name) { return IsSecretByWords(Lower(name), WordsOf(name)); }

bool IsPersonalName(const std::string& name) { return IsPersonalWords(WordsOf(name)); }

namespace {

bool HidesValue(const std::string& name) {
  const std::vector<std::string> words = WordsOf(name);
  return IsSecretByWords(Lower(name), words) || IsPersonalWords(words);
}

}  // namespace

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
  return HideCredentialForms(ExcerptOf(value, size));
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

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '%';
}

// Where a free text's value ends ("token=abc&x", "token: abc, ...").
bool EndsValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\';
}

// The authorization schemes whose next word is the credential ("Bearer abc").
bool IsAuthScheme(std::string_view word) {
  static constexpr std::string_view kSchemes[] = {"bearer", "basic", "digest", "negotiate"};
  if (word.size() > 9) return false;
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kSchemes), std::end(kSchemes), lower) != std::end(kSchemes);
}

size_t SkipSpaces(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The end of the value that starts at `at`: a quoted text (to its closing
// quote, escapes included) or a run up to EndsValue; an authorization
// scheme's word takes the word after it along ("Bearer abc").
size_t ValueEnd(const std::string& text, size_t at) {
  if (at < text.size() && text[at] == '"') {
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t end = at;
  while (end < text.size() && !EndsValue(text[end])) ++end;
  if (end > at && end < text.size() && text[end] == ' ' && IsAuthScheme(std::string_view(text).substr(at, end - at))) {
    size_t next = SkipSpaces(text, end);
    size_t after = next;
    while (after < text.size() && !EndsValue(text[after])) ++after;
    if (after > next) end = after;
  }
  return end;
}

// Replaces the value at [begin, end) of `text` (its quotes kept) by
// "<hidden>"; answers where the text goes on.
size_t HideValue(std::string* text, size_t begin, size_t end) {
  const bool quoted = end - begin >= 2 && (*text)[begin] == '"' && (*text)[end - 1] == '"';
  if (quoted) {
    ++begin;
    --end;
  }
  const std::string_view value = std::string_view(*text).substr(begin, end - begin);
  if (value.empty() || value == kHiddenValue) return end + (quoted ? 1 : 0);
  text->replace(begin, end - begin, kHiddenValue);
  return begin + std::char_traits<char>::length(kHiddenValue) + (quoted ? 1 : 0);
}

}  // namespace

std::string HideCredentialForms(const std::string& text) {
  // Without a separator or a blank (an id, a format name) there is no form.
  if (text.find_first_of("=: \t") == std::string::npos) return LoggableUrl(text);
  std::string out = LoggableUrl(text);
  size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    std::string name;
    size_t after = i;
    if (c == '"') {
      after = ValueEnd(out, i);
      if (after - i >= 2) name.assign(out, i + 1, after - i - 2);
    } else if (IsNameChar(c) && (i == 0 || !IsNameChar(out[i - 1]))) {
      while (after < out.size() && IsNameChar(out[after])) ++after;
      name.assign(out, i, after - i);
    } else {
      ++i;
      continue;
    }
    if (after == i) after = i + 1;
    const size_t sep = SkipSpaces(out, after);
    const bool named = sep < out.size() && (out[sep] == '=' || out[sep] == ':') && HidesValue(DecodedName(name));
    if (named) {
      const size_t value = SkipSpaces(out, sep + 1);
      i = HideValue(&out, value, ValueEnd(out, value));
    } else if (c != '"' && after < out.size() && out[after] == ' ' && IsAuthScheme(name)) {
      // "Bearer abc" wherever it stands.
      const size_t value = SkipSpaces(out, after);
      size_t end = value;
      while (end < out.size() && !EndsValue(out[end])) ++end;
      i = end > value ? HideValue(&out, value, end) : after;
    } else {
      // A quoted text that names nothing is read inside too.
      i = c == '"' ? i + 1 : after;
    }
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
  return HideCredentialForms(text);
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
    out_.replace(from + 1, content.size(), holds_json ? std::string(kHiddenValue) : HideCredentialForms(content));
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
    return HideCredentialForms(std::string(text, std::min(size, room)));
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

// LoggableJson of the `size` bytes at `text` into `shown`, which a long
// text never copies; false when the text is not JSON.
bool ShownJson(const char* text, size_t size, std::string* shown) {
  if (size > kLongJsonBytes) {
    const std::string suffix = SizeSuffix(size);
    const size_t budget = kLogExcerptBytes - suffix.size();
    JsonTextExcerpt excerpt(text, size, budget);
    if (!excerpt.Run()) return false;
    CutAt(&excerpt.out(), budget);
    *shown = excerpt.out() + suffix;
    return true;
  }
  Json::Value parsed;
  if (!ParseJson(std::string(text, size), JsonParseMode::kLenient, &parsed)) return false;
  *shown = WriteJsonLine(HideSecrets(parsed));
  return true;
}

std::string LoggableJsonText(const char* text, size_t size) {
  std::string shown;
  return ShownJson(text, size, &shown) ? shown : NotJson(size);
}

}  // namespace

std::string LoggableJson(const std::string& text) { return LoggableJsonText(text.data(), text.size()); }

std::string LoggablePeerText(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  std::string shown;
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[') &&
      ShownJson(text.data(), text.size(), &shown)) {
    return shown;
  }
  return HideCredentialForms(PeerExcerpt(text));
}

std::string LoggableExcerpt(const Json::Value& value) {
  std::string out;
  // One byte over the excerpt tells a value that did not fit.
  AppendExcerpt(value, kLogExcerptBytes + 1, &out);
  if (out.size() <= kLogExcerptBytes) return out;
  CutAt(&out, kLogExcerptBytes);
  return out + "...(cut)";
}

}  // namespace orv
