// The credential forms of a free text: "name=value", "name: value",
// "name => value", "\"name\":\"value\"", "<name>value</name>", a Cookie
// header's whole value and "Bearer value", read as a person reads them; and
// the personal values that need no name: a JWT, the user before a host's
// "@" (an e-mail address too), a phone number, an IMEI, a MAC address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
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
// word after it along ("Bearer abc"; after an authorization header's name
// any word: "token abc"); a Cookie header's value runs to its line's end.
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

// A byte of a word: a letter, a digit or "_".
bool IsWordByte(char c) { return IsAsciiAlnum(c) || c == '_'; }

bool IsBase64UrlByte(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; }

// Where the run of base64url bytes from `at` ends.
size_t Base64UrlEnd(std::string_view text, size_t at) {
  while (at < text.size() && IsBase64UrlByte(text[at])) ++at;
  return at;
}

// The end of a JWT standing alone at `at` (where its header, "eyJ", the
// base64url of "{\"", starts): three to five base64url parts joined by
// dots (a signed token, an encrypted one), some of them empty. npos when
// there is none.
size_t JwtEnd(std::string_view text, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  constexpr size_t kMostParts = 5;
  size_t end = Base64UrlEnd(text, at);
  if (end - at < 10) return kNone;
  size_t parts = 1;
  size_t after_header = 0;  // bytes of the parts after the header
  while (parts < kMostParts && end < text.size() && text[end] == '.') {
    const size_t part = end + 1;
    end = Base64UrlEnd(text, part);
    after_header += end - part;
    ++parts;
  }
  if (parts < 3 || after_header < 2 || (end < text.size() && text[end] == '.')) return kNone;
  return end;
}

// The bytes of a user (and password) before a host's "@", or of an e-mail
// address's own part.
bool IsUserByte(char c) {
  static constexpr ByteSet kMore("._%+-!$*~^|:");
  return IsAsciiAlnum(c) || kMore(c);
}

// The user's part before the "@" at `at` when a host follows it
// ("admin:pw@10.0.0.1", "alice@example.com"): where it starts, or npos.
size_t UserBefore(std::string_view text, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t host = at + 1;
  if (host >= text.size() || !(IsAsciiAlnum(text[host]) || text[host] == '[')) return kNone;
  size_t begin = at;
  while (begin > 0 && IsUserByte(text[begin - 1])) --begin;
  // Not a blank line's marks alone ("--@x", "::@x").
  for (size_t k = begin; k < at; ++k) {
    if (IsAsciiAlnum(text[k])) return begin;
  }
  return kNone;
}

// A number's groups of digits and the separators between them, as read by
// ReadNumber: up to kMostGroups groups.
struct NumberRun {
  static constexpr size_t kMostGroups = 8;
  size_t groups = 0;
  size_t digits[kMostGroups] = {};
  size_t ends[kMostGroups] = {};      // after the group's digits (and its ")")
  char separators[kMostGroups] = {};  // before each group after the first: " ", "-", ".", "(" or ")"
  bool bracketed[kMostGroups] = {};   // the group is written in brackets
};

// Reads the digits from `at`: groups of digits joined by one blank, "-" or
// "." each, one of them in brackets ("415-555-0123", "(415) 555-0123",
// "138 0013 8000"), as many groups as it keeps.
void ReadNumber(std::string_view text, size_t at, NumberRun* run) {
  size_t i = at;
  char separator = 0;
  bool opened = false;  // a bracket was opened (only one is read)
  bool in_bracket = false;
  while (i < text.size() && run->groups < NumberRun::kMostGroups) {
    const char c = text[i];
    if (IsAsciiDigit(c)) {
      const size_t begin = i;
      while (i < text.size() && IsAsciiDigit(text[i])) ++i;
      const size_t k = run->groups++;
      run->separators[k] = separator;
      run->digits[k] = i - begin;
      run->bracketed[k] = in_bracket;
      separator = 0;
      if (in_bracket) {
        if (i >= text.size() || text[i] != ')') {
          --run->groups;  // an unclosed bracket's digits are not read
          return;
        }
        in_bracket = false;
        ++i;
        separator = ')';
      }
      run->ends[k] = i;
      if (separator == ')' && i < text.size() && text[i] == ' ') ++i;
      continue;
    }
    const bool joins = (c == ' ' || c == '-' || c == '.') && separator == 0 && run->groups > 0;
    const bool opens = c == '(' && !opened && (run->groups == 0 || separator == ' ');
    if (!joins && !opens) return;
    if (opens) {
      opened = true;
      in_bracket = true;
    }
    separator = c;
    ++i;
    if (i >= text.size() || !(IsAsciiDigit(text[i]) || (text[i] == '(' && !opened))) return;
  }
}

// True when the first `count` groups of `run` have `lengths` digits, joined
// by `separator`, none in brackets.
bool GroupsAre(const NumberRun& run, size_t count, std::initializer_list<size_t> lengths, char separator) {
  if (count != lengths.size()) return false;
  size_t k = 0;
  for (size_t length : lengths) {
    if (run.digits[k] != length || run.bracketed[k] || (k > 0 && run.separators[k] != separator)) return false;
    ++k;
  }
  return true;
}

