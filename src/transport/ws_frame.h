// WebSocket (RFC 6455) framing for a client, apart from any socket: the
// received-message type, the frame reader over a byte source, the frame
// writer, and the reader of the server's upgrade response. Kept free of I/O
// so that the parsers can be fuzzed.
//
// Thread-safety: the functions keep no state of their own. A FrameIo and a
// MessageAssembly belong to the one thread that receives.
#ifndef ORV_TRANSPORT_WS_FRAME_H_
#define ORV_TRANSPORT_WS_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transport/utf8.h"

namespace util {

// One received message: a data message (its first frame's opcode, the
// concatenated payloads), a close (opcode 8, the reason as payload and the
// server's status), or, made by the receive thread, a local receive failure
// (opcode 8, status -1, the failure text as payload).
struct WebsocketFrame {
  int opcode = 0;
  std::vector<uint8_t> payload;
  int closeStatus = 0;
};

}  // namespace util

namespace transport {

constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;
constexpr int kOpPing = 9;
constexpr int kOpPong = 10;

// Close statuses this client sends or reports.
constexpr int kCloseNormal = 1000;
constexpr int kCloseProtocolError = 1002;
constexpr int kCloseNoStatus = 1005;  // reported for a Close without a body; never sent
constexpr int kCloseInvalidPayload = 1007;
constexpr int kCloseTooBig = 1009;

// Whether a Close may carry this status on the wire: the registered codes
// 1000-1003 and 1007-1014, and 3000-4999 (libraries, applications). 1004 is
// reserved; 1005 and 1006 only ever stand for "none" and "dropped" locally.
bool IsValidCloseStatus(int status);

// The service's messages are small JSON texts and audio chunks; these bound
// one received frame and one assembled message.
constexpr uint64_t kMaxFramePayload = 16u * 1024 * 1024;
constexpr uint64_t kMaxMessageSize = 16u * 1024 * 1024;
constexpr size_t kMaxControlPayload = 125;

struct WsFrameHeader {
  int headerSize = 0;
  bool fin = false;
  bool mask = false;
  int opcode = 0;
  int lengthCode = 0;
  uint64_t payloadLength = 0;
  uint8_t maskingKey[4] = {0, 0, 0, 0};
};

// What the frame reader needs of a connection.
class FrameIo {
 public:
  virtual ~FrameIo() = default;
  // Reads exactly n bytes: 0, or -1 when the read failed. May throw
  // util::ExceptionWithString (plain TCP).
  virtual int ReadFully(uint8_t* buffer, size_t n) = 0;
  // Sends one control frame (pong, or close with its payload).
  virtual int SendControl(int opcode, const uint8_t* payload, size_t n) = 0;
};

// The data message being assembled across frames. A text message is
// checked for UTF-8 fragment by fragment as it arrives.
struct MessageAssembly {
  util::WebsocketFrame message;
  bool inProgress = false;
  Utf8Validator text;
};

enum class FrameOutcome { kNothing, kDataMessage, kCloseMessage };

struct FrameLimits {
  uint64_t maxFrame = kMaxFramePayload;
  uint64_t maxMessage = kMaxMessageSize;
};

// Reads one frame. Answers 0 with the outcome (a data message completed in
// assembly.message, or a close in *close), or -1 when the read failed or the
// server broke the protocol. For a protocol breach the connection is first
// failed with a Close: 1002 for a masked server frame, reserved bits or
// opcode, bad fragment order, a Close with a one-byte body or a status that
// may not be sent; 1007 for a text message or Close reason that is not
// UTF-8 (nothing of such a message is handed on); 1009 for a frame or
// message past the limits. A valid server Close is answered with a Close
// carrying its status; a ping with a pong.
int ReadFrame(FrameIo& io, const FrameLimits& limits, WsFrameHeader& header, MessageAssembly& assembly,
              util::WebsocketFrame& close, FrameOutcome& outcome);

// Writes a final, masked frame (header, key, masked payload) into out.
void BuildClientFrame(int opcode, const uint8_t* payload, size_t n, const uint8_t key[4],
                      std::vector<uint8_t>& out);
// The header (with the masking key) of a final, masked frame of n payload
// bytes: ClientFrameHeaderSize(n) bytes written to out.
size_t ClientFrameHeaderSize(size_t n);
void WriteClientFrameHeader(int opcode, size_t n, const uint8_t key[4], uint8_t* out);
// Masks n payload bytes while copying them to dst, in one pass:
// dst[i] = src[i] ^ key[i % 4].
void MaskPayload(const uint8_t* src, size_t n, const uint8_t key[4], uint8_t* dst);

// Fresh random bytes from the kernel's generator.
void FillRandom(void* buffer, size_t n);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string ComputeAcceptKey(const std::string& key);
std::string NewWebSocketKey();

// Reads the server's upgrade response one byte at a time, never past the
// empty line that ends it, and checks it.
class UpgradeResponseReader {
 public:
  enum class State { kNeedMore, kDone, kBadLine };

  // The status line is read into this many bytes; a longer one is refused.
  static constexpr size_t kMaxStatusLine = 255;
  // A header line longer than this, or more header bytes or lines in all,
  // fail the upgrade: nothing a server sends grows without bound.
  static constexpr size_t kMaxHeaderLine = 8192;
  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kMaxHeaderLines = 128;

  State Feed(uint8_t byte);
  State state() const { return state_; }
  bool inStatusLine() const { return inStatus_; }

  const std::string& statusLine() const { return statusLine_; }
  // The status number, or -1 when the line is not "HTTP/1.1 <number>".
  int status() const;
  // Header values by lower-case name (later duplicates are joined with ", ").
  const std::map<std::string, std::string>& headers() const { return headers_; }

  enum class Verdict { kOk, kBadStatus, kBadAccept, kBadUpgrade, kBadConnection };
  Verdict Check(const std::string& key) const;

 private:
  void EndLine();

  State state_ = State::kNeedMore;
  bool inStatus_ = true;
  std::string line_;
  std::string statusLine_;
  size_t headerBytes_ = 0;
  size_t headerLines_ = 0;
  std::map<std::string, std::string> headers_;
};

}  // namespace transport

#endif  // ORV_TRANSPORT_WS_FRAME_H_
