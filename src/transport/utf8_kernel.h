// The vector UTF-8 check, written once over a small set of register
// operations; utf8_avx2.cc, utf8_sse41.cc and utf8_neon.cc instantiate it
// with their own registers. Internal to utf8.cc.
//
// Every byte is checked against the three bytes before it, a whole register
// at a time, so no byte has to wait for the one before it (the bytes before
// are loaded from memory, one byte back, two and three):
// - the pair (previous byte, byte) is classified by three table lookups, on
//   the previous byte's high nibble, its low nibble and the byte's high
//   nibble; each table entry is a set of the faults that pair could be, and
//   the AND of the three entries leaves exactly the faults it is;
// - a continuation after a continuation is only valid as the second or third
//   continuation of a three- or four-byte character, which the bytes two and
//   three back tell.
// Bytes before the first block count as ASCII; a character cut by the end of
// the last block is not checked here (the caller goes back to its lead byte).
#ifndef ORV_TRANSPORT_UTF8_KERNEL_H_
#define ORV_TRANSPORT_UTF8_KERNEL_H_

#include <cstddef>
#include <cstdint>

namespace transport {
namespace utf8_kernel {

// Faults of a byte pair (first, second).
constexpr uint8_t kTooShort = 1 << 0;     // a lead byte, then no continuation
constexpr uint8_t kTooLong = 1 << 1;      // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2;    // E0, then 80..9F
constexpr uint8_t kTooLarge = 1 << 3;     // F4, then 90..BF; F5..FF, then 90..BF
constexpr uint8_t kSurrogate = 1 << 4;    // ED, then A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;    // C0 or C1, then a continuation
constexpr uint8_t kFourBytes80 = 1 << 6;  // F0 (overlong) or F5..FF (too large), then 80..8F
constexpr uint8_t kTwoConts = 1 << 7;     // a continuation, then a continuation: checked apart
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;  // faults decided by the high nibbles

// Indexed by the first byte's high nibble.
alignas(16) constexpr uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0..7
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 8..B
    kTooShort | kOverlong2,                                                          // C
    kTooShort,                                                                       // D
    kTooShort | kOverlong3 | kSurrogate,                                             // E
    kTooShort | kTooLarge | kFourBytes80,                                            // F
};
// Indexed by the first byte's low nibble.
alignas(16) constexpr uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kFourBytes80,  // x0
    kCarry | kOverlong2,                              // x1
    kCarry,
    kCarry,
    kCarry | kTooLarge,                                // x4
    kCarry | kTooLarge | kFourBytes80,                 // x5
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80 | kSurrogate,   // xD
    kCarry | kTooLarge | kFourBytes80,
    kCarry | kTooLarge | kFourBytes80,
};
// Indexed by the second byte's high nibble.
alignas(16) constexpr uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0..7
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kFourBytes80,                          // 8
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                             // 9
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // A
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                             // B
    kTooShort, kTooShort, kTooShort, kTooShort,                                              // C..F
};

// V provides: Reg, kWidth, Load (any alignment), Splat, Table (a 16-byte
// table in every lane), Lookup (per byte, index 0..15), HighNibble, And, Or,
// Xor, SubSat (unsigned saturating), HasHighBit, IsZero, OpenAtEndLimits.
template <class V>
class Checker {
 public:
  using Reg = typename V::Reg;

  // The faults of the block at p, given the three bytes before it (read
  // from memory: unaligned loads are cheaper than shifting registers).
  Reg Faults(const uint8_t* p) const {
    const Reg in = V::Load(p);
    const Reg prev1 = V::Load(p - 1);
    const Reg pair = V::And(V::And(V::Lookup(firstHigh_, V::HighNibble(prev1)),
                                   V::Lookup(firstLow_, V::And(prev1, lowNibble_))),
                            V::Lookup(secondHigh_, V::HighNibble(in)));
    const Reg third = V::SubSat(V::Load(p - 2), thirdFrom_);
    const Reg fourth = V::SubSat(V::Load(p - 3), fourthFrom_);
    const Reg mustContinue = V::And(V::Or(third, fourth), highBit_);
    return V::Xor(mustContinue, pair);
  }

  // Nonzero where the block's end leaves a character open.
  Reg OpenAtEnd(Reg block) const { return V::SubSat(block, openAtEnd_); }

 private:
  const Reg firstHigh_ = V::Table(kFirstHigh);
  const Reg firstLow_ = V::Table(kFirstLow);
  const Reg secondHigh_ = V::Table(kSecondHigh);
  const Reg lowNibble_ = V::Splat(0x0f);
  const Reg highBit_ = V::Splat(0x80);
  const Reg thirdFrom_ = V::Splat(0xe0 - 0x80);   // saturating subtraction leaves the high bit for E0..FF
  const Reg fourthFrom_ = V::Splat(0xf0 - 0x80);  // and for F0..FF
  const Reg openAtEnd_ = V::OpenAtEndLimits();
};

template <class V>
inline bool CheckBlocks(const uint8_t* p, size_t blocks) {
  using Reg = typename V::Reg;
  if (blocks == 0) return true;
  const Checker<V> checker;
  // The first block reads its three bytes before from a copy that puts
  // ASCII there.
  uint8_t first[3 + V::kWidth] = {};
  for (size_t i = 0; i < V::kWidth; ++i) first[3 + i] = p[i];
  Reg fault = checker.Faults(first + 3);
  Reg prev = V::Load(p);
  p += V::kWidth;
  for (size_t i = 1; i < blocks; ++i, p += V::kWidth) {
    const Reg in = V::Load(p);
    // ASCII: only a character the block before left open can be wrong.
    fault = V::Or(fault, V::HasHighBit(in) ? checker.Faults(p) : checker.OpenAtEnd(prev));
    prev = in;
  }
  return V::IsZero(fault);
}

}  // namespace utf8_kernel
}  // namespace transport

#endif  // ORV_TRANSPORT_UTF8_KERNEL_H_
