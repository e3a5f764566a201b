// Feeds arbitrary server bytes to the WebSocket frame reader, frame after
// frame, as the receive thread would. Control frames the reader sends back
// (pongs, closes) are checked for shape and dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "transport/ws_frame.h"

namespace {

// Small enough that the fuzzer finds the limits, large enough for real frames.
constexpr uint64_t kFuzzFrameLimit = 1 << 20;
constexpr uint64_t kFuzzMessageLimit = 2 << 20;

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
      assembly.message = util::WebsocketFrame();
    }
  }
  return 0;
}
