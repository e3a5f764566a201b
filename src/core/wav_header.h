// The 56-byte header of the PCM WAV files the SDK writes (its own debug
// recordings and the local engine's dumps): RIFF, a 16-byte "fmt " chunk, a
// "fact" chunk with the sample-frame count, and the "data" chunk's head.
//
// A file is opened with the header of an empty recording (every size 0) and,
// once its data is written, the header is written again with the sizes.
//
// Thread-safety: pure functions.
#ifndef ORV_CORE_WAV_HEADER_H_
#define ORV_CORE_WAV_HEADER_H_

#include <cstddef>
#include <cstdint>

namespace orv {

constexpr size_t kWavHeaderSize = 56;

// Little-endian stores, as WAV files hold every number and sample.
inline void PutLe16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}
inline void PutLe32(uint8_t* at, uint32_t value) {
  PutLe16(at, value & 0xFFFF);
  PutLe16(at + 2, value >> 16);
}

// Fills `header` (kWavHeaderSize bytes). With `final`, the RIFF size, the
// sample-frame count and the data size describe `data_bytes` of samples;
// without it they are 0, as in a file still being written.
void FillWavHeader(uint8_t* header, int sample_rate, int bits, int channels, uint32_t data_bytes, bool final);

}  // namespace orv

#endif  // ORV_CORE_WAV_HEADER_H_
