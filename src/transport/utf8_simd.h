// The vector UTF-8 checks each CPU family can run (see utf8_kernel.h).
// Internal to utf8.cc. Each checks `blocks` whole blocks of its width from p
// and answers false on a fault.
#ifndef ORV_TRANSPORT_UTF8_SIMD_H_
#define ORV_TRANSPORT_UTF8_SIMD_H_

#include <cstddef>
#include <cstdint>

namespace transport {
namespace utf8_simd {

#if defined(__x86_64__)
constexpr size_t kAvx2Width = 32;
constexpr size_t kSse41Width = 16;
// Only where the CPU has the instructions (compiled for them alone).
bool CheckAvx2(const uint8_t* p, size_t blocks);
bool CheckSse41(const uint8_t* p, size_t blocks);
#endif
#if defined(__aarch64__)
constexpr size_t kNeonWidth = 16;
bool CheckNeon(const uint8_t* p, size_t blocks);
#endif

}  // namespace utf8_simd
}  // namespace transport

#endif  // ORV_TRANSPORT_UTF8_SIMD_H_
