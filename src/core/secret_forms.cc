// The credential forms of a free text: "name=value", "name: value",
// "\"name\":\"value\"" and "Bearer value", read as a person reads them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.h"
#include "core/secrets_internal.h"

namespace orv {

namespace {

using secrets_internal::ByteSet;
using secrets_internal::DecodedName;
using secrets_internal::FindByte;
using secrets_internal::HexDigit;

// The four hex digits at `at` as a number, or -1.
long Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A text as a reader reads it, for finding names and separators: its JSON
// escapes, however often the text was escaped ("\u0074", "\\u003d", "\t"),
// and its %XX escapes decoded. The escapes of a quote, an apostrophe and a
// backslash stay as they are: they tell how deep a quoted text is nested.
// Source(i) is where byte i came from in the given text.
class ReadText {
 public:
  explicit ReadText(std::string_view raw) : text_(raw) {
    if (raw.size() >= std::numeric_limits<uint32_t>::max()) return;
    static constexpr ByteSet kEscapes("%\\");
    if (kEscapes.FindIn(raw) == std::string_view::npos) return;
    decoded_.reserve(raw.size());
    from_.reserve(raw.size() + 1);
    size_t i = 0;
    while (i < raw.size()) i = DecodeAt(raw, i);
    from_.push_back(static_cast<uint32_t>(raw.size()));
    text_ = decoded_;
  }
  ReadText(const ReadText&) = delete;
  ReadText& operator=(const ReadText&) = delete;

  std::string_view text() const { return text_; }
  size_t Source(size_t at) const { return from_.empty() ? at : from_[at]; }

 private:
  void Put(char c, size_t source) {
    decoded_.push_back(c);
    from_.push_back(static_cast<uint32_t>(source));
  }
  void PutCodePoint(uint32_t cp, size_t source) {
    if (cp < 0x80) {
      Put(static_cast<char>(cp), source);
    } else if (cp < 0x800) {
      Put(static_cast<char>(0xC0 | (cp >> 6)), source);
      Put(static_cast<char>(0x80 | (cp & 0x3F)), source);
    } else if (cp < 0x10000) {
      Put(static_cast<char>(0xE0 | (cp >> 12)), source);
      Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), source);
      Put(static_cast<char>(0x80 | (cp & 0x3F)), source);
    } else {
      Put(static_cast<char>(0xF0 | (cp >> 18)), source);
      Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), source);
      Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), source);
      Put(static_cast<char>(0x80 | (cp & 0x3F)), source);
    }
  }
  // Decodes what starts at `i`; answers where the next one starts.
  size_t DecodeAt(std::string_view raw, size_t i) {
    const char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      Put(static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2])), i);
      return i + 3;
    }
    if (c != '\\') {
      Put(c, i);
      return i + 1;
    }
    size_t j = i;
    while (j < raw.size() && raw[j] == '\\') ++j;
    if (j < raw.size()) {
      long cp = raw[j] == 'u' ? Hex4(raw, j + 1) : -1;
      if (cp >= 0) {
        size_t next = j + 5;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A pair written as two escapes: one character.
          size_t k = next;
          while (k < raw.size() && raw[k] == '\\') ++k;
          const long low = k > next && k < raw.size() && raw[k] == 'u' ? Hex4(raw, k + 1) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            next = k + 5;
          }
        }
        if (cp != '"' && cp != '\'' && cp != '\\') {
          PutCodePoint(cp >= 0xD800 && cp <= 0xDFFF ? '?' : static_cast<uint32_t>(cp), i);
          return next;
        }
      } else {
        static constexpr std::string_view kEscaped = "bfnrt/";
        static constexpr std::string_view kMeant = "\b\f\n\r\t/";
        const size_t which = kEscaped.find(raw[j]);
        if (which != std::string_view::npos) {
          Put(kMeant[which], i);
          return j + 1;
        }
      }
    }
    // Not an escape read here: the backslashes as they are.
    for (size_t k = i; k < j; ++k) Put('\\', k);
    return j;
  }

  std::string_view text_;
  std::string decoded_;
  std::vector<uint32_t> from_;  // empty: nothing was decoded
};

constexpr ByteSet kNameChars("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-.%");
bool IsNameChar(char c) { return kNameChars(c); }

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where a free text's value ends ("token=abc&x", "token: abc, ...").
constexpr ByteSet kValueEnds(" \t\n\v\f\r&;,\"'<>()[]{}\\");
bool EndsValue(char c) { return kValueEnds(c); }

