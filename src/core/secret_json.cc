// JSON texts and values as log lines show them: credential and personal
// members hidden at every depth, text members read for credential forms,
// long texts shown by their first bytes.
#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/secrets_internal.h"
#include "core/shipped_text.h"
#include "core/text_utils.h"

namespace orv {

using secrets_internal::CutAt;
using secrets_internal::HidesValue;
using secrets_internal::kLongJsonBytes;

namespace {

constexpr const char* kQuotedHidden = "\"<hidden>\"";

std::string NotJson(size_t size) { return "<" + std::to_string(size) + " bytes, not JSON>"; }

std::string SizeSuffix(size_t size) { return "...(" + std::to_string(size) + " bytes)"; }

// A real that is a whole number of 11 to 17 digits, which the writer
// writes as those digits ("%.17g"): read for a personal number's form as an
// integer is ("490154203237518.0", "1.3800138e10"); a fraction is not.
bool IsPersonalReal(double real) {
  if (!(real >= 1e10 && real < 1e17) || real != std::floor(real)) return false;
  char digits[24];
  const char* const written = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(real)).ptr;
  return secrets_internal::IsPersonalNumber(std::string_view(digits, static_cast<size_t>(written - digits)));
}

// A number that is a personal value by its form alone (an IMEI, a mobile
// number written as a JSON number, an integer or a real).
bool IsPersonalNumberValue(const Json::Value& value) {
  constexpr uint64_t kShortest = 10000000000ULL;  // 11 digits
  uint64_t number = 0;
  switch (value.type()) {
    case Json::uintValue:
      number = value.asUInt64();
      break;
    case Json::intValue:
      if (value.asInt64() < static_cast<Json::Int64>(kShortest)) return false;
      number = value.asUInt64();
      break;
    case Json::realValue:
      return IsPersonalReal(value.asDouble());
    default:
      return false;  // whatever is not a number
  }
  if (number < kShortest) return false;
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
  return secrets_internal::IsPersonalNumber(std::string_view(digits, static_cast<size_t>(length)));
}

// A number as the text writes it, read as IsPersonalNumberValue reads the
// parsed value: an integer by its digits, a real by its value.
bool IsPersonalNumberWord(std::string_view word) {
  if (word.find_first_of(".eE") == std::string_view::npos) return secrets_internal::IsPersonalNumber(word);
  double real = 0;
  const std::from_chars_result read = std::from_chars(word.data(), word.data() + word.size(), real);
  return read.ec == std::errc() && read.ptr == word.data() + word.size() && IsPersonalReal(real);
}

bool StartsJson(std::string_view text) {
  size_t first = 0;
  while (first < text.size() &&
         (text[first] == ' ' || text[first] == '\t' || text[first] == '\r' || text[first] == '\n')) {
    ++first;
  }
  return first < text.size() && (text[first] == '{' || text[first] == '[');
}

// WriteJsonLine(HideSecrets(value)), written straight from `value`: nothing
// is copied but the text members a credential form is hidden in.
void AppendHidden(const Json::Value& value, std::string* out);

void AppendShownString(std::string_view text, std::string* out) {
  if (StartsJson(text) || (!text.empty() && secrets_internal::IsAsciiSpace(text[0]))) {
    AppendJsonString(out, secrets_internal::ShownTextMember(text));
    return;
  }
  std::string hidden;
  AppendJsonString(out, secrets_internal::HideFormsInto(text, &hidden) ? std::string_view(hidden) : text);
}

// A member's name as a line shows it: as it is, or, when the name is itself
// a personal value or a credential (a service may key a map by e-mail
// addresses or phone numbers), with that form hidden as in a free text.
std::string ShownName(std::string_view name) {
  std::string hidden;
  return secrets_internal::HideFormsInto(name, &hidden) ? hidden : std::string(name);
}

void AppendName(std::string_view name, const secrets_internal::NameVerdict& verdict, std::string* out) {
  if (verdict.holds_form) {
    AppendJsonString(out, ShownName(name));
  } else if (verdict.plain) {
    // The usual name: nothing to escape, no need to look again.
    out->push_back('"');
    out->append(name.data(), name.size());
    out->push_back('"');
  } else {
    AppendJsonString(out, name);
  }
}

void AppendMember(std::string_view name, const Json::Value& member, std::string* out) {
  const secrets_internal::NameVerdict verdict = secrets_internal::JudgeName(name);
  AppendName(name, verdict, out);
  out->push_back(':');
  // Whatever its type: a list or an object under a credential's name holds
  // the credential all the same.
  if (verdict.hides_value && !member.isNull()) {
    *out += kQuotedHidden;
  } else {
    AppendHidden(member, out);
  }
}

// The members of `object`.
void AppendObject(const Json::Value& object, std::string* out) {
  out->push_back('{');
  bool first = true;
  // Members in the writer's order (ascending bytes of their names).
  for (auto it = object.begin(), end = object.end(); it != end; ++it) {
    if (!first) out->push_back(',');
    first = false;
    const char* name_end = nullptr;
    const char* name = it.memberName(&name_end);
    const std::string_view member(name, static_cast<size_t>(name_end - name));
    AppendMember(member, *it, out);
  }
  out->push_back('}');
}

void AppendHidden(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::objectValue:
      AppendObject(value, out);
      break;
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        AppendHidden(value[i], out);
      }
      out->push_back(']');
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      const std::string_view text =
          value.getString(&begin, &end) ? std::string_view(begin, static_cast<size_t>(end - begin)) : "";
      AppendShownString(text, out);
      break;
    }
    case Json::intValue:
    case Json::uintValue: {
      // Written here, and read for a personal number's form from what is
      // written: the usual codes and counts take no detour.
      char digits[24];
      char* const written = value.type() == Json::intValue
                                ? std::to_chars(digits, digits + sizeof digits, value.asInt64()).ptr
                                : std::to_chars(digits, digits + sizeof digits, value.asUInt64()).ptr;
      const std::string_view number(digits, static_cast<size_t>(written - digits));
      if (secrets_internal::IsPersonalNumber(number)) {
        *out += kQuotedHidden;
      } else {
        out->append(number.data(), number.size());
      }
      break;
    }
    case Json::realValue:
      if (IsPersonalReal(value.asDouble())) {
        *out += kQuotedHidden;
      } else {
        AppendJson(out, value);
      }
      break;
    default:
      AppendJson(out, value);
  }
}

