// Helpers of the transport tests: server frames made by hand.
#ifndef ORV_TESTS_TRANSPORT_FRAMES_H_
#define ORV_TESTS_TRANSPORT_FRAMES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orv::test {

// One server frame: FIN, RSV bits, opcode, optional mask, payload.
inline std::vector<uint8_t> ServerFrame(bool fin, int opcode, const std::string& payload, bool mask = false,
                                        uint8_t rsv = 0) {
  std::vector<uint8_t> f;
  // RSV bits are ORed in where they stand, so a caller passes 0x40 for the first one. A final
  // binary frame starts with 0x82.
  f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | rsv | (opcode & 0x0f)));
  size_t n = payload.size();
  uint8_t m = mask ? 0x80 : 0;
  // The shortest length form is used: 125 fits the second byte, 126 becomes 126, 0x00, 0x7e, and
  // 65536 becomes 127 with eight big-endian bytes.
  if (n <= 125) {
    f.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 65535) {
    f.push_back(m | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(m | 127);
    // Widening to 64 bits first keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
  }
  const uint8_t key[4] = {1, 2, 3, 4};
  if (mask) f.insert(f.end(), key, key + 4);
  // The key repeats every four bytes; without a mask, XOR with 0 leaves the payload unchanged.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i] ^ (mask ? key[i & 3] : 0)));
  return f;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace orv::test

#endif  // ORV_TESTS_TRANSPORT_FRAMES_H_
