// The credential forms of a free text: "name=value", "name: value",
// "name => value", "\"name\":\"value\"", "<name>value</name>", a Cookie
// header's whole value and "Bearer value", read as a person reads them,
// through the text's JSON, %XX and HTML escapes. The personal values that
// need no name (a JWT, an e-mail address, a phone number, an IMEI, a MAC
// address) are read by secret_bare_forms.cc.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secrets.h"
#include "core/secrets_internal.h"

namespace orv {

namespace {

using secrets_internal::AddValue;
using secrets_internal::BareForms;
using secrets_internal::ByteSet;
using secrets_internal::DecodedName;
using secrets_internal::FormBytes;
using secrets_internal::HexDigit;
using secrets_internal::Range;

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

bool HexPairAt(std::string_view text, size_t at) {
  return at + 1 < text.size() && HexDigit(text[at]) >= 0 && HexDigit(text[at + 1]) >= 0;
}

// The character that the HTML entity whose name starts at `at` (after its
// "&") stands for: "quot;", "apos;", "lt;", "gt;", "amp;", "nbsp;", "#39;",
// "#x27;"; its length up to and with the ";" in `length`. -1 when there is
// none there.
long EntityBody(std::string_view text, size_t at, size_t* length) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"nbsp;", ' '}};
  if (at >= text.size()) return -1;
  if (text[at] != '#') {
    for (const auto& [name, meant] : kNamed) {
      if (text.compare(at, name.size(), name) == 0) {
        *length = name.size();
        return meant;
      }
    }
    return -1;
  }
  const bool hex = at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X');
  size_t i = at + (hex ? 2 : 1);
  const size_t digits_begin = i;
  long cp = 0;
  for (; i < text.size() && i - digits_begin < 8; ++i) {
    const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) break;
    cp = cp * (hex ? 16 : 10) + digit;
  }
  if (i == digits_begin || i >= text.size() || text[i] != ';' || cp > 0x10FFFF) return -1;
  *length = i + 1 - at;
  return cp >= 0xD800 && cp <= 0xDFFF ? '?' : cp;
}

