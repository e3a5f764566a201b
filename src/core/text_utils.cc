#include "core/text_utils.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <new>
#include <sstream>

#include "core/build_info.h"
#include "core/log.h"
#include "core/thread_safety.h"

namespace {

constexpr const char* kTag = "Utils";

constexpr const char* kMajorVersion = "2";
constexpr const char* kMiddleVersion = "5";
constexpr const char* kMinorVersion = "6";
constexpr const char* kAppCode = "01B";
constexpr const char* kBranchName = "unit";
constexpr const char* kDefaultAssetsVersion = "0.0.0";

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Layout of the compiler's date "Mmm dd yyyy".
constexpr size_t kYearDigits = 4;
constexpr size_t kDayOffset = 4;
constexpr size_t kDayDigits = 2;
// Room for the separators and the eight date digits of the version text.
constexpr size_t kVersionExtraBytes = 20;

// Where "YYYY-MM-DD hh:mm:ss.uuuuuu" separates the date from the time.
constexpr size_t kDateTimeSeparatorAt = 10;

constexpr long kMillisPerSecond = 1000;
constexpr long kMicrosPerMilli = 1000;

orv::Mutex g_assets_mutex;
std::string g_assets_version GUARDED_BY(g_assets_mutex) = kDefaultAssetsVersion;

// The integer value of `count` characters at `text` (atoi semantics: leading
// blanks skipped, reading stops at the first non-digit).
int NumberAt(const char* text, size_t count) {
  char digits[8] = {};
  std::memcpy(digits, text, count < sizeof(digits) - 1 ? count : sizeof(digits) - 1);
  return std::atoi(digits);
}

}  // namespace

std::string TextUtils::FormatVersion(const char* build_date) {
  if (build_date == nullptr) build_date = "";
  const size_t length = std::strlen(build_date);
  const int year = length >= kYearDigits ? NumberAt(build_date + length - kYearDigits, kYearDigits) : 0;
  int month = 0;
  for (size_t i = 0; i < sizeof(kMonthNames) / sizeof(kMonthNames[0]); ++i) {
    if (std::strstr(build_date, kMonthNames[i]) != nullptr) {
      month = static_cast<int>(i) + 1;
      break;
    }
  }
  const int day = length >= kDayOffset + kDayDigits ? NumberAt(build_date + kDayOffset, kDayDigits) : 0;

  LogV(kTag, "TextUtils::GetVersion major %s middle %s minor %s", kMajorVersion, kMiddleVersion,
       kMinorVersion);
  const size_t size = std::strlen(kMajorVersion) + std::strlen(kMiddleVersion) + std::strlen(kMinorVersion) +
                      std::strlen(kAppCode) + kVersionExtraBytes;
  std::string text(size, '\0');
  const int written = std::snprintf(&text[0], size, "V%s.%s.%s-%s-%04d%02d%02d", kMajorVersion, kMiddleVersion,
                                    kMinorVersion, kAppCode, year, month, day);
  text.resize(written < 0 ? 0 : std::min(static_cast<size_t>(written), size - 1));
  LogV(kTag, "TextUtils::GetVersion is %s", text.c_str());
  return text;
}

std::string TextUtils::GetVersion() { return FormatVersion(OrvBuildDate()); }

std::string TextUtils::GetBuildDate() { return OrvBuildDate(); }

std::string TextUtils::GetAppCode() { return kAppCode; }

std::string TextUtils::GetBranchName() { return kBranchName; }

std::string TextUtils::GetBuildInfo() { return OrvBuildDescription(); }

void TextUtils::SetAssetsVersion(const std::string& version) {
  orv::MutexLock lock(g_assets_mutex);
  g_assets_version = version;
}

std::string TextUtils::GetAssetsVersion() {
  orv::MutexLock lock(g_assets_mutex);
  return g_assets_version;
}

std::string TextUtils::GetTimeString() {
  // The log's time stamp, with the blank between date and time that a file
  // name should not carry made an underscore.
  std::string text = GetLogTime();
  if (text.size() > kDateTimeSeparatorAt) text[kDateTimeSeparatorAt] = '_';
  return text;
}

