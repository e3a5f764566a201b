// Small base helpers of the local engine: time, text-to-value conversion and
// paths.
//
// Thread-safety: every function is reentrant; none keeps state.
#ifndef ORV_PEMB_UTILS_H_
#define ORV_PEMB_UTILS_H_

#include <cstdint>
#include <string>

namespace pemb {

// Wall-clock time in milliseconds (seconds * 1000 + microseconds / 1000).
double NowMs();

// Mode 1: local time as "%Y%m%d_%H%M%S"; mode 0: local time in the asctime
// form without its line end; any other mode: the empty text.
std::string TimeString(int mode);
void SleepUs(int64_t microseconds);

// Text to value. Flags compare in lower case: "true", "t", "1" and "" give
// true, "false", "f", "0" false, anything else false with a warning. Integers
// take the longest prefix in automatic base ("0x" hex, leading "0" octal),
// cut to 32 bits; reals the longest decimal prefix; without a digit both give
// 0 and a warning. The result tells whether the text was understood.
bool LexicalConvert(const std::string& text, bool* value);
bool LexicalConvert(const std::string& text, int32_t* value);
bool LexicalConvert(const std::string& text, float* value);

// Value to text: "true"/"false", "%d", "%.6f".
std::string ToText(bool value);
std::string ToText(int32_t value);
std::string ToText(float value);

// Normalises a path text: backslashes after the first character become "/"
// (with a separator given, both kinds of slash become it), surrounding white
// space is removed, and a trailing "/" is added (trailing) or one is removed.
std::string NormalizePath(const std::string& path, bool trailing, char separator = 0);

// Joins two path parts with one "/" (b alone when a is empty), dropping a
// leading "./" of b.
std::string PathJoin(const std::string& a, const std::string& b);

// Everything up to and including the last "/", or "".
std::string DirectoryPart(const std::string& path);

// Creates every directory of `path` up to its last "/" (the last component is
// taken as a file name). Errors are ignored; always returns 1.
int MakeDirs(const std::string& path);

bool IsReadable(const char* path);
bool IsWritable(const char* path);

}  // namespace pemb

#endif  // ORV_PEMB_UTILS_H_