// The end of the number a personal value's form gives it, read from `at`
// where a word starts: an international phone number ("+86 138 0013
// 8000", "+1 (415) 555-0123"), a North American one ("(415) 555-0123",
// "415-555-0123"), a Chinese mobile number ("13800138000", "138-0013-8000"),
// an IMEI (15 digits, "35-209900-176148-1"); the longest such number the
// groups from `at` begin with. npos when there is none.
size_t PersonalNumberEnd(std::string_view text, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  const bool plus = text[at] == '+';
  NumberRun run;
  ReadNumber(text, plus ? at + 1 : at, &run);
  if (run.groups == 0) return kNone;
  const bool mobile_prefix = text[at] == '1' && at + 1 < text.size() && text[at + 1] >= '3' && text[at + 1] <= '9';
  for (size_t count = run.groups; count > 0; --count) {
    const size_t end = run.ends[count - 1];
    if (end < text.size() && IsWordByte(text[end])) continue;
    size_t digits = 0;
    bool bracket = false;
    for (size_t k = 0; k < count; ++k) {
      digits += run.digits[k];
      bracket = bracket || run.bracketed[k];
    }
    if (plus) {
      if (digits >= 8 && digits <= 15) return end;
      continue;
    }
    if (text[at] == '(') {
      if (run.bracketed[0] && (digits == 10 || digits == 11) && count > 1) return end;
      continue;
    }
    if (bracket) continue;
    if (count == 1 && (digits == 15 || (digits == 11 && mobile_prefix))) return end;
    for (char separator : {'-', '.'}) {
      if (GroupsAre(run, count, {3, 3, 4}, separator)) return end;
    }
    for (char separator : {'-', ' '}) {
      if (mobile_prefix && GroupsAre(run, count, {3, 4, 4}, separator)) return end;
      if (GroupsAre(run, count, {2, 6, 6, 1}, separator)) return end;
    }
  }
  return kNone;
}

// The end of the MAC address at `at` written as `groups` groups of `width`
// hex digits, or npos.
size_t MacEnd(std::string_view text, size_t at, size_t groups, size_t width, std::string_view separators) {
  const size_t length = groups * (width + 1) - 1;
  if (at + length > text.size()) return std::string_view::npos;
  const char separator = text[at + width];
  if (separators.find(separator) == std::string_view::npos) return std::string_view::npos;
  for (size_t k = 0; k < length; ++k) {
    const bool ok = k % (width + 1) == width ? text[at + k] == separator : HexDigit(text[at + k]) >= 0;
    if (!ok) return std::string_view::npos;
  }
  const size_t end = at + length;
  if (end < text.size() && (IsWordByte(text[end]) || (text[end] == separator && end + 1 < text.size() &&
                                                      HexDigit(text[end + 1]) >= 0))) {
    return std::string_view::npos;
  }
  return end;
}

// The end of a MAC address at `at` ("aa:bb:cc:dd:ee:ff", "AA-BB-...",
// "aabb.ccdd.eeff"), or npos.
size_t MacEnd(std::string_view text, size_t at) {
  const size_t end = MacEnd(text, at, 6, 2, ":-");
  return end != std::string_view::npos ? end : MacEnd(text, at, 3, 4, ".");
}

