/*
 * Lays out the header at fixed offsets through little-endian stores, so the bytes do not depend on
 * the host's order, and a final header differs from the first one only in its three size fields.
 */
#include "core/wav_header.h"

#include <cstring>

namespace orv {
namespace {

constexpr uint32_t kRiffSizeOverData = kWavHeaderSize - 8;  // the header less "RIFF" and the size field
constexpr uint32_t kFormatChunkSize = 16;
constexpr uint16_t kFormatPcm = 1;
constexpr uint32_t kFactChunkSize = 4;

void PutTag(uint8_t* at, const char* tag) { std::memcpy(at, tag, 4); }

}  // namespace

void FillWavHeader(uint8_t* header, int sample_rate, int bits, int channels, uint32_t data_bytes, bool final) {
  // Bytes of one frame across all channels: 16 bits * 2 channels / 8 = 4.
  const uint32_t block_align = static_cast<uint32_t>(bits * channels / 8) & 0xFFFF;
  PutTag(header, "RIFF");
  PutLe32(header + 4, final ? data_bytes + kRiffSizeOverData : 0);
  PutTag(header + 8, "WAVE");
  PutTag(header + 12, "fmt ");
  PutLe32(header + 16, kFormatChunkSize);
  PutLe16(header + 20, kFormatPcm);
  PutLe16(header + 22, static_cast<uint32_t>(channels));
  PutLe32(header + 24, static_cast<uint32_t>(sample_rate));
  PutLe32(header + 28, static_cast<uint32_t>(sample_rate) * block_align);
  PutLe16(header + 32, block_align);
  PutLe16(header + 34, static_cast<uint32_t>(bits));
  PutTag(header + 36, "fact");
  PutLe32(header + 40, kFactChunkSize);
  // 3200 data bytes at 4 per frame give 800; a block align of 0 must not reach the division.
  PutLe32(header + 44, final && block_align > 0 ? data_bytes / block_align : 0);
  PutTag(header + 48, "data");
  PutLe32(header + 52, final ? data_bytes : 0);
}

}  // namespace orv
