// Arbitrary PCM cut into arbitrary pieces through the Ogg Opus encoder, then
// the end of the stream: the held samples and the end padding stay in bounds.
#include <cstddef>
#include <cstdint>

#include "pemb/logger.h"
#include "platform/android_log.h"
#include "ruksdk/ogg_opus_encoder.h"

namespace {

int Take(const unsigned char*, int length, void*) { return length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orv::platform::SetLogToStderr(false);
    pemb::Logger::SetLevel(pemb::kLogPositionError + 1);  // formatting skipped: more runs
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const int rate = (data[0] & 1) ? 8000 : 16000;
  const size_t piece = 1 + data[1] * 4u;  // 1 to 1021 bytes per call
  ruksdk::OggOpusDataEncoderImpl encoder;
  encoder.SetSampleRate(rate);
  if (encoder.Init(&Take, nullptr, rate) != 0) return 0;
  const size_t frame_bytes = static_cast<size_t>(rate / 50) * 2;
  size_t at = 2;
  if (size - at >= frame_bytes) {  // a whole first frame opens the stream
    encoder.Encode(data + at, static_cast<int>(frame_bytes));
    at += frame_bytes;
  }
  while (at < size) {
    const size_t n = size - at < piece ? size - at : piece;
    encoder.Encode(data + at, static_cast<int>(n));
    at += n;
  }
  encoder.Finish();
  encoder.Uninit();
  return 0;
}
