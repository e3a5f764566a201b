// Feeds arbitrary server bytes to the WebSocket frame reader, frame after
// frame, as the receive thread would. Control frames the reader sends back
// (pongs, closes) are checked for shape and dropped; every text message and
// Close reason handed on must be UTF-8 by a decoder written apart from the
// reader's validator, and the validator, on each of its paths, must give the
// decoder's verdict on the input itself, in one piece and cut in two.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "transport/utf8.h"
#include "transport/ws_frame.h"

namespace {

// Small enough that the fuzzer finds the limits, large enough for real frames.
constexpr uint64_t kFuzzFrameLimit = 1 << 20;
constexpr uint64_t kFuzzMessageLimit = 2 << 20;

// Decodes code point by code point and checks each one's value: a second
// opinion on what the byte-range validator decides.
bool DecodesAsUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

class BufferIo : public transport::FrameIo {
 public:
  BufferIo(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int ReadFully(uint8_t* buffer, size_t n) override {
    if (n > size_ - pos_) return -1;
    if (n > 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return 0;
  }
  int SendControl(int opcode, const uint8_t*, size_t n) override {
    if (opcode != transport::kOpClose && opcode != transport::kOpPong) std::abort();
    if (n > 125) std::abort();
    return static_cast<int>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetLogLevel(kLogLevelNone);
  const bool utf8 = DecodesAsUtf8(data, size);
  if (transport::IsValidUtf8(data, size) != utf8) std::abort();
  // Every path (vector and byte at a time) gives the decoder's verdict, and
  // all give the same verdict on each piece of the input cut in two.
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  int firstPiece = -1;
  for (transport::Utf8Path path : transport::AvailableUtf8Paths()) {
    if (transport::IsValidUtf8(data, size, path) != utf8) std::abort();
    transport::Utf8Validator pieces(path);
    const bool first = pieces.Feed(data, cut);
    if (firstPiece >= 0 && first != (firstPiece == 1)) std::abort();
    firstPiece = first ? 1 : 0;
    if ((first && pieces.Feed(data + cut, size - cut) && pieces.Complete()) != utf8) std::abort();
  }

  BufferIo io(data, size);
  transport::FrameLimits limits;
  limits.maxFrame = kFuzzFrameLimit;
  limits.maxMessage = kFuzzMessageLimit;
  transport::MessageAssembly assembly;
  for (;;) {
    transport::WsFrameHeader header;
    util::WebsocketFrame close;
    transport::FrameOutcome outcome;
    if (transport::ReadFrame(io, limits, header, assembly, close, outcome) != 0) break;
    if (assembly.message.payload.size() > kFuzzMessageLimit) std::abort();
    if (outcome == transport::FrameOutcome::kDataMessage) {
      if (assembly.message.opcode != transport::kOpText && assembly.message.opcode != transport::kOpBinary) {
        std::abort();
      }
      if (assembly.message.opcode == transport::kOpText &&
          !DecodesAsUtf8(assembly.message.payload.data(), assembly.message.payload.size())) {
        std::abort();
      }
      assembly.message = util::WebsocketFrame();
    } else if (outcome == transport::FrameOutcome::kCloseMessage) {
      if (!DecodesAsUtf8(close.payload.data(), close.payload.size())) std::abort();
      if (close.closeStatus != transport::kCloseNoStatus && !transport::IsValidCloseStatus(close.closeStatus)) {
        std::abort();
      }
    }
  }
  return 0;
}
