// NEON is part of every aarch64 CPU: no run-time check.
#include "transport/utf8_simd.h"

#if defined(__aarch64__)
#include <arm_neon.h>

#include "transport/utf8_kernel.h"

namespace transport {
namespace utf8_simd {
namespace {

// Supplies the 16-byte register operations for the shared kernel's CheckBlocks, which CheckNeon
// runs over the given blocks.
struct Neon {
  using Reg = uint8x16_t;
  static constexpr size_t kWidth = kNeonWidth;
  static Reg Load(const uint8_t* p) { return vld1q_u8(p); }
  static Reg Splat(uint8_t b) { return vdupq_n_u8(b); }
  static Reg Table(const uint8_t* t) { return vld1q_u8(t); }
  static Reg OpenAtEndLimits() {
    // F0 third from last gives F0 - EF = 1: it needs three continuations and two bytes remain. E2
    // there saturates to 0, since it fits.
    alignas(16) static constexpr uint8_t kLimits[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xef, 0xdf, 0xbf};
    return vld1q_u8(kLimits);
  }
  static Reg Lookup(Reg table, Reg index) { return vqtbl1q_u8(table, index); }
  // Shifts each byte by itself with zeros coming in, so the index is within 0..15 without a mask.
  static Reg HighNibble(Reg r) { return vshrq_n_u8(r, 4); }
  static Reg And(Reg a, Reg b) { return vandq_u8(a, b); }
  static Reg Or(Reg a, Reg b) { return vorrq_u8(a, b); }
  static Reg Xor(Reg a, Reg b) { return veorq_u8(a, b); }
  static Reg SubSat(Reg a, Reg b) { return vqsubq_u8(a, b); }
  // The largest byte reaches 0x80 exactly when some byte has its high bit set.
  static bool HasHighBit(Reg r) { return vmaxvq_u8(r) >= 0x80; }
  static bool IsZero(Reg r) { return vmaxvq_u8(r) == 0; }
};

}  // namespace

bool CheckNeon(const uint8_t* p, size_t blocks) { return utf8_kernel::CheckBlocks<Neon>(p, blocks); }

}  // namespace utf8_simd
}  // namespace transport
#endif