// A text as a reader reads it, for finding names and separators: its JSON
// escapes, however often the text was escaped ("\u0074", "\\u003d", "\t"),
// its %XX escapes, however often encoded ("%3D", "%253D"), and its HTML
// entities, however often escaped ("&quot;", "&#39;", "&amp;quot;"), decoded.
// The JSON escapes of a quote, an apostrophe and a backslash stay as they
// are: they tell how deep a quoted text is nested. Source(i) is where byte i
// came from in the given text.
class ReadText {
 public:
  explicit ReadText(std::string_view raw) : text_(raw) {
    if (raw.size() >= std::numeric_limits<uint32_t>::max()) return;
    static constexpr ByteSet kEscapes("%\\&");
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
    if (c == '%' && HexPairAt(raw, i + 1)) {
      int value = HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]);
      size_t next = i + 3;
      // "%253D": an encoded "%" before two hex digits was encoded again.
      while (value == '%' && HexPairAt(raw, next)) {
        value = HexDigit(raw[next]) * 16 + HexDigit(raw[next + 1]);
        next += 2;
      }
      Put(static_cast<char>(value), i);
      return next;
    }
    if (c == '&') {
      size_t length = 0;
      long cp = EntityBody(raw, i + 1, &length);
      if (cp >= 0) {
        size_t next = i + 1 + length;
        // "&amp;quot;": an escaped "&" before an entity's name was escaped again.
        while (cp == '&') {
          const long inner = EntityBody(raw, next, &length);
          if (inner < 0) break;
          cp = inner;
          next += length;
        }
        if (cp != '\\') {
          PutCodePoint(static_cast<uint32_t>(cp), i);
          return next;
        }
      }
      Put(c, i);
      return i + 1;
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

// Blanks and line breaks from `at` on.
size_t SkipSpaces(std::string_view text, size_t at) {
  while (at < text.size() && secrets_internal::IsAsciiSpace(text[at])) ++at;
  return at;
}

// The name that a separator at `sep` follows, blanks and line breaks between
// allowed: a quoted text ("\"token\"", "'token'", "\\\"token\\\"") or a run
// of name characters; empty when there is none.
std::string_view NameBefore(std::string_view text, size_t sep) {
  size_t end = sep;
  while (end > 0 && secrets_internal::IsAsciiSpace(text[end - 1])) --end;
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

// What a value after a name runs to.
enum class ValueKind {
  kWord,        // a word; a scheme word takes the word after it along
  kAnyScheme,   // after an authorization header's name: any first word does
  kHeaderLine,  // after a Cookie header's name: every pair up to the line's end
};

// Where the unquoted value of a Cookie header that starts at `at` ends: at
// the line's end, or at a quote, a backslash or a bracket that is not the
// value's own ("lang=en; sid=abc", "sid=\"abc\"; Path=/").
size_t HeaderLineEnd(std::string_view text, size_t at) {
  static constexpr ByteSet kEnds("\r\n\"'\\<>{}[]");
  size_t end = at;
  while (end < text.size() && !kEnds(text[end])) ++end;
  while (end < text.size() && IsQuote(text[end]) && end > at && text[end - 1] == '=') {
    const size_t close = text.find(text[end], end + 1);
    if (close == std::string_view::npos ||
        text.substr(end, close - end).find_first_of("\r\n") != std::string_view::npos) {
      break;
    }
    end = close + 1;
    while (end < text.size() && !kEnds(text[end])) ++end;
  }
  // The line break's blanks are not the value's.
  while (end > at && IsBlank(text[end - 1])) --end;
  return end;
}

// The end of the value that starts at `at`: a quoted text (to the closing
// quote of its own depth) or a run up to EndsValue; a scheme word takes the
// word after it along, across blanks and line breaks ("Bearer abc",
// "Bearer\nabc"); after an authorization header's name any word takes the
// word after it along across blanks ("token abc"), but not across a line
// break, where the next header starts; a Cookie header's value runs to its
// line's end.
size_t ValueEnd(std::string_view text, size_t at, ValueKind kind) {
  const bool any_scheme = kind == ValueKind::kAnyScheme;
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
  if (kind == ValueKind::kHeaderLine) return HeaderLineEnd(text, at);
  size_t end = at;
  while (end < text.size() && !EndsValue(text[end])) ++end;
  if (end == at || end == text.size()) return end;
  const bool scheme = secrets_internal::IsAsciiSpace(text[end]) && IsAuthScheme(text.substr(at, end - at));
  if (scheme || (any_scheme && IsBlank(text[end]))) {
    const size_t next = scheme ? SkipSpaces(text, end) : SkipBlanks(text, end);
    size_t after = next;
    while (after < text.size() && !EndsValue(text[after])) ++after;
    if (after > next) end = after;
  }
  return end;
}

// The next authorization scheme word at or after `from` that a blank or a
// line break follows ("Bearer abc", "bearer\tabc", "Bearer\nabc"): where it
// starts, its length in `length`; npos when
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
    if (end < text.size() && secrets_internal::IsAsciiSpace(text[end]) &&
        IsAuthScheme(text.substr(candidate, end - candidate))) {
      *length = end - candidate;
      return candidate;
    }
  }
  return std::string_view::npos;
}

// The bytes that a form needing no name cannot do without, in a text with
// blanks: a digit (a phone number's groups), a "J" (a JWT's "eyJ"), a "-"
// (a MAC address of letters), a "+" or "(" (a phone number); read as the
// range from "(" to "9" and "J".
bool IsBareFormByte(char c) { return (c >= '(' && c <= '9') || c == 'J'; }

enum class Marks {
  kNone,      // nothing but words and blanks
  kBareOnly,  // no mark, but a byte a form needing no name starts or holds
  kMark,      // a separator, an escape, a URL's mark or a tag's ("=:%\\?#@<&")
};