// The authorization schemes whose next word is the credential wherever they
// stand ("Bearer abc"); after an authorization header's name any word is.
constexpr size_t kLongestScheme = 9;
bool IsAuthScheme(std::string_view word) {
  static constexpr std::string_view kSchemes[] = {"bearer", "basic", "digest", "negotiate"};
  if (word.size() > kLongestScheme) return false;
  for (std::string_view scheme : kSchemes) {
    if (scheme.size() == word.size() && std::equal(word.begin(), word.end(), scheme.begin(), [](char a, char b) {
          return secrets_internal::AsciiLower(a) == b;
        })) {
      return true;
    }
  }
  return false;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// How many backslashes stand right before `at`.
size_t BackslashesBefore(std::string_view text, size_t at) {
  size_t count = 0;
  while (at > count && text[at - count - 1] == '\\') ++count;
  return count;
}

// The longest quoted name looked for before a separator.
constexpr size_t kLongestQuotedName = 256;

// The name that a separator at `sep` follows, blanks between allowed: a
// quoted text ("\"token\"", "'token'", "\\\"token\\\"") or a run of name
// characters; empty when there is none.
std::string_view NameBefore(std::string_view text, size_t sep) {
  size_t end = sep;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  if (end == 0) return std::string_view();
  const char last = text[end - 1];
  if (IsQuote(last)) {
    const size_t close = end - 1;
    const size_t depth = BackslashesBefore(text, close);
    const size_t content_end = close - depth;
    const size_t stop = content_end > kLongestQuotedName ? content_end - kLongestQuotedName : 0;
    for (size_t k = content_end; k > stop; --k) {
      if (text[k - 1] == last && BackslashesBefore(text, k - 1) == depth) {
        return text.substr(k, content_end - k);
      }
    }
    return std::string_view();
  }
  size_t begin = end;
  while (begin > 0 && IsNameChar(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// A quoted value's opening at `at`: its quote and how many backslashes
// escape it (0 for plain JSON, 1 for JSON written inside a JSON text...).
bool QuotedAt(std::string_view text, size_t at, char* quote, size_t* depth) {
  size_t q = at;
  while (q < text.size() && text[q] == '\\') ++q;
  if (q >= text.size() || !IsQuote(text[q])) return false;
  *quote = text[q];
  *depth = q - at;
  return true;
}

// The end of the value that starts at `at`: a quoted text (to the closing
// quote of its own depth) or a run up to EndsValue; a scheme word takes the
// word after it along ("Bearer abc"; after an authorization header's name
// any word: "token abc").
size_t ValueEnd(std::string_view text, size_t at, bool any_scheme) {
  char quote = 0;
  size_t depth = 0;
  if (QuotedAt(text, at, &quote, &depth)) {
    for (size_t i = at + depth + 1; i < text.size(); ++i) {
      if (depth == 0 && text[i] == '\\') {
        ++i;
      } else if (text[i] == quote && (depth == 0 || BackslashesBefore(text, i) == depth)) {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t end = at;
  while (end < text.size() && !EndsValue(text[end])) ++end;
  if (end > at && end < text.size() && text[end] == ' ' && (any_scheme || IsAuthScheme(text.substr(at, end - at)))) {
    const size_t next = SkipBlanks(text, end);
    size_t after = next;
    while (after < text.size() && !EndsValue(text[after])) ++after;
    if (after > next) end = after;
  }
  return end;
}

struct Range {
  size_t begin;
  size_t end;
};

// The value at [begin, end) to be hidden, its quotes kept; nothing for an
// empty value or one already hidden.
void AddValue(std::string_view text, size_t begin, size_t end, std::vector<Range>* ranges) {
  char quote = 0;
  size_t depth = 0;
  if (QuotedAt(text, begin, &quote, &depth) && end - begin >= 2 * depth + 2 && text[end - 1] == quote &&
      BackslashesBefore(text, end - 1) >= depth) {
    begin += depth + 1;
    end -= depth + 1;
  }
  if (begin >= end || text.substr(begin, end - begin) == kHiddenValue) return;
  ranges->push_back({begin, end});
}

// The next authorization scheme word at or after `from` that a blank
// follows ("Bearer abc"): where it starts, its length in `length`; npos when
// there is none. Looked for sixteen bytes a step: a scheme's first letter
// after a byte that is not a letter or a digit.
size_t NextScheme(std::string_view text, size_t from, size_t* length) {
  const auto is_first = [](char c) {
    const char folded = static_cast<char>(c | 0x20);
    return folded == 'b' || folded == 'd' || folded == 'n';
  };
  size_t at = from;
  while (at < text.size()) {
    size_t candidate = at;
    if (at > 0 && at + kBlockBytes <= text.size()) {
      const Block here = LoadBlock(text.data() + at) | 0x20;
      const Block before = LoadBlock(text.data() + at - 1);
      const Block before_folded = before | 0x20;
      const auto starts = ~((static_cast<Block>(before_folded - 'a') <= 25) | (static_cast<Block>(before - '0') <= 9));
      const auto lanes = ((here == 'b') | (here == 'd') | (here == 'n')) & starts;
      if (!AnyLane(lanes)) {
        at += kBlockBytes;
        continue;
      }
      candidate = at + FirstLane(lanes);
    } else if (!is_first(text[at])) {
      ++at;
      continue;
    }
    at = candidate + 1;
    if (candidate > 0 && IsNameChar(text[candidate - 1])) continue;
    size_t end = candidate;
    while (end < text.size() && end - candidate <= kLongestScheme && IsNameChar(text[end])) ++end;
    if (end < text.size() && text[end] == ' ' && IsAuthScheme(text.substr(candidate, end - candidate))) {
      *length = end - candidate;
      return candidate;
    }
  }
  return std::string_view::npos;
}

// True when `text` holds a separator, an escape or a URL's mark
// ("=:%\\?#@"), or a blank too when `or_blank`. Sixteen bytes are looked at
// by the ranges the marks lie in ("#$%", ":;<=>?@", "\\"), the bytes of a
// block that falls in one then one by one.
bool HasMark(std::string_view text, bool or_blank) {
  static constexpr ByteSet kMarks("=:%\\?#@");
  static constexpr ByteSet kMarksOrBlanks("=:%\\?#@ \t");
  const auto may_hold = [or_blank](Block block) {
    const Block from_hash = block - '#';
    const Block from_colon = block - ':';
    const auto marks = (from_hash <= 2) | (from_colon <= 6) | (block == '\\');
    return AnyLane(or_blank ? marks | (block == ' ') | (block == '\t') : marks);
  };
  const auto is_wanted = [or_blank](char c) { return or_blank ? kMarksOrBlanks(c) : kMarks(c); };
  return FindByte(text, 0, may_hold, is_wanted) != std::string_view::npos;
}

// Whether the value after `name` is hidden, its %XX escapes decoded (a
// name seldom has one: it is not copied then).
bool HidesValueOf(std::string_view name) {
  static constexpr ByteSet kEncoded("%+");
  if (kEncoded.FindIn(name) == std::string_view::npos) return secrets_internal::HidesValue(name);
  return secrets_internal::HidesValue(DecodedName(name));
}

// The values a reader of `text` sees after a credential's or a personal
// value's name and a separator, and after an authorization scheme, in the
// order they stand; a form inside a value already hidden is not read.
std::vector<Range> HiddenValues(std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  static constexpr ByteSet kSeparators("=:");
  std::vector<Range> ranges;
  size_t i = 0;  // where the next form may start
  size_t sep = kSeparators.FindIn(text);
  size_t scheme_length = 0;
  size_t scheme = NextScheme(text, 0, &scheme_length);
  while (sep != kNone || scheme != kNone) {
    if (sep != kNone && sep < i) sep = kSeparators.FindIn(text, i);
    if (scheme != kNone && scheme < i) scheme = NextScheme(text, i, &scheme_length);
    const size_t blank = scheme == kNone ? kNone : scheme + scheme_length;
    if (sep != kNone && (blank == kNone || sep < blank)) {
      const size_t at = sep;
      sep = kSeparators.FindIn(text, at + 1);
      i = at + 1;
      const std::string_view name = NameBefore(text, at);
      if (name.empty() || !HidesValueOf(name)) continue;
      const size_t value = SkipBlanks(text, at + 1);
      const size_t end = ValueEnd(text, value, secrets_internal::IsAuthorizationName(name));
      AddValue(text, value, end, &ranges);
      i = std::max(end, i);
    } else if (blank != kNone) {
      // "Bearer abc" wherever it stands.
      const size_t value = SkipBlanks(text, blank);
      size_t end = value;
      while (end < text.size() && !EndsValue(text[end])) ++end;
      if (end > value) AddValue(text, value, end, &ranges);
      i = std::max(end, blank + 1);
      scheme = NextScheme(text, i, &scheme_length);
    }
  }
  return ranges;
}

}  // namespace

namespace secrets_internal {

bool HideFormsInto(std::string_view text, std::string* out) {
  // Every form needs a separator, an escape, a URL's mark or a blank (an
  // id, a name or a format has none). A result seldom holds anything but
  // words and blanks: without a mark, only an authorization scheme is left
  // to look for.
  if (!HasMark(text, true)) return false;
  if (!HasMark(text, false)) {
    size_t length = 0;
    if (NextScheme(text, 0, &length) == std::string_view::npos) return false;
  }
  std::string url_hidden;
  const bool url_changed = UrlHiddenInto(text, &url_hidden);
  const std::string_view raw = url_changed ? std::string_view(url_hidden) : text;
  const ReadText read(raw);
  const std::vector<Range> ranges = HiddenValues(read.text());
  if (ranges.empty()) {
    if (url_changed) *out = std::move(url_hidden);
    return url_changed;
  }
  std::string shown;
  shown.reserve(raw.size() + ranges.size() * std::char_traits<char>::length(kHiddenValue));
  size_t copied = 0;
  for (const Range& range : ranges) {
    const size_t begin = read.Source(range.begin);
    shown.append(raw, copied, begin - copied);
    shown += kHiddenValue;
    copied = read.Source(range.end);
  }
  shown.append(raw, copied, std::string_view::npos);
  *out = std::move(shown);
  return true;
}

}  // namespace secrets_internal

std::string HideCredentialForms(const std::string& text) {
  std::string shown;
  return secrets_internal::HideFormsInto(text, &shown) ? shown : text;
}

}  // namespace orv