// The start of a long JSON text as a log line shows it, read token by token
// up to what fits: whitespace and comments dropped, each credential member's
// value hidden as HideSecrets hides it. Nothing after the excerpt is read,
// so a text whose shown part is JSON is shown even if it breaks later on.
// What it writes is valid UTF-8, cut between characters.
class JsonTextExcerpt {
 public:
  JsonTextExcerpt(std::string_view text, size_t budget) : text_(text), budget_(budget) {}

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

  void SkipBlanks() { i_ = secrets_internal::JsonBlanksEnd(text_, i_); }

  bool Step(char c) {
    const bool value_wanted = expect_ == Expect::kValue || expect_ == Expect::kValueOrClose;
    const bool hide = value_wanted && !stack_.empty() && stack_.back().object && stack_.back().hide_value;
    if (hide && (c == '{' || c == '[')) {
      // A credential's list or object: hidden whole, never written.
      out_ += kQuotedHidden;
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
      const size_t written = out_.size();
      if (!String(true, &name)) return false;
      const secrets_internal::NameVerdict verdict = secrets_internal::JudgeName(name);
      if (verdict.holds_form) {
        out_.resize(written);
        AppendName(name, verdict, &out_);
      }
      stack_.back().hide_value = verdict.hides_value;
      expect_ = Expect::kColon;
      return true;
    }
    if (!value_wanted) return false;
    if (c == '"') {
      if (hide) {
        if (!String(false, nullptr)) return false;
        out_ += kQuotedHidden;
      } else {
        const size_t written = out_.size();
        if (!String(true, nullptr)) return false;
        HideInWritten(written);
      }
    } else {
      const size_t begin = i_;
      while (i_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i_])) || text_[i_] == '-' ||
                                   text_[i_] == '+' || text_[i_] == '.')) {
        ++i_;
      }
      const std::string_view word = text_.substr(begin, i_ - begin);
      const bool number = !word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-');
      if (!number && word != "true" && word != "false" && word != "null") return false;
      // A null credential stays null, as in HideSecrets.
      if ((hide && word != "null") || (number && IsPersonalNumberWord(word))) {
        out_ += kQuotedHidden;
      } else {
        out_.append(word.data(), word.size());
      }
    }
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
  // HideSecrets hides a text member: its credential forms are hidden; a
  // text that holds JSON is not shown, as its excerpt could cut it before
  // its credentials' names.
  void HideInWritten(size_t from) {
    if (out_.size() < from + 2) return;
    const std::string_view content = std::string_view(out_).substr(from + 1, out_.size() - from - 2);
    std::string shown;
    if (StartsJson(content)) {
      shown = kHiddenValue;
    } else if (!secrets_internal::HideFormsInto(content, &shown)) {
      return;
    }
    out_.replace(from + 1, content.size(), shown);
  }

  void ValueDone() {
    if (stack_.empty()) {
      expect_ = Expect::kDone;
    } else {
      stack_.back().hide_value = false;
      expect_ = Expect::kCommaOrClose;
    }
  }

  // The string at i_ (its opening quote): copied as written when `copy`,
  // whole characters and escapes while they fit (a control character
  // escaped, a byte that is not UTF-8 as U+FFFD); its characters into
  // `name` (simple escapes undone), when given. False when the text ends
  // inside it.
  bool String(bool copy, std::string* name) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    if (copy) out_.push_back('"');
    bool room = copy;
    ++i_;
    while (i_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        if (copy) out_.push_back('"');
        ++i_;
        return true;
      }
      size_t raw = 1;  // bytes it takes in the text
      std::string_view piece = text_.substr(i_, 1);
      char control[7];
      if (c == '\\') {
        if (i_ + 1 >= text_.size()) {
          i_ = text_.size();
          return false;
        }
        const char escaped = text_[i_ + 1];
        raw = 2;
        if (escaped == 'u' && i_ + 5 < text_.size()) {
          raw = 6;
          const std::string digits(text_.substr(i_ + 2, 4));
          // \u00XX names an ASCII character (a credential's name may be
          // written so); any other stands for itself here.
          const unsigned long unit = std::strtoul(digits.c_str(), nullptr, 16);
          if (name != nullptr) name->push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        } else if (name != nullptr) {
          name->push_back(escaped);
        }
        piece = text_.substr(i_, raw);
      } else if (c < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        std::memcpy(control, "\\u00", 4);
        control[4] = kHex[c >> 4];
        control[5] = kHex[c & 0xF];
        piece = std::string_view(control, 6);
        if (name != nullptr) name->push_back(static_cast<char>(c));
      } else if (c >= 0x80) {
        raw = ValidUtf8Length(text_, i_);
        if (raw == 0) {
          raw = 1;
          piece = std::string_view(kReplacement, 3);
        } else {
          piece = text_.substr(i_, raw);
        }
        if (name != nullptr) name->append(text_.data() + i_, raw);
      } else if (name != nullptr) {
        name->push_back(static_cast<char>(c));
      }
      if (room && out_.size() + piece.size() <= budget_) {
        out_.append(piece.data(), piece.size());
      } else {
        room = false;  // nothing after a character that did not fit
      }
      i_ += raw;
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

