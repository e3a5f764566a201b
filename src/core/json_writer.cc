/*
 * Writes Json::Value trees as compact text and reads text back, and adds checked conversions of
 * single values and a size-limited file reader. AppendValue walks a tree recursively and sends
 * strings and member names through AppendQuoted, so the output stays valid JSON whatever bytes a
 * string holds. ParseJson borrows a reader kept per thread; the nesting limit set there also
 * bounds how deep AppendValue recurses on a parsed value. The JsonAs functions report an
 * unsuitable value by false and then leave the output alone, while a failed ParseJson resets it to
 * null.
 */
#include "core/json_writer.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/byte_blocks.h"
#include "core/log.h"

namespace orv {
namespace {

constexpr const char* kTag = "JsonFile";

// Enough for "%.17g" of any double: sign, 17 digits, point, "e-308".
constexpr size_t kRealBufferSize = 32;
constexpr int kRealPrecision = 17;
constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, uint32_t unit) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexDigits[(unit >> shift) & 0xF]);
}

void AppendCodePoint(std::string* out, char32_t cp, bool escape_non_ascii) {
  if (escape_non_ascii) {
    if (cp >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (v >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnicodeEscape(out, static_cast<uint32_t>(cp));
    }
    return;
  }
  // There is no one-byte form here: an ASCII value would come out as two bytes. AppendQuoted comes
  // this way just with U+FFFD, which gives EF BF BD.
  if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Decodes one UTF-8 sequence at `p` (well-formed by the Unicode table of
// valid byte sequences). Returns its length, or 0 when the bytes there do
// not start a valid sequence.
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  // Reads p[0] unchecked, so p must be before end. An ASCII byte gives 0 like a broken one;
  // AppendQuoted therefore deals with bytes below 0x80 first. When the result is 0, *cp may hold a
  // partial value and must not be used.
  const unsigned char lead = p[0];
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *cp = lead & 0x0F;
    // The narrower bounds for the second byte refuse longer spellings of smaller code points: E0
    // 80 80 would be another form of U+0000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Keeps the loop from reading past end when the text stops inside a sequence.
  if (static_cast<size_t>(end - p) < length) return 0;
  // Each further byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = p[i];
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
    *cp = (*cp << 6) | (c & 0x3F);
  }
  return length;
}

// True when one of the sixteen bytes at `p` is a quote, a backslash, a
// control character or not ASCII.
bool NeedsEscape(const unsigned char* p) {
  // Needs sixteen readable bytes at p. In unsigned bytes, a line feed 0x0A wraps to 0xEA and 0x80
  // becomes 0x60, so one comparison catches control characters and non-ASCII together.
  const Block block = LoadBlock(reinterpret_cast<const char*>(p));
  // Printable ASCII is 0x20 to 0x7f: below 0x60 once 0x20 is taken away.
  return AnyLane((static_cast<Block>(block - 0x20) >= 0x60) | (block == '"') | (block == '\\'));
}

void AppendQuoted(std::string* out, const char* begin, const char* end, bool escape_non_ascii) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  while (p < stop) {
    // A run that needs no escape goes in at once, found sixteen bytes a step.
    const unsigned char* run = p;
    while (stop - p >= static_cast<ptrdiff_t>(kBlockBytes) && !NeedsEscape(p)) p += kBlockBytes;
    while (p < stop && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    // Goes back to the loop test because the run may have ended at stop, where *p must not be
    // read.
    if (p > run) {
      out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      continue;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    char32_t cp = 0;
    const size_t length = DecodeUtf8(p, stop, &cp);
    if (length == 0) {
      // One replacement for each bad byte, then decoding tries again at the next: a text cut after
      // E2 82 ends in two U+FFFD.
      AppendCodePoint(out, kReplacementCharacter, escape_non_ascii);
      ++p;
    } else if (escape_non_ascii) {
      AppendCodePoint(out, cp, true);
      p += length;
    } else {
      out->append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  out->push_back('"');
}

void AppendReal(std::string* out, double value) {
  // JSON has no spelling for infinity or NaN; null keeps the text parsable.
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  // The same digits as "%.17g", independent of the process locale.
  char buffer[kRealBufferSize];
  // Seventeen significant digits bring back the same double, at the price of long forms: 0.1
  // becomes 0.10000000000000001. A whole 2.0 is written as 2, so it is read back as an integer.
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, kRealPrecision);
  out->append(buffer, result.ptr);
}

template <typename Integer>
void AppendInteger(std::string* out, Integer value) {
  char buffer[24];  // the longest 64-bit integer and its sign
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out->append(buffer, result.ptr);
}

void AppendValue(std::string* out, const Json::Value& value, const JsonWriteOptions& options) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      break;
    case Json::intValue:
      AppendInteger(out, value.asLargestInt());
      break;
    case Json::uintValue:
      AppendInteger(out, value.asLargestUInt());
      break;
    case Json::realValue:
      AppendReal(out, value.asDouble());
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        AppendQuoted(out, begin, end, options.escape_non_ascii);
      } else {
        out->append("\"\"");
      }
      break;
    }
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      break;
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        AppendValue(out, value[i], options);
      }
      out->push_back(']');
      break;
    }
    case Json::objectValue: {
      // Holds pointers, so the member values are not copied for sorting. In byte order "B" (0x42)
      // comes before "a" (0x61), whatever order they were added in.
      std::vector<std::pair<std::string, const Json::Value*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.name(), &*it);
      // Byte order: std::string compares its characters as unsigned bytes.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuoted(out, name.data(), name.data() + name.size(), options.escape_non_ascii);
        out->push_back(':');
        AppendValue(out, *member, options);
      }
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

