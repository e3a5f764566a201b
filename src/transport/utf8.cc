#include "transport/utf8.h"

#include <cstring>

#include "transport/utf8_simd.h"

namespace transport {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr size_t kWord = sizeof(uint64_t);
// Four words per step: one test and one branch for 32 bytes.
constexpr size_t kBlock = 4 * kWord;
constexpr uint8_t kContinuationMask = 0xc0;
constexpr uint8_t kContinuation = 0x80;

uint64_t Load(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));  // any alignment
  return w;
}

// The end of the ASCII run that starts at p (or a byte of it shortly before
// its end; the caller goes on byte by byte from there).
const uint8_t* SkipAscii(const uint8_t* p, const uint8_t* end) {
  while (static_cast<size_t>(end - p) >= kBlock) {
    if (((Load(p) | Load(p + kWord) | Load(p + 2 * kWord) | Load(p + 3 * kWord)) & kHighBits) != 0) break;
    p += kBlock;
  }
  while (static_cast<size_t>(end - p) >= kWord && (Load(p) & kHighBits) == 0) p += kWord;
  while (p < end && *p < 0x80) ++p;
  return p;
}

// What a lead byte asks of the bytes after it: how many continuation bytes,
// and the range of the first one.
struct Lead {
  uint8_t need;
  uint8_t low;
  uint8_t high;
};

bool ReadLead(uint8_t b, Lead* lead) {
  if (b < 0xc2) return false;  // a continuation byte, or C0/C1 (always overlong)
  if (b < 0xe0) {
    *lead = {1, 0x80, 0xbf};
  } else if (b < 0xf0) {
    // E0: below A0 would be overlong; ED: from A0 on are the surrogates.
    *lead = {2, static_cast<uint8_t>(b == 0xe0 ? 0xa0 : 0x80), static_cast<uint8_t>(b == 0xed ? 0x9f : 0xbf)};
  } else if (b < 0xf5) {
    // F0: below 90 would be overlong; F4: from 90 on is above U+10FFFF.
    *lead = {3, static_cast<uint8_t>(b == 0xf0 ? 0x90 : 0x80), static_cast<uint8_t>(b == 0xf4 ? 0x8f : 0xbf)};
  } else {
    return false;  // F5..FF never occur
  }
  return true;
}

bool IsContinuation(uint8_t b) { return (b & kContinuationMask) == kContinuation; }

Utf8Path BestPath() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Utf8Path::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Utf8Path::kSse41;
#elif defined(__aarch64__)
  return Utf8Path::kNeon;
#endif
  return Utf8Path::kScalar;
}

Utf8Path DefaultPath() {
  static const Utf8Path path = BestPath();
  return path;
}

// Below this many bytes the byte-at-a-time check is as quick.
constexpr size_t kVectorFrom = 64;

// Checks whole vector blocks from p, which starts a character. Answers
// where the byte-at-a-time check goes on (the lead byte of a character the
// last block cut, or the end of the blocks), or null on a fault.
const uint8_t* CheckVectorBlocks(Utf8Path path, const uint8_t* p, const uint8_t* end) {
  const size_t n = static_cast<size_t>(end - p);
  if (n < kVectorFrom) return p;
  size_t width = 0;
  bool ok = true;
  switch (path) {
#if defined(__x86_64__)
    case Utf8Path::kAvx2:
      width = utf8_simd::kAvx2Width;
      ok = utf8_simd::CheckAvx2(p, n / width);
      break;
    case Utf8Path::kSse41:
      width = utf8_simd::kSse41Width;
      ok = utf8_simd::CheckSse41(p, n / width);
      break;
#endif
#if defined(__aarch64__)
    case Utf8Path::kNeon:
      width = utf8_simd::kNeonWidth;
      ok = utf8_simd::CheckNeon(p, n / width);
      break;
#endif
    default:
      return p;
  }
  if (!ok) return nullptr;
  const uint8_t* q = p + n / width * width;
  // A character the last block cut starts at most three bytes back; it is
  // checked again, whole, from its lead byte.
  if (q[-3] >= 0xf0) return q - 3;
  if (q[-2] >= 0xe0) return q - 2;
  if (q[-1] >= 0xc0) return q - 1;
  return q;
}

}  // namespace

std::vector<Utf8Path> AvailableUtf8Paths() {
  std::vector<Utf8Path> paths{DefaultPath()};
  if (paths[0] == Utf8Path::kAvx2) paths.push_back(Utf8Path::kSse41);
  if (paths[0] != Utf8Path::kScalar) paths.push_back(Utf8Path::kScalar);
  return paths;
}

Utf8Validator::Utf8Validator() : path_(DefaultPath()) {}

bool Utf8Validator::Feed(const uint8_t* bytes, size_t n) {
  if (!valid_) return false;
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + n;
  bool vectorDone = false;
  for (;;) {
    // Finish a character that an earlier piece (or the end of this one) left open.
    while (pending_ > 0 && p < end) {
      const uint8_t b = *p++;
      if (b < low_ || b > high_) return Refuse();
      low_ = 0x80;
      high_ = 0xbf;
      --pending_;
    }
    if (p == end) return true;
    if (!vectorDone) {
      // From here the piece starts at a character: long runs go a vector
      // register at a time.
      vectorDone = true;
      p = CheckVectorBlocks(path_, p, end);
      if (p == nullptr) return Refuse();
      continue;
    }
    if (*p < 0x80) {
      p = SkipAscii(p, end);
      continue;
    }
    Lead lead;
    if (!ReadLead(*p++, &lead)) return Refuse();
    if (static_cast<size_t>(end - p) >= lead.need) {
      // The whole character is here: no state to keep.
      if (p[0] < lead.low || p[0] > lead.high) return Refuse();
      for (uint8_t i = 1; i < lead.need; ++i) {
        if (!IsContinuation(p[i])) return Refuse();
      }
      p += lead.need;
      continue;
    }
    pending_ = lead.need;
    low_ = lead.low;
    high_ = lead.high;
  }
}

bool IsValidUtf8(const uint8_t* bytes, size_t n) { return IsValidUtf8(bytes, n, DefaultPath()); }

bool IsValidUtf8(const uint8_t* bytes, size_t n, Utf8Path path) {
  Utf8Validator validator(path);
  return validator.Feed(bytes, n) && validator.Complete();
}

}  // namespace transport