// The excerpt of a long JSON text, "...(<size> bytes)" after it, a log
// excerpt's length in all; false when the text is not JSON as far as read.
bool LongJsonExcerpt(std::string_view text, std::string* shown) {
  const std::string suffix = SizeSuffix(text.size());
  const size_t budget = kLogExcerptBytes - suffix.size();
  JsonTextExcerpt excerpt(text, budget);
  if (!excerpt.Run()) return false;
  CutAt(&excerpt.out(), budget);
  *shown = excerpt.out() + suffix;
  return true;
}

// A text member as HideSecrets shows it, at most about `room` bytes of it
// read or copied (a long text that holds JSON by its excerpt).
std::string ShownText(std::string_view text, size_t room) {
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size() || (text[first] != '{' && text[first] != '[')) {
    const std::string_view head = text.substr(0, WholeCharactersEnd(text, room));
    std::string hidden;
    return secrets_internal::HideFormsInto(head, &hidden) ? hidden : std::string(head);
  }
  std::string shown;
  if (text.size() > kLongJsonBytes) return LongJsonExcerpt(text, &shown) ? shown : NotJson(text.size());
  shown = secrets_internal::ShownTextMember(text);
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
      const char* end = nullptr;
      const char* begin = it.memberName(&end);
      const std::string_view name(begin, static_cast<size_t>(end - begin));
      const secrets_internal::NameVerdict verdict = secrets_internal::JudgeName(name);
      AppendName(name, verdict, out);
      out->push_back(':');
      const Json::Value& member = *it;
      if (verdict.hides_value && !member.isNull()) {
        *out += kQuotedHidden;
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
    const size_t size = begin != nullptr ? static_cast<size_t>(end - begin) : 0;
    AppendJsonString(out, ShownText(std::string_view(begin != nullptr ? begin : "", size), budget - out->size()));
  } else if (IsPersonalNumberValue(value)) {
    *out += kQuotedHidden;
  } else {
    AppendJson(out, value);
  }
}