std::string TextUtils::GetTimestampMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const long long ms = static_cast<long long>(tv.tv_sec) * kMillisPerSecond + tv.tv_usec / kMicrosPerMilli;
  return std::to_string(ms);
}

bool TextUtils::IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

void TextUtils::CopyShorts(const void* source, int32_t byte_count, void* destination) {
  if (source == nullptr || destination == nullptr || byte_count <= 0) return;
  // Whole samples only; memcpy keeps unaligned buffers safe.
  const size_t samples = static_cast<size_t>(byte_count) / sizeof(int16_t);
  std::memcpy(destination, source, samples * sizeof(int16_t));
}

std::vector<std::string> TextUtils::Split(const std::string& text, char delimiter) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::vector<std::string> TextUtils::Split(const char* text, char delimiter) {
  if (text == nullptr) return {};
  return Split(std::string(text), delimiter);
}

std::string IntToString(int32_t value) { return std::to_string(value); }

std::string CopyString(const char* text) { return text == nullptr ? std::string() : std::string(text); }

size_t WholeCharactersEnd(std::string_view text, size_t budget) {
  if (text.size() <= budget) return text.size();
  size_t cut = budget;
  // Back to the first byte of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

namespace {

std::string CutMark(const std::string& text) { return "...(" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

std::string LogExcerpt(const std::string& text, size_t max_bytes) {
  const size_t end = WholeCharactersEnd(text, max_bytes);
  return end == text.size() ? text : text.substr(0, end) + CutMark(text);
}

namespace {

// The length of the well-formed UTF-8 character of two to four bytes at
// `at`, or 0 when there is none (a stray, overlong or surrogate sequence).
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) || (length == 4 && code < 0x10000) ||
      code > 0x10FFFF) {
    return 0;
  }
  // C1 control characters are controls too.
  return code >= 0x80 && code <= 0x9F ? 0 : length;
}

}  // namespace

std::string PeerExcerpt(const std::string& bytes, size_t max_bytes) {
  const size_t end = WholeCharactersEnd(bytes, max_bytes);
  std::string out;
  out.reserve(end + 16);
  for (size_t i = 0; i < end;) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const size_t length = Utf8Length(bytes, i);
      if (length != 0 && i + length <= end) {
        out.append(bytes, i, length);
        i += length;
        continue;
      }
    }
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  if (end != bytes.size()) out += CutMark(bytes);
  return out;
}

namespace {

template <typename Number>
std::string StreamText(Number value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

}  // namespace

std::string ToString(double value) { return StreamText(value); }

std::string FloatToString(float value) { return StreamText(value); }

// ---------------------------------------------------------------------------
// RefString

namespace {

// The heap block behind a RefString: a header followed by `size` bytes (the
// text and its terminator). A RefString holds a pointer to the bytes; the
// header sits just before them.
class RefStringBuffer {
 public:
  // A block of `size` bytes with one reference, or null when no memory is left.
  static RefStringBuffer* Alloc(uint64_t size) {
    void* memory = std::malloc(sizeof(RefStringBuffer) + size);
    if (memory == nullptr) return nullptr;
    return Place(memory, size);
  }

  // A block with one reference built in `memory` (room for the header and
  // `size` bytes).
  static RefStringBuffer* Place(void* memory, uint64_t size) { return new (memory) RefStringBuffer(size); }

  static RefStringBuffer* FromBytes(char* bytes) { return reinterpret_cast<RefStringBuffer*>(bytes) - 1; }

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  uint64_t size() const { return size_; }

  void Acquire() { refs_.fetch_add(1); }

  // Drops one reference and frees the block when it was the last one (unless
  // `keep`). Answers the count before the drop.
  int32_t Release(bool keep = false) {
    // Only an owner may acquire, so an owner that sees a count of 1 is the last
    // one and no other thread can raise the count any more.
    if (refs_.load() != 1) {
      const int32_t before = refs_.fetch_sub(1);
      if (before != 1) return before;
    }
    refs_.store(0);
    if (!keep) {
      this->~RefStringBuffer();
      std::free(this);
    }
    return 1;
  }

 private:
  explicit RefStringBuffer(uint64_t size) : refs_(1), size_(size) {}
  ~RefStringBuffer() = default;

