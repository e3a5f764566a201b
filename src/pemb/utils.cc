/*
 * Gives the engine its clock readings, text conversions and path handling as independent
 * functions. The conversions write a result even for text they cannot read, and tell by the return
 * value whether it was understood. PathJoin builds on NormalizePath, and DirectoryPart keeps its
 * closing slash, which is what MakeDirs needs to create the last folder too.
 */
#include "pemb/utils.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "pemb/logger.h"

namespace pemb {
namespace {

// Debug folders hold voice recordings: owner only.
constexpr mode_t kDirectoryMode = 0700;

// isspace is undefined for most negative values, and a char above 0x7F may be negative, hence the
// cast.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

double NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The integer division drops the part below a millisecond: 1999 microseconds count as 1.
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
}

std::string TimeString(int mode) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (mode == 1) {
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
    return text;
  }
  if (mode == 0) {
    char text[64];
    if (asctime_r(&local, text) == nullptr) return std::string();
    std::string result(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
  }
  return std::string();
}

void SleepUs(int64_t microseconds) {
  // Cast to the unsigned type, a negative value could become a huge sleep, so it returns at once
  // like zero.
  if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
}

bool LexicalConvert(const std::string& text, bool* value) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty() || lower == "true" || lower == "t" || lower == "1") {
    *value = true;
    return true;
  }
  *value = false;
  if (lower == "false" || lower == "f" || lower == "0") return true;
  LogMessage("Warning", __func__, __FILE__, __LINE__).stream()
      << "Invalid format for bool argument [expected true or false]: " << text;
  return false;
}

bool LexicalConvert(const std::string& text, int32_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8; "12ab" gives 12, because parsing stops at the first
  // character that does not fit.
  const long long parsed = std::strtoll(begin, &end, 0);
  if (end == begin) {
    *value = 0;
    LogMessage("Warning", __func__, __FILE__, __LINE__).stream() << "Invalid integer option \"" << text << "\"";
    return false;
  }
  *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(parsed)));
  return true;
}

bool LexicalConvert(const std::string& text, float* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const float parsed = std::strtof(begin, &end);
  if (end == begin) {
    *value = 0.0f;
    LogMessage("Warning", __func__, __FILE__, __LINE__).stream()
        << "Invalid floating-point option \"" << text << "\"";
    return false;
  }
  *value = parsed;
  return true;
}

std::string ToText(bool value) { return value ? "true" : "false"; }
std::string ToText(int32_t value) { return std::to_string(value); }
std::string ToText(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.6f", static_cast<double>(value));
  return text;
}

// White space goes before the check for a final slash, so "a\b/ " without trailing gives "a/b".
std::string NormalizePath(const std::string& path, bool trailing, char separator) {
  std::string result(path);
  for (size_t i = 1; i < result.size(); ++i) {
    if (separator != 0) {
      if (result[i] == '\\' || result[i] == '/') result[i] = separator;
    } else if (result[i] == '\\') {
      result[i] = '/';
    }
  }
  while (!result.empty() && IsBlank(result.back())) result.pop_back();
  size_t first = 0;
  while (first < result.size() && IsBlank(result[first])) ++first;
  result.erase(0, first);
  if (trailing) {
    if (!result.empty() && result.back() != '/') result.push_back('/');
  } else if (!result.empty() && result.back() == '/') {
    result.pop_back();
  }
  return result;
}

std::string PathJoin(const std::string& a, const std::string& b) {
  const std::string left = NormalizePath(a, false);
  std::string right = NormalizePath(b, false);
  // "logs/" and "./cei.log" give "logs/cei.log"; with an empty left part the "./" stays.
  if (right.size() > 1 && right.compare(0, 2, "./") == 0 && !left.empty()) right.erase(0, 2);
  if (left.empty()) return right;
  return left + "/" + right;
}

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

int MakeDirs(const std::string& path) {
  // Parents come before children: "/a/b/c.log" creates "/a", then "/a/b". Starting at 1 skips the
  // root slash, and mkdir on a folder that exists fails without changing it.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '.') mkdir(path.substr(0, i).c_str(), kDirectoryMode);
  }
  return 1;
}

bool IsReadable(const char* path) { return path != nullptr && access(path, R_OK) == 0; }
bool IsWritable(const char* path) { return path != nullptr && access(path, W_OK) == 0; }

}  // namespace pemb