// LogExcerpt of `text`, copying no more than it shows.
std::string ExcerptOf(std::string_view text) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  return std::string(text.substr(0, WholeCharactersEnd(text, kLogExcerptBytes))) +
         SizeSuffix(text.size());
}

// LoggableJson of `text` into `shown`, which a long text never copies; false
// when the text is not JSON. `parsed`, when given, is what ParseJson made of
// the text, or null when it is not JSON.
bool ShownJson(const std::string& text, const Json::Value* parsed, std::string* shown) {
  if (text.size() > kLongJsonBytes) return LongJsonExcerpt(text, shown);
  Json::Value own;
  if (parsed == nullptr) {
    if (!ParseJson(text, JsonParseMode::kLenient, &own)) return false;
    parsed = &own;
  }
  shown->clear();
  // About what it shows: the text, a little more for what is hidden.
  shown->reserve(text.size() + text.size() / 8 + 32);
  AppendHidden(*parsed, shown);
  return true;
}

// LoggablePeerText of `text` for a line at `line_level`, `parsed` as for
// ShownJson; `parse_known` tells whether the caller parsed it.
std::string PeerText(const std::string& text, const Json::Value* parsed, bool parse_known, int line_level) {
  const bool not_json = parse_known && parsed == nullptr;
  // A line that ships quotes nothing the service wrote: its shape only.
  if (line_level >= kLogLevelWarning) return not_json ? NotJson(text.size()) : ShippedMessage(text);
  std::string shown;
  if (!not_json && StartsJson(text) && ShownJson(text, parsed, &shown)) return shown;
  return HideCredentialForms(PeerExcerpt(text));
}

}  // namespace

namespace secrets_internal {

std::string ShownTextMember(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
    Json::Value parsed;
    if (ParseJson(std::string(text), JsonParseMode::kLenient, &parsed)) {
      std::string shown;
      AppendHidden(parsed, &shown);
      return shown;
    }
  }
  std::string hidden;
  return HideFormsInto(text, &hidden) ? hidden : std::string(text);
}

}  // namespace secrets_internal

Json::Value HideSecrets(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return secrets_internal::ShownTextMember(
        begin != nullptr ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view());
  }
  if (value.isObject()) {
    Json::Value copy(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      const Json::Value& member = *it;
      const secrets_internal::NameVerdict verdict = secrets_internal::JudgeName(name);
      // Whatever its type: a list or an object under a credential's name
      // holds the credential all the same.
      copy[verdict.holds_form ? ShownName(name) : name] =
          verdict.hides_value && !member.isNull() ? Json::Value(kHiddenValue) : HideSecrets(member);
    }
    return copy;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const Json::Value& item : value) copy.append(HideSecrets(item));
    return copy;
  }
  if (IsPersonalNumberValue(value)) return Json::Value(kHiddenValue);
  return value;
}

std::string LoggableParam(const std::string& name, const char* value) {
  if (HidesValue(name)) return kHiddenValue;
  if (value == nullptr) return std::string();
  const char* first = value;
  while (*first != '\0' && std::isspace(static_cast<unsigned char>(*first))) ++first;
  const std::string_view text(value);
  if (*first == '{' || *first == '[') return LogExcerpt(LoggableJson(std::string(text)));
  // Cut first: a query value the cut leaves half is hidden all the same.
  return HideCredentialForms(ExcerptOf(text));
}

std::string LoggableJson(const std::string& text) {
  std::string shown;
  return ShownJson(text, nullptr, &shown) ? shown : NotJson(text.size());
}

std::string LoggableWrittenJson(const Json::Value& value, const std::string& text) {
  // A long text is shown by its first bytes, which the text holds.
  if (text.size() > kLongJsonBytes) return LoggableJson(text);
  std::string shown;
  shown.reserve(text.size() + text.size() / 8 + 32);
  AppendHidden(value, &shown);
  return shown;
}

std::string LoggablePeerText(const std::string& text) { return PeerText(text, nullptr, false, kLogLevelDebug); }

std::string LoggablePeerText(const std::string& text, int line_level) {
  return PeerText(text, nullptr, false, line_level);
}

std::string LoggableParsedPeerText(const std::string& text, const Json::Value* parsed, int line_level) {
  return PeerText(text, parsed, true, line_level);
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