// Adds no final line feed, which is left to WriteJson, so the result can be placed inside a larger
// text.
void AppendJson(std::string* out, const Json::Value& value) { AppendValue(out, value, JsonWriteOptions()); }

void AppendJsonString(std::string* out, std::string_view text) {
  AppendQuoted(out, text.data(), text.data() + text.size(), false);
}

size_t ValidUtf8Length(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp = 0;
  return DecodeUtf8(begin + at, begin + text.size(), &cp);
}

std::string WriteJson(const Json::Value& value, const JsonWriteOptions& options) {
  std::string out;
  AppendValue(&out, value, options);
  if (options.final_line_feed) out.push_back('\n');
  return out;
}

namespace {

// jsoncpp's own reader (the one its users are told to use), set up once per
// thread and mode: it keeps state while it parses, so it is not shared.
Json::CharReader& ReaderFor(JsonParseMode mode) {
  auto make = [](bool strict) {
    Json::CharReaderBuilder builder;
    Json::Value& settings = builder.settings_;
    settings["collectComments"] = false;
    settings["allowComments"] = !strict;
    settings["allowTrailingCommas"] = false;
    settings["strictRoot"] = strict;
    settings["allowDroppedNullPlaceholders"] = false;
    settings["allowNumericKeys"] = false;
    settings["allowSingleQuotes"] = false;
    // Nesting deeper than this makes the parser throw, which ParseJson turns into false.
    settings["stackLimit"] = 1000;
    settings["failIfExtra"] = false;    // text after the first value is not read
    settings["rejectDupKeys"] = false;  // the last of duplicated names counts
    settings["allowSpecialFloats"] = false;
    settings["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  };
  // Both readers are built at a thread's first call, whichever mode it asks for, and live as long
  // as the thread; the returned reference must not go to another thread.
  thread_local const std::unique_ptr<Json::CharReader> lenient = make(false);
  thread_local const std::unique_ptr<Json::CharReader> strict = make(true);
  return mode == JsonParseMode::kStrict ? *strict : *lenient;
}

}  // namespace

bool ParseJson(const std::string& text, JsonParseMode mode, Json::Value* out) {
  Json::Value parsed;
  bool ok = false;
  try {
    // From the caller's bytes, without collecting the error texts.
    ok = ReaderFor(mode).parse(text.data(), text.data() + text.size(), &parsed, nullptr);
  } catch (...) {
    // The parser throws on nesting beyond its stack limit.
    ok = false;
  }
  // With a null out the call just tests whether the text parses.
  if (out != nullptr) *out = ok ? std::move(parsed) : Json::Value();
  return ok;
}

bool JsonAsBool(const Json::Value& value, bool* out) {
  if (!value.isBool() && !value.isNumeric()) return false;
  *out = value.asBool();
  return true;
}

bool JsonAsInt(const Json::Value& value, int32_t* out) {
  if (value.isBool()) {
    *out = value.asBool() ? 1 : 0;
    return true;
  }
  if (value.isInt()) {
    *out = value.asInt();
    return true;
  }
  // isDouble holds for integers too, so one that isInt refused lands here: 3000000000 fails the
  // range test. A fraction is cut towards zero, 2.9 to 2 and -2.9 to -2.
  if (value.isDouble()) {
    const double real = value.asDouble();
    // Written so that NaN fails too.
    if (!(real >= std::numeric_limits<int32_t>::min() && real <= std::numeric_limits<int32_t>::max())) return false;
    *out = static_cast<int32_t>(real);
    return true;
  }
  return false;
}

bool JsonAsDouble(const Json::Value& value, double* out) {
  if (!value.isBool() && !value.isNumeric()) return false;
  *out = value.asDouble();
  return true;
}

bool JsonAsString(const Json::Value& value, std::string* out) {
  if (value.isString()) {
    *out = value.asString();
    return true;
  }
  // Null, arrays and objects are refused; a number or boolean becomes its JSON spelling.
  if (value.isBool() || value.isNumeric()) {
    *out = WriteJsonLine(value);
    return true;
  }
  return false;
}

const Json::Value* JsonMember(const Json::Value& object, const char* key) {
  // jsoncpp's find raises an error on a value such as an array or a string, so the type test comes
  // first.
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  // A member that is explicitly null counts as missing. The pointer returned refers into object
  // and holds as long as that is unchanged.
  if (member == nullptr || member->isNull()) return nullptr;
  return member;
}

bool ReadTextFile(const std::string& path, std::string* text, size_t max_bytes, int* open_error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  // errno is taken before another call can change it. A false result with *open_error at 0 tells
  // the caller that the file did open but was too long or failed while being read.
  if (open_error != nullptr) *open_error = file == nullptr ? errno : 0;
  if (file == nullptr) return false;
  struct stat info {};
  // Refuses an oversized file before reading it. Where no size is known, the loop below applies
  // the same limit; exactly max_bytes passes in both.
  if (fstat(fileno(file), &info) == 0 && info.st_size > 0 && static_cast<uint64_t>(info.st_size) > max_bytes) {
    LogE(kTag, "%s holds %lld bytes, more than the %zu a configuration file may hold; not read", path.c_str(),
         static_cast<long long>(info.st_size), max_bytes);
    std::fclose(file);
    return false;
  }
  std::string content;
  char buffer[4096];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    // A file that grows while it is read (or a device without a size).
    if (content.size() + n > max_bytes) {
      LogE(kTag, "%s holds more than the %zu bytes a configuration file may hold; not read", path.c_str(),
           max_bytes);
      ok = false;
      break;
    }
    content.append(buffer, n);
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
  // partly read file is not taken for a whole one and *text keeps its old content.
  ok = ok && std::ferror(file) == 0;
  std::fclose(file);
  if (ok) *text = std::move(content);
  return ok;
}

}  // namespace orv