// What a text with blanks holds for HideFormsInto, in one pass sixteen bytes
// a step: a mark (looked for by the ranges the marks lie in, "#$%&",
// ":;<=>?@" and "\\", the bytes of a block that falls in one then one by
// one) and, without a mark, IsBareFormByte.
Marks MarksIn(std::string_view text) {
  static constexpr ByteSet kMarks("=:%\\?#@<&");
  bool bare = false;
  if (text.size() < kBlockBytes) {
    for (const char c : text) {
      if (kMarks(c)) return Marks::kMark;
      bare = bare || IsBareFormByte(c);
    }
    return bare ? Marks::kBareOnly : Marks::kNone;
  }
  // Whole blocks, the last one ending with the text (it may overlap the one
  // before: a byte looked at twice changes no answer).
  for (size_t i = 0;; i += kBlockBytes) {
    if (i + kBlockBytes > text.size()) i = text.size() - kBlockBytes;
    const Block block = LoadBlock(text.data() + i);
    const Block from_hash = block - '#';
    const Block from_colon = block - ':';
    if (AnyLane((from_hash <= 3) | (from_colon <= 6) | (block == '\\'))) {
      for (size_t k = i; k < i + kBlockBytes; ++k) {
        if (kMarks(text[k])) return Marks::kMark;
      }
    }
    if (!bare) {
      // "(" to "9" (")", "*", ",", "." and "/" are false alarms) and "J".
      bare = AnyLane((static_cast<Block>(block - '(') <= '9' - '(') | (block == 'J'));
    }
    if (i + kBlockBytes == text.size()) break;
  }
  return bare ? Marks::kBareOnly : Marks::kNone;
}

// A Cookie or Set-Cookie header's name, in any case.
bool IsCookieName(std::string_view name) {
  constexpr std::string_view kCookie = "cookie";
  if (name.size() < kCookie.size()) return false;
  for (size_t i = 0; i + kCookie.size() <= name.size(); ++i) {
    if (std::equal(kCookie.begin(), kCookie.end(), name.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char a, char b) { return a == secrets_internal::AsciiLower(b); })) {
      return true;
    }
  }
  return false;
}

// Whether the value after `name` is hidden, its %XX escapes decoded (a
// name seldom has one: it is not copied then).
bool HidesValueOf(std::string_view name) {
  static constexpr ByteSet kEncoded("%+");
  if (kEncoded.FindIn(name) == std::string_view::npos) return secrets_internal::HidesValue(name);
  return secrets_internal::HidesValue(DecodedName(name));
}

using secrets_internal::IsAsciiAlnum;
using secrets_internal::IsAsciiDigit;

// The longest start tag read for its name ("<token a=\"1\">").
constexpr size_t kLongestTag = 256;

// The text of each element named as a credential or a personal value
// ("<token>abc</token>", "<ns:imei a=\"1\">86</ns:imei>", a CDATA section's
// content): up to the next tag.
void XmlValues(std::string_view text, std::vector<Range>* ranges) {
  constexpr size_t kNone = std::string_view::npos;
  constexpr std::string_view kCdata = "<![CDATA[";
  size_t at = text.find('<');
  while (at != kNone) {
    const size_t name_begin = at + 1;
    size_t p = name_begin;
    while (p < text.size() && (IsNameChar(text[p]) || text[p] == ':')) ++p;
    size_t next = at + 1;
    if (p > name_begin && p < text.size() && !IsAsciiDigit(text[name_begin]) &&
        (text[p] == '>' || text[p] == '/' || secrets_internal::IsAsciiSpace(text[p]))) {
      // To the tag's end, its quoted attributes stepped over.
      size_t close = p;
      char quote = 0;
      for (; close < text.size() && close - p < kLongestTag; ++close) {
        const char c = text[close];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (IsQuote(c)) {
          quote = c;
        } else if (c == '>' || c == '<') {
          break;
        }
      }
      const bool hides =
          close < text.size() && text[close] == '>' && HidesValueOf(text.substr(name_begin, p - name_begin));
      if (hides) {
        // The attributes' values too ("<token value=\"abc\"/>").
        for (size_t q = p; q < close; ++q) {
          if (!IsQuote(text[q])) continue;
          const size_t end = text.find(text[q], q + 1);
          if (end == std::string_view::npos || end > close) break;
          AddValue(text, q + 1, end, ranges);
          q = end;
        }
      }
      if (hides && text[close - 1] != '/') {
        size_t begin = close + 1;
        size_t end = kNone;
        if (text.compare(begin, kCdata.size(), kCdata) == 0) {
          begin += kCdata.size();
          end = text.find("]]>", begin);
        } else {
          end = text.find('<', begin);
        }
        if (end == kNone) end = text.size();
        // Hidden already: "<token><hidden></token>".
        const bool hidden = text.compare(end, std::char_traits<char>::length(kHiddenValue), kHiddenValue) == 0;
        if (!hidden && SkipSpaces(text, begin) < end) AddValue(text, begin, end, ranges);
        next = end;
      }
    }
    at = text.find('<', next);
  }
}

