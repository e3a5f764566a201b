// Small text helpers shared across the SDK: the version text and its parts,
// the build description, time texts for file names and time stamps, string
// splitting; the number-to-text helpers; and RefString, the immutable,
// reference-counted text of the configuration records.
//
// Thread-safety: every TextUtils function and every free function may be
// called from any thread. RefString: see its class comment.
#ifndef ORV_CORE_TEXT_UTILS_H_
#define ORV_CORE_TEXT_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TextUtils {
 public:
  TextUtils() = delete;

  // "V<major>.<middle>.<minor>-<app code>-<YYYYMMDD of the build date>",
  // V2.5.6-01B-20201217 for a build of 17 December 2020. Rebuilt on every
  // call.
  static std::string GetVersion();
  // The same text for a build date in the compiler's form ("Dec 17 2020",
  // "Jan  5 2021"). A date whose month abbreviation is unknown gives month 00.
  static std::string FormatVersion(const char* build_date);
  // The build date in the compiler's form ("Dec 17 2020").
  static std::string GetBuildDate();

  static std::string GetAppCode();     // "01B"
  static std::string GetBranchName();  // "unit"; also the model id of uploads
  // "[sha1]:... [author]:... [time]:... [commit]:... [branch]:..."
  static std::string GetBuildInfo();

  // The assets version read from the configuration file; "0.0.0" until set.
  static void SetAssetsVersion(const std::string& version);
  static std::string GetAssetsVersion();

  // Local time "YYYY-MM-DD_hh:mm:ss.uuuuuu", for file names.
  static std::string GetTimeString();
  // Wall-clock milliseconds since 1970-01-01 UTC, as decimal text.
  static std::string GetTimestampMs();

  // True for a null pointer and for "".
  static bool IsEmpty(const char* text);

  // Copies byte_count / 2 16-bit samples from `source` to `destination` (a
  // final odd byte is not copied; a count of 0 or below copies nothing).
  static void CopyShorts(const void* source, int32_t byte_count, void* destination);

  // The items between delimiters, in order. Two delimiters in a row give an
  // empty item, a leading delimiter an empty first item, a trailing one no
  // empty last item; "" gives no item ("a,b,,c" -> a, b, "", c).
  static std::vector<std::string> Split(const std::string& text, char delimiter);
  // The same; a null pointer gives no item.
  static std::vector<std::string> Split(const char* text, char delimiter);
};

// Decimal text of a 32-bit integer ("-1" for -1).
std::string IntToString(int32_t value);
// A copy of the text; a null pointer gives "". Never fails.
std::string CopyString(const char* text);

// Where a cut of `text` at no more than `budget` bytes ends without
// splitting a UTF-8 sequence: the whole text when it fits, else `budget`
// moved back to the first byte of the sequence it falls in.
size_t WholeCharactersEnd(std::string_view text, size_t budget);

// The most bytes of a caller's or a file's text that one log line echoes.
constexpr size_t kLogExcerptBytes = 512;
// `text` when it fits `max_bytes`, otherwise its first bytes (never ending
// inside a UTF-8 sequence) followed by "...(<size> bytes)".
std::string LogExcerpt(const std::string& text, size_t max_bytes = kLogExcerptBytes);
// Bytes a peer sent, as a log line or a failure text shows them: printable
// ASCII and well-formed UTF-8 characters as they are (a JSON text stays
// readable); "\r", "\n", "\t", and "\xNN" for every other byte (control
// characters, bytes that are not UTF-8); cut like LogExcerpt after
// `max_bytes` of input.
std::string PeerExcerpt(const std::string& bytes, size_t max_bytes = kLogExcerptBytes);
// The number in the default stream formatting: at most six significant
// digits, no trailing zeros, exponent form for very large or small values
// (-2.0 -> "-2", 0.25 -> "0.25"); the decimal point is always ".".
std::string ToString(double value);
std::string FloatToString(float value);

// An immutable text whose copies share one heap block (one atomic increment
// per copy, no allocation). Every empty string shares one process-wide empty
// block, which exists while any RefString lives.
//
// Thread-safety: a RefString object is not synchronised (like a std::string),
// but strings sharing a block may be copied, assigned and destroyed on
// different threads at once, and strings may be constructed and destroyed on
// several threads at once.
class RefString {
 public:
  // Result of SetTo when no memory is left.
  static constexpr int kNoMemory = -12;

  RefString();
  RefString(const RefString& other);
  // A copy of the text; a null pointer, or no memory, gives the empty string.
  explicit RefString(const char* text);
  ~RefString();
  RefString& operator=(const RefString& other);

  // Replaces the text with a copy of `text` (null: empty). 0, or kNoMemory
  // when the copy cannot be allocated (the string is then empty).
  int SetTo(const char* text);

  // The zero-terminated text, never null; valid while any string shares the
  // block.
  const char* c_str() const { return bytes_; }
  // Length in bytes, the terminator not counted.
  size_t size() const;
  bool empty() const { return bytes_[0] == '\0'; }

 private:
  char* bytes_;  // the bytes of a block, owned by one reference to it
};

#endif  // ORV_CORE_TEXT_UTILS_H_
