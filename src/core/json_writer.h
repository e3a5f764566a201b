// Writing and reading the JSON texts the SDK exchanges, and reading typed
// values out of JSON that comes from outside (files, parameters).
//
// The SDK's own JSON texts (request contexts, traces, cloud commands, result
// texts) share one compact form, written here from a Json::Value:
//   - no spaces or line breaks inside;
//   - object members in ascending byte order of their names, at every depth
//     (a name that is a prefix of a longer one comes first);
//   - integers in decimal; reals as printf's "%.17g" without an added ".0"
//     (a real 1 is written 1); a real that is not finite is written null;
//   - texts JSON-escaped: quote, backslash and the control characters below
//     0x20; other bytes pass through as UTF-8 (or, on request, as \uXXXX
//     escapes); a byte that is not part of a valid UTF-8 sequence is written
//     as U+FFFD, so the output is always valid JSON;
//   - by default one line feed at the end.
// jsoncpp's own writers differ on reals ("1.0") and escape every non-ASCII
// character, which is why the SDK does not use them for these texts.
//
// Reading is jsoncpp's parser (its CharReader), in the two modes the SDK uses: lenient
// (comments allowed, any value at the root) for files and parameters, and
// strict (no comments, the root must be an object or an array) for texts
// handed in by the application. Both ignore text after the first value and
// take the last of duplicated member names.
//
// Thread-safety: every function is free of shared state and may be called
// from any thread.
#ifndef ORV_CORE_JSON_WRITER_H_
#define ORV_CORE_JSON_WRITER_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

struct JsonWriteOptions {
  bool final_line_feed = true;
  // Write every character above U+007F as \uXXXX (surrogate pairs above
  // U+FFFF) instead of raw UTF-8.
  bool escape_non_ascii = false;
};

// The compact text of `value`.
std::string WriteJson(const Json::Value& value, const JsonWriteOptions& options = JsonWriteOptions());

// The compact text without the final line feed, for log lines and for texts
// stored inside other records.
inline std::string WriteJsonLine(const Json::Value& value) {
  JsonWriteOptions options;
  options.final_line_feed = false;
  return WriteJson(value, options);
}

// Appends the compact text of `value` to `out`, as WriteJsonLine writes it.
void AppendJson(std::string* out, const Json::Value& value);

// Appends `text` written as a JSON string, quoted and escaped as WriteJson
// writes texts.
void AppendJsonString(std::string* out, std::string_view text);

// The length of the valid UTF-8 sequence of two to four bytes at `at` in
// `text`, or 0 when the bytes there do not start one.
size_t ValidUtf8Length(std::string_view text, size_t at);

enum class JsonParseMode {
  kLenient,  // comments allowed, any value at the root
  kStrict,   // no comments, the root must be an object or an array
};

// Parses `text` into `out`. False (and `out` null) when the text is not JSON
// in the given mode; never throws, whatever the text (nesting deeper than
// the parser's limit is refused too).
bool ParseJson(const std::string& text, JsonParseMode mode, Json::Value* out);

// Typed reads of outside JSON. Each answers true and the value when the
// library's conversion to that kind takes `value` without refusing it, which
// keeps the conversions a file may rely on: a number as a boolean (non-zero
// is on), a boolean as a number (0 or 1), a number or boolean as text (a
// number in this writer's form). False, and `out` untouched, for a null value
// and for every value the conversion would refuse: a text where a boolean or
// number is expected, an object or array where anything else is expected, a
// number outside the 32-bit range of an integer.
bool JsonAsBool(const Json::Value& value, bool* out);
bool JsonAsInt(const Json::Value& value, int32_t* out);  // reals are truncated
bool JsonAsDouble(const Json::Value& value, double* out);
bool JsonAsString(const Json::Value& value, std::string* out);

// The member `key` of `object`; null when `object` is not an object, has no
// such member, or the member is null. (The library throws when a value that
// is not an object is indexed by name.)
const Json::Value* JsonMember(const Json::Value& object, const char* key);

// The most a configuration file may hold; a larger one is not read at all.
constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// The whole content of a file; false when it cannot be opened or read, or
// when it holds more than `max_bytes` (refused before it is read, with an
// error line naming the file and its size). `open_error`, when given, gets
// the errno of an open that failed, else 0.
bool ReadTextFile(const std::string& path, std::string* text, size_t max_bytes = kMaxConfigFileBytes,
                  int* open_error = nullptr);

}  // namespace orv

#endif  // ORV_CORE_JSON_WRITER_H_
