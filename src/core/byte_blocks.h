// Sixteen bytes looked at in one step, by the compiler's vector extension
// (SSE2 on x86-64, NEON on aarch64), for the scans that read whole texts:
// compare a block with a byte (block == 'x', block - 'a' <= 25) and ask
// the answer whether any lane, or which first, is set.
//
// Thread-safety: free of state.
#ifndef ORV_CORE_BYTE_BLOCKS_H_
#define ORV_CORE_BYTE_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {

using Block = unsigned char __attribute__((vector_size(16)));
constexpr size_t kBlockBytes = sizeof(Block);

inline Block LoadBlock(const char* p) {
  Block block;
  std::memcpy(&block, p, sizeof(block));
  return block;
}

// True when some lane of a comparison's answer is set.
template <typename Lanes>
bool AnyLane(Lanes lanes) {
  static_assert(sizeof(lanes) == 2 * sizeof(uint64_t), "sixteen lanes of a byte");
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof(halves));
  return (halves[0] | halves[1]) != 0;
}

// The first set lane of a comparison's answer (some lane must be set).
template <typename Lanes>
size_t FirstLane(Lanes lanes) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lane 0 is the low byte");
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof(halves));
  return halves[0] != 0 ? static_cast<size_t>(__builtin_ctzll(halves[0])) / 8
                        : 8 + static_cast<size_t>(__builtin_ctzll(halves[1])) / 8;
}

}  // namespace orv

#endif  // ORV_CORE_BYTE_BLOCKS_H_
