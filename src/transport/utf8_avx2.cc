// Built with -mavx2 on x86-64 and only called where the CPU has AVX2: this
// file includes nothing that other files could share inline code with.
#include "transport/utf8_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "transport/utf8_kernel.h"

namespace transport {
namespace utf8_simd {
namespace {

// Supplies the 32-byte register operations that the shared kernel's CheckBlocks is instantiated
// with; CheckAvx2 passes it the pointer and block count and returns its verdict.
struct Avx2 {
  using Reg = __m256i;
  static constexpr size_t kWidth = kAvx2Width;
  static Reg Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Reg Splat(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  // The byte shuffle looks up within each 128-bit lane, so both lanes need the 16 entries.
  static Reg Table(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
  // -1 is 0xff, which no byte exceeds, so only the last three positions can leave a remainder: E2
  // last but one gives E2 - DF = 3, as it needs two continuations and one byte remains.
  static Reg OpenAtEndLimits() {
    return _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xef),
                            static_cast<char>(0xdf), static_cast<char>(0xbf));
  }
  static Reg Lookup(Reg table, Reg index) { return _mm256_shuffle_epi8(table, index); }
  // The shift works on 16-bit units and pulls in bits of the neighbouring byte; the mask drops
  // them.
  static Reg HighNibble(Reg r) { return _mm256_and_si256(_mm256_srli_epi16(r, 4), Splat(0x0f)); }
  static Reg And(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  static Reg Or(Reg a, Reg b) { return _mm256_or_si256(a, b); }
  static Reg Xor(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  static Reg SubSat(Reg a, Reg b) { return _mm256_subs_epu8(a, b); }
  static bool HasHighBit(Reg r) { return _mm256_movemask_epi8(r) != 0; }
  static bool IsZero(Reg r) { return _mm256_testz_si256(r, r) != 0; }
};

}  // namespace

bool CheckAvx2(const uint8_t* p, size_t blocks) { return utf8_kernel::CheckBlocks<Avx2>(p, blocks); }

}  // namespace utf8_simd
}  // namespace transport
#endif
