// The personal values of a free text that need no name, read by their
// shape where a word starts: a JWT ("eyJ..."), the user before a host's "@"
// (an e-mail address too), a phone number, an IMEI, a MAC address.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/byte_blocks.h"
#include "core/secrets_internal.h"

namespace orv {

namespace {

using secrets_internal::ByteSet;
using secrets_internal::HexDigit;
using secrets_internal::IsAsciiAlnum;
using secrets_internal::IsAsciiDigit;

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

// True when the first `count` groups of `run` are all joined by one and the
// same separator, none in brackets, each of `shortest` to `longest` digits.
bool EvenGroups(const NumberRun& run, size_t count, size_t shortest, size_t longest) {
  for (size_t k = 0; k < count; ++k) {
    if (run.digits[k] < shortest || run.digits[k] > longest || run.bracketed[k]) return false;
    if (k > 1 && run.separators[k] != run.separators[1]) return false;
  }
  return true;
}

// The end of the number a personal value's form gives it, read from `at`
// where a word starts: an international phone number ("+86 138 0013
// 8000", "+1 (415) 555-0123", "0033 6 12 34 58 38"), a national one that
// starts with its trunk "0" ("06 12 34 58 39", "030 1234 5678",
// "0612345839"), a North American one ("(415) 555-0123", "415-555-0123"), a
// Chinese mobile number ("13800138000", "138-0013-8000"), an IMEI (15
// digits, "35-209900-176148-1") and an IMEISV (16 digits, "35 209900 176148
// 22"); the longest such number the groups from `at` begin with. npos when
// there is none.
size_t PersonalNumberEnd(std::string_view text, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  // The digits of an international number after its "+" or "00".
  constexpr size_t kFewestInternational = 8;
  constexpr size_t kMostInternational = 15;
  // A national number's digits with its trunk "0"; the longest group of one.
  constexpr size_t kFewestNational = 10;
  constexpr size_t kMostNational = 11;
  constexpr size_t kLongestNationalGroup = 6;
  const bool plus = text[at] == '+';
  NumberRun run;
  ReadNumber(text, plus ? at + 1 : at, &run);
  if (run.groups == 0) return kNone;
  const auto digit_at = [&](size_t i, char low, char high) {
    return i < text.size() && text[i] >= low && text[i] <= high;
  };
  const bool mobile_prefix = text[at] == '1' && digit_at(at + 1, '3', '9');
  // "0033 6 12 ...": the international prefix, a country code after it.
  const bool double_zero = text[at] == '0' && digit_at(at + 1, '0', '0') && digit_at(at + 2, '1', '9');
  const bool trunk = text[at] == '0' && digit_at(at + 1, '1', '9');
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
      if (digits >= kFewestInternational && digits <= kMostInternational) return end;
      continue;
    }
    if (text[at] == '(') {
      if (run.bracketed[0] && (digits == 10 || digits == 11) && count > 1) return end;
      continue;
    }
    if (bracket) continue;
    if (double_zero && digits - 2 >= kFewestInternational && digits - 2 <= kMostInternational) return end;
    if (trunk && digits >= kFewestNational && digits <= kMostNational &&
        (count == 1 || EvenGroups(run, count, 2, kLongestNationalGroup))) {
      return end;
    }
    if (count == 1 && (digits == 15 || digits == 16 || (digits == 11 && mobile_prefix))) return end;
    for (char separator : {'-', '.'}) {
      if (GroupsAre(run, count, {3, 3, 4}, separator)) return end;
    }
    for (char separator : {'-', ' '}) {
      if (mobile_prefix && GroupsAre(run, count, {3, 4, 4}, separator)) return end;
      if (GroupsAre(run, count, {2, 6, 6, 1}, separator) || GroupsAre(run, count, {2, 6, 6, 2}, separator)) {
        return end;
      }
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

}  // namespace

namespace secrets_internal {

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

bool IsPersonalNumber(std::string_view digits) {
  if (!std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) return false;
  return digits.size() == 15 || digits.size() == 16 ||
         (digits.size() == 11 && digits[0] == '1' && digits[1] >= '3' && digits[1] <= '9');
}

}  // namespace secrets_internal

}  // namespace orv