// `ranges` in order, those that overlap joined.
std::vector<Range> Merged(std::vector<Range> ranges) {
  if (ranges.size() < 2) return ranges;
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> merged;
  merged.reserve(ranges.size());
  for (const Range& range : ranges) {
    if (!merged.empty() && range.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// True when `text` holds a run of 10 digits (a national or a mobile number,
// an IMEI; an id's hex digits seldom run so long). A run of 10 digits holds
// two digits five apart at a multiple of five: only there is the run
// measured.
bool HasLongDigitRun(std::string_view text) {
  constexpr size_t kLongRun = 10;
  constexpr size_t kStride = 5;
  for (size_t p = 0; p + kStride < text.size(); p += kStride) {
    if (!IsAsciiDigit(text[p]) || !IsAsciiDigit(text[p + kStride])) continue;
    size_t end = p + 1;
    while (end < text.size() && IsAsciiDigit(text[end])) ++end;
    if (end <= p + kStride) continue;  // two runs
    size_t begin = p;
    while (begin > 0 && IsAsciiDigit(text[begin - 1])) --begin;
    if (end - begin >= kLongRun) return true;
    p = end - end % kStride;  // the run's next multiples are in it: on after it
  }
  return false;
}

enum class Look {
  kNothing,      // one word that holds no form
  kBareWord,     // one word that may be a form needing no name
  kMarkOrBlank,  // a separator, an escape, a URL's mark or a tag's ("=:%\\?#@<&"), a blank or a line break
};

// The first look at a text, one pass sixteen bytes a step: a mark, a blank
// or a line break (looked for by the ranges they lie in, the bytes of a
// block that falls in one then one by one); else whether the word may be a personal value
// that needs no name: it holds a "J" (a JWT's "eyJ"), a "-" or "." (a MAC
// address of letters), a "+" or "(" (a phone number), or a long run of
// digits.
Look FirstLook(std::string_view text) {
  static constexpr ByteSet kMarksOrBlanks("=:%\\?#@<& \t\n\v\f\r");
  const auto is_bare = [](char c) { return c == 'J' || c == '-' || c == '.' || c == '+' || c == '('; };
  bool bare = false;
  if (text.size() < kBlockBytes) {
    for (const char c : text) {
      if (kMarksOrBlanks(c)) return Look::kMarkOrBlank;
      bare = bare || is_bare(c);
    }
  } else {
    // Whole blocks, the last one ending with the text (it may overlap the
    // one before: a byte looked at twice changes no answer).
    for (size_t i = 0;; i += kBlockBytes) {
      if (i + kBlockBytes > text.size()) i = text.size() - kBlockBytes;
      const Block block = LoadBlock(text.data() + i);
      const Block from_hash = block - '#';
      const Block from_colon = block - ':';
      const Block from_tab = block - '\t';
      if (AnyLane((from_hash <= 3) | (from_colon <= 6) | (block == '\\') | (block == ' ') | (from_tab <= 4))) {
        for (size_t k = i; k < i + kBlockBytes; ++k) {
          if (kMarksOrBlanks(text[k])) return Look::kMarkOrBlank;
        }
      }
      bare = bare || AnyLane((block == 'J') | (block == '-') | (block == '.') | (block == '+') | (block == '('));
      if (i + kBlockBytes == text.size()) break;
    }
  }
  return bare || HasLongDigitRun(text) ? Look::kBareWord : Look::kNothing;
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
      // A tag's namespace ("<auth:password>"): its name is read as a tag's.
      const size_t name_at = static_cast<size_t>(name.data() - text.data());
      if (text[at] == ':' && name_at > 0 && name_at + name.size() == at &&
          (text[name_at - 1] == '<' || (name_at > 1 && text[name_at - 1] == '/' && text[name_at - 2] == '<'))) {
        continue;
      }
      // "token => abc", "token := abc", "token == abc".
      size_t after = at + 1;
      if (after < text.size() && (text[after] == '=' || (text[at] == '=' && text[after] == '>'))) ++after;
      const size_t value = SkipSpaces(text, after);
      ValueKind kind = ValueKind::kWord;
      if (secrets_internal::IsAuthorizationName(name)) {
        kind = ValueKind::kAnyScheme;
      } else if (text[at] == ':' && IsCookieName(name)) {
        kind = ValueKind::kHeaderLine;
      }
      const size_t end = ValueEnd(text, value, kind);
      AddValue(text, value, end, &ranges);
      i = std::max(end, i);
    } else if (blank != kNone) {
      // "Bearer abc" wherever it stands, also across a line break.
      const size_t value = SkipSpaces(text, blank);
      size_t end = value;
      while (end < text.size() && !EndsValue(text[end])) ++end;
      if (end > value) AddValue(text, value, end, &ranges);
      i = std::max(end, blank + 1);
      scheme = NextScheme(text, i, &scheme_length);
    }
  }
  const FormBytes bytes(text);
  if (bytes.tag) XmlValues(text, &ranges);
  BareForms(text, bytes, &ranges);
  return Merged(std::move(ranges));
}

// The values of a text without marks: the bare forms alone.
std::vector<Range> BareValues(std::string_view text) {
  std::vector<Range> ranges;
  BareForms(text, FormBytes(text), &ranges);
  return Merged(std::move(ranges));
}

}  // namespace