  std::atomic<int32_t> refs_;
  uint64_t size_;
};

// The process-wide empty block and the number of live RefStrings. The empty
// block is made when the first string is built and released with the last
// one; it lives in static storage, so that empty strings never allocate and
// building one cannot fail. Moving the count away from 0 and back, and making
// and releasing the block, happen under g_empty_mutex; every other change of
// the count is one compare-and-swap, so copies stay lock-free.
constexpr uint64_t kEmptyBlockSize = 1;  // the terminator alone
alignas(RefStringBuffer) unsigned char g_empty_storage[sizeof(RefStringBuffer) + kEmptyBlockSize];
orv::Mutex g_empty_mutex;
std::atomic<char*> g_empty_bytes{nullptr};
std::atomic<int32_t> g_live_strings{0};

// Registers one more live string and answers the empty block's bytes (the
// block exists while the count is above 0).
char* EnterString() {
  int32_t live = g_live_strings.load();
  while (live > 0) {
    if (g_live_strings.compare_exchange_weak(live, live + 1)) return g_empty_bytes.load();
  }
  orv::MutexLock lock(g_empty_mutex);
  if (g_empty_bytes.load() == nullptr) {
    // Its one reference is the process-wide one.
    RefStringBuffer* empty = RefStringBuffer::Place(g_empty_storage, kEmptyBlockSize);
    empty->bytes()[0] = '\0';
    g_empty_bytes.store(empty->bytes());
  }
  g_live_strings.fetch_add(1);
  return g_empty_bytes.load();
}

// Unregisters one live string; the last one drops the empty block's
// process-wide reference (the static storage itself is kept).
void LeaveString() {
  int32_t live = g_live_strings.load();
  while (live > 1) {
    if (g_live_strings.compare_exchange_weak(live, live - 1)) return;
  }
  orv::MutexLock lock(g_empty_mutex);
  // A string built meanwhile (it saw this one alive) keeps the block.
  if (g_live_strings.fetch_sub(1) != 1) return;
  char* empty = g_empty_bytes.exchange(nullptr);
  if (empty != nullptr) RefStringBuffer::FromBytes(empty)->Release(/*keep=*/true);
}

char* AcquireEmpty(char* empty_bytes) {
  RefStringBuffer::FromBytes(empty_bytes)->Acquire();
  return empty_bytes;
}

// The bytes of a block holding `text`, or null when no memory is left. An
// empty text shares the empty block.
char* MakeBytes(const char* text, char* empty_bytes) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length == 0) return AcquireEmpty(empty_bytes);
  RefStringBuffer* block = RefStringBuffer::Alloc(static_cast<uint64_t>(length) + 1);
  if (block == nullptr) return nullptr;
  std::memcpy(block->bytes(), text, length);
  block->bytes()[length] = '\0';
  return block->bytes();
}

}  // namespace

RefString::RefString() : bytes_(AcquireEmpty(EnterString())) {}

RefString::RefString(const RefString& other) : bytes_(other.bytes_) {
  EnterString();
  RefStringBuffer::FromBytes(bytes_)->Acquire();
}

RefString::RefString(const char* text) {
  char* empty = EnterString();
  bytes_ = MakeBytes(text, empty);
  if (bytes_ == nullptr) bytes_ = AcquireEmpty(empty);
}

RefString::~RefString() {
  RefStringBuffer::FromBytes(bytes_)->Release();
  LeaveString();
}

RefString& RefString::operator=(const RefString& other) {
  // Acquire first: assigning a string to itself, or to a copy sharing its
  // block, must not free the block on the way.
  RefStringBuffer::FromBytes(other.bytes_)->Acquire();
  RefStringBuffer::FromBytes(bytes_)->Release();
  bytes_ = other.bytes_;
  return *this;
}

int RefString::SetTo(const char* text) {
  // This string is alive, so the empty block exists.
  char* empty = g_empty_bytes.load();
  char* fresh = MakeBytes(text, empty);
  RefStringBuffer::FromBytes(bytes_)->Release();
  if (fresh == nullptr) {
    bytes_ = AcquireEmpty(empty);
    return kNoMemory;
  }
  bytes_ = fresh;
  return 0;
}

size_t RefString::size() const {
  return static_cast<size_t>(RefStringBuffer::FromBytes(bytes_)->size()) - 1;
}
