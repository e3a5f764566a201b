#include "transport/utf8.h"

#include <cstring>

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

}  // namespace

bool Utf8Validator::Feed(const uint8_t* bytes, size_t n) {
  if (!valid_) return false;
  const uint8_t* p = bytes;
  const uint8_t* const end = bytes + n;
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

bool IsValidUtf8(const uint8_t* bytes, size_t n) {
  Utf8Validator validator;
  return validator.Feed(bytes, n) && validator.Complete();
}

}  // namespace transport