namespace secrets_internal {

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

bool HideFormsInto(std::string_view text, std::string* out) {
  // Every form but the bare ones needs a separator, an escape, a URL's mark
  // or a blank (an id, a name or a format has none). A result seldom holds
  // anything but words and blanks: without a mark, only an authorization
  // scheme and the bare forms are left to look for, the latter in the text
  // as it is (without a mark there is nothing to decode).
  bool bare_only = false;
  bool marked = false;  // a separator, an escape, a URL's or a tag's mark
  const Look look = FirstLook(text);
  if (look != Look::kMarkOrBlank) {
    if (look == Look::kNothing) return false;
    bare_only = true;
  } else {
    const Marks marks = MarksIn(text);
    size_t length = 0;
    if (marks != Marks::kMark && NextScheme(text, 0, &length) == std::string_view::npos) {
      if (marks != Marks::kBareOnly) return false;
      bare_only = true;
    }
    // A short text with a mark that this thread found clean before (a
    // status text the service repeats) is not read again.
    marked = marks == Marks::kMark;
    if (marked && KnownClean(text)) return false;
  }
  std::string url_hidden;
  const bool url_changed = !bare_only && UrlHiddenInto(text, &url_hidden);
  const std::string_view raw = url_changed ? std::string_view(url_hidden) : text;
  const ReadText read(bare_only ? std::string_view() : raw);
  const std::vector<Range> ranges = bare_only ? BareValues(raw) : HiddenValues(read.text());
  if (ranges.empty()) {
    if (url_changed) {
      *out = std::move(url_hidden);
    } else if (marked) {
      KeepClean(text);
    }
    return url_changed;
  }
  const auto source = [&](size_t at) { return bare_only ? at : read.Source(at); };
  std::string shown;
  shown.reserve(raw.size() + ranges.size() * std::char_traits<char>::length(kHiddenValue));
  size_t copied = 0;
  for (const Range& range : ranges) {
    const size_t begin = source(range.begin);
    shown.append(raw, copied, begin - copied);
    shown += kHiddenValue;
    copied = source(range.end);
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
