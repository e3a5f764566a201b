// Pieces shared by the files behind core/secrets.h; not for other layers.
//
// Thread-safety: free of shared state.
#ifndef ORV_CORE_SECRETS_INTERNAL_H_
#define ORV_CORE_SECRETS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_blocks.h"

namespace orv::secrets_internal {

// Texts longer than this are shown by their first bytes, read without
// parsing the rest.
constexpr size_t kLongJsonBytes = 16 * 1024;

// The first byte of `text` at or after `from` that `is_wanted(c)` takes;
// `block_may_hold(block)` answers whether sixteen bytes may hold one (false
// alarms allowed, no misses). npos when there is none.
template <typename BlockMayHold, typename IsWanted>
size_t FindByte(std::string_view text, size_t from, BlockMayHold block_may_hold, IsWanted is_wanted) {
  if (from >= text.size()) return std::string_view::npos;
  size_t i = from;
  for (; i + kBlockBytes <= text.size(); i += kBlockBytes) {
    if (!block_may_hold(LoadBlock(text.data() + i))) continue;
    for (size_t k = i; k < i + kBlockBytes; ++k) {
      if (is_wanted(text[k])) return k;
    }
  }
  for (; i < text.size(); ++i) {
    if (is_wanted(text[i])) return i;
  }
  return std::string_view::npos;
}

// A set of bytes, looked up by table; a set of up to four bytes also
// looks for them sixteen bytes a step.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) : in_(), few_(), count_(bytes.size()) {
    for (size_t i = 0; i < bytes.size(); ++i) in_[static_cast<unsigned char>(bytes[i])] = true;
    // Unused places repeat the first byte: four comparisons whatever the count.
    for (size_t i = 0; i < kFew && !bytes.empty(); ++i) {
      few_[i] = static_cast<unsigned char>(bytes[i < bytes.size() ? i : 0]);
    }
  }
  constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

  // The first byte of `text` from `from` on that is in the set, or npos.
  size_t FindIn(std::string_view text, size_t from = 0) const {
    const auto is_in = [this](char c) { return (*this)(c); };
    if (count_ > kFew) return FindByte(text, from, [](Block) { return true; }, is_in);
    return FindByte(
        text, from,
        [this](Block block) {
          return AnyLane((block == few_[0]) | (block == few_[1]) | (block == few_[2]) | (block == few_[3]));
        },
        is_in);
  }

 private:
  static constexpr size_t kFew = 4;
  bool in_[256];
  unsigned char few_[kFew];
  size_t count_;
};

// Character classes of ASCII alone, whatever the process's locale.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || IsAsciiAlpha(c); }
constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The longest text whose answers a thread keeps (the names it met last, the
// short texts found to hold no form).
constexpr size_t kLongestKeptText = 40;

// Where a short text's answers are kept: a few of its bytes and its length
// tell the usual names and texts apart well enough (a text that shares its
// place with another is asked again).
inline uint32_t ShortTextHash(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
  uint32_t hash = static_cast<uint32_t>(text.size()) * 0x9E3779B1u;
  if (!text.empty()) {
    hash ^= (byte(0) | byte(text.size() / 2) << 8 | byte(text.size() - 1) << 16) * 0x85EBCA77u;
    hash ^= hash >> 15;
  }
  return hash;
}

// True when `kept` (at least text.size() bytes) starts with `text`: a short
// text compared eight bytes a step, in line.
inline bool SameShortText(const char* kept, std::string_view text) {
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, kept + i, sizeof a);
    std::memcpy(&b, text.data() + i, sizeof b);
    if (a != b) return false;
  }
  for (; i < text.size(); ++i) {
    if (kept[i] != text[i]) return false;
  }
  return true;
}

// Whether a short text (kLongestKeptText bytes at most) was found to hold
// no form by this thread's last HideFormsInto of it; KeepClean keeps that
// answer.
bool KnownClean(std::string_view text);
void KeepClean(std::string_view text);

// A member or parameter whose value a log line never shows: a credential's
// or a personal value's name. Each thread keeps the answers for the names
// it asked last.
bool HidesValue(std::string_view name);

// What the rules say of a member's name, both answers kept as HidesValue's.
struct NameVerdict {
  bool hides_value;  // HidesValue(name)
  bool holds_form;   // the name is, or holds, a personal value or a credential
                     // that needs no name ("alice@example.com", "token=abc",
                     // "Bearer abc", "+33 6 12 34 58 02"): HideFormsInto
                     // hides something in it
  bool plain;        // JSON writes it with no escape (printable ASCII, no
                     // quote, no backslash)
};
NameVerdict JudgeName(std::string_view name);

// True when `name` is read as an authorization header's name, whose value is
// a scheme word and the credential after it.
bool IsAuthorizationName(std::string_view name);

// True for the digits of a number that is a personal value by its form
// alone: an IMEI's 15 digits, an IMEISV's 16, a Chinese mobile number's 11
// ("13800138000").
bool IsPersonalNumber(std::string_view digits);

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

// A query parameter's name with its %XX escapes decoded, however often it
// was encoded ("%255F"), and "+" read as a blank ("access%5Ftoken").
std::string DecodedName(std::string_view name);

// LoggableUrl of `text` into `shown`; false (and `shown` untouched) when
// nothing in `text` is hidden.
bool UrlHiddenInto(std::string_view text, std::string* shown);

// HideCredentialForms of `text` into `out`; false (and `out` untouched) when
// nothing in `text` is hidden, so the caller may use `text` as it is.
bool HideFormsInto(std::string_view text, std::string* out);

// A text member as HideSecrets shows it: JSON held in the text hidden as
// JSON and written compactly, any other text with its credential forms
// hidden.
std::string ShownTextMember(std::string_view text);

// A part of a text, [begin, end): a value to be hidden.
struct Range {
  size_t begin;
  size_t end;
};

// The value at [begin, end) of `text` to be hidden, its quotes kept; nothing
// for an empty value or one already hidden.
void AddValue(std::string_view text, size_t begin, size_t end, std::vector<Range>* ranges);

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
void BareForms(std::string_view text, const FormBytes& bytes, std::vector<Range>* ranges);

// `out` cut to at most `budget` bytes, never inside a UTF-8 sequence.
void CutAt(std::string* out, size_t budget);

// Where the blanks and comments from `i` on end in a JSON text read
// leniently (the SDK's reading allows // and /* */ comments).
inline size_t JsonBlanksEnd(std::string_view text, size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace orv::secrets_internal

#endif  // ORV_CORE_SECRETS_INTERNAL_H_