// True when a form that needs no name may start at `at`: not inside a word
// or a number ("x13800138000", "1.13800138000", "+490154203237518" are not
// read from their inner bytes).
bool StartsWord(std::string_view text, size_t at) {
  return at == 0 || !(IsWordByte(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '+');
}

// The bytes the forms that need no name (and an XML element) cannot do
// without, counted in one pass sixteen bytes a step: which finder has
// anything to look at.
struct FormBytes {
  bool tag = false;     // "<"
  bool at = false;      // "@"
  bool jwt = false;     // "J" (of "eyJ")
  bool number = false;  // a digit, "+" or "("
  size_t mac_separators = 0;  // ":" and "-" (a MAC address has five)
  size_t dots = 0;            // "." (four hex digits' groups: two)

  explicit FormBytes(std::string_view text) {
    size_t i = 0;
    for (; i + kBlockBytes <= text.size(); i += kBlockBytes) Add(LoadBlock(text.data() + i));
    if (i < text.size()) {
      // The last bytes in a block of their own, zeros after them.
      char last[kBlockBytes] = {};
      std::memcpy(last, text.data() + i, text.size() - i);
      Add(LoadBlock(last));
    }
  }

 private:
  void Add(Block block) {
    tag = tag || AnyLane(block == '<');
    at = at || AnyLane(block == '@');
    jwt = jwt || AnyLane(block == 'J');
    number = number || AnyLane((static_cast<Block>(block - '0') <= 9) | (block == '+') | (block == '('));
    const auto separators = (block == ':') | (block == '-');
    if (AnyLane(separators)) mac_separators += Lanes(separators);
    const auto dot = block == '.';
    if (AnyLane(dot)) dots += Lanes(dot);
  }
  template <typename Mask>
  static size_t Lanes(Mask mask) {
    size_t count = 0;
    for (size_t k = 0; k < kBlockBytes; ++k) count += mask[k] != 0 ? 1 : 0;
    return count;
  }
};

// The personal values that need no name: a JWT, the user before a host's
// "@", a phone number, an IMEI and a MAC address, each where a word starts.
// Each is looked for by the byte it cannot do without, and only when
// `bytes` (of `text`) holds it.
void BareForms(std::string_view text, const FormBytes& bytes, std::vector<Range>* ranges) {
  constexpr size_t kNone = std::string_view::npos;
  for (size_t at = bytes.at ? text.find('@') : kNone; at != kNone; at = text.find('@', at + 1)) {
    const size_t begin = UserBefore(text, at);
    if (begin != kNone) AddValue(text, begin, at, ranges);
  }
  for (size_t at = bytes.jwt ? text.find("eyJ") : kNone; at != kNone; at = text.find("eyJ", at + 1)) {
    const size_t end = StartsWord(text, at) ? JwtEnd(text, at) : kNone;
    if (end == kNone) continue;
    ranges->push_back({at, end});
    at = end - 1;
  }
  // A MAC address by its first separator, two or four hex digits in.
  static constexpr ByteSet kMacSeparators(":-.");
  const bool macs = bytes.mac_separators >= 5 || bytes.dots >= 2;
  for (size_t sep = macs ? kMacSeparators.FindIn(text) : kNone; sep != kNone;
       sep = kMacSeparators.FindIn(text, sep + 1)) {
    const size_t width = text[sep] == '.' ? 4 : 2;
    if (sep < width || !StartsWord(text, sep - width)) continue;
    const size_t end = MacEnd(text, sep - width);
    if (end == kNone) continue;
    ranges->push_back({sep - width, end});
    sep = end - 1;
  }
  // The numbers, from their first digit, "+" or "(".
  const auto may_hold = [](Block block) {
    return AnyLane((static_cast<Block>(block - '0') <= 9) | (block == '+') | (block == '('));
  };
  const auto is_start = [](char c) { return IsAsciiDigit(c) || c == '+' || c == '('; };
  size_t at = bytes.number ? FindByte(text, 0, may_hold, is_start) : kNone;
  while (at != kNone) {
    const size_t end = StartsWord(text, at) ? PersonalNumberEnd(text, at) : kNone;
    size_t next = at + 1;
    if (end != kNone) {
      ranges->push_back({at, end});
      next = end;
    } else {
      // Not from the rest of this word or number either.
      while (next < text.size() && IsWordByte(text[next])) ++next;
    }
    at = FindByte(text, next, may_hold, is_start);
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

// True when `text` holds a run of 11 digits (a mobile number, an IMEI; an
// id's hex digits seldom run so long). A run of 11 digits holds two digits
// five apart at a multiple of five: only there is the run measured.
bool HasLongDigitRun(std::string_view text) {
  constexpr size_t kLongRun = 11;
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
  kMarkOrBlank,  // a separator, an escape, a URL's mark or a tag's ("=:%\\?#@<&"), or a blank
};

// The first look at a text, one pass sixteen bytes a step: a mark or a
// blank (looked for by the ranges they lie in, the bytes of a block that
// falls in one then one by one); else whether the word may be a personal value
// that needs no name: it holds a "J" (a JWT's "eyJ"), a "-" or "." (a MAC
// address of letters), a "+" or "(" (a phone number), or a long run of
// digits.
Look FirstLook(std::string_view text) {
  static constexpr ByteSet kMarksOrBlanks("=:%\\?#@<& \t");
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
      if (AnyLane((from_hash <= 3) | (from_colon <= 6) | (block == '\\') | (block == ' ') | (block == '\t'))) {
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
      // "Bearer abc" wherever it stands.
      const size_t value = SkipBlanks(text, blank);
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

bool IsPersonalNumber(std::string_view digits) {
  if (!std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) return false;
  return digits.size() == 15 || (digits.size() == 11 && digits[0] == '1' && digits[1] >= '3' && digits[1] <= '9');
}

bool HideFormsInto(std::string_view text, std::string* out) {
  // Every form but the bare ones needs a separator, an escape, a URL's mark
  // or a blank (an id, a name or a format has none). A result seldom holds
  // anything but words and blanks: without a mark, only an authorization
  // scheme and the bare forms are left to look for, the latter in the text
  // as it is (without a mark there is nothing to decode).
  bool bare_only = false;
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
  }
  std::string url_hidden;
  const bool url_changed = !bare_only && UrlHiddenInto(text, &url_hidden);
  const std::string_view raw = url_changed ? std::string_view(url_hidden) : text;
  const ReadText read(bare_only ? std::string_view() : raw);
  const std::vector<Range> ranges = bare_only ? BareValues(raw) : HiddenValues(read.text());
  if (ranges.empty()) {
    if (url_changed) *out = std::move(url_hidden);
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
