// Built with -msse4.1 on x86-64 and only called where the CPU has SSE4.1:
// this file includes nothing that other files could share inline code with.
#include "transport/utf8_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "transport/utf8_kernel.h"

namespace transport {
namespace utf8_simd {
namespace {

struct Sse41 {
  using Reg = __m128i;
  static constexpr size_t kWidth = kSse41Width;
  static Reg Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Reg Splat(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static Reg Table(const uint8_t* t) { return Load(t); }
  static Reg OpenAtEndLimits() {
    return _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                         static_cast<char>(0xdf), static_cast<char>(0xbf));
  }
  static Reg Lookup(Reg table, Reg index) { return _mm_shuffle_epi8(table, index); }
  static Reg HighNibble(Reg r) { return _mm_and_si128(_mm_srli_epi16(r, 4), Splat(0x0f)); }
  static Reg And(Reg a, Reg b) { return _mm_and_si128(a, b); }
  static Reg Or(Reg a, Reg b) { return _mm_or_si128(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg SubSat(Reg a, Reg b) { return _mm_subs_epu8(a, b); }
  static bool HasHighBit(Reg r) { return _mm_movemask_epi8(r) != 0; }
  static bool IsZero(Reg r) { return _mm_testz_si128(r, r) != 0; }
};

}  // namespace

bool CheckSse41(const uint8_t* p, size_t blocks) { return utf8_kernel::CheckBlocks<Sse41>(p, blocks); }

}  // namespace utf8_simd
}  // namespace transport
#endif
