/*
 * Handles the wire format for a WebSocket client: it parses and judges the server's answer to the
 * upgrade, reads and validates incoming frames, and builds masked outgoing ones. The upgrade
 * answer is fed in byte by byte and then checked against the key that was sent. ReadFrame gets its
 * bytes and sends its replies through FrameIo, so it doesn't know whether TLS lies below; a
 * message in fragments is kept by the caller between calls. On the sending side the header size is
 * computed first, since header and payload share one buffer.
 */
#include "transport/ws_frame.h"

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>
#include <sys/random.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace transport {
namespace {

constexpr const char* kTag = "WebSocketTcp";
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyBytes = 16;
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

// Also true for unassigned opcodes above Close, so IsKnown has to run first, as it does in
// ReadFrame.
bool IsControl(int opcode) { return opcode >= kOpClose; }
bool IsKnown(int opcode) {
  return opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary || opcode == kOpClose ||
         opcode == kOpPing || opcode == kOpPong;
}

// Fails the connection: tells the server why (best effort), then answers -1.
int FailConnection(FrameIo& io, int status, const char* why) {
  LogW(kTag, "failing the connection (%d): %s", status, why);
  // High byte first: 1002 is 0x03ea and goes out as 03 ea. The result of the send is dropped, as
  // the connection fails either way.
  uint8_t payload[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status & 0xff)};
  io.SendControl(kOpClose, payload, sizeof(payload));
  return -1;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Compares whole list items in lower case, so token must be given in lower case: "keep-alive,
// Upgrade" holds "upgrade", while "upgrades" is no match.
bool HasToken(const std::string& list, const std::string& token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = Lower(Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// Takes one frame a call. outcome stays kNothing for a ping, a pong or a fragment that isn't the
// last, and the caller reads on. After -1 it must not, as the stream may stand in the middle of a
// frame.
int ReadFrame(FrameIo& io, const FrameLimits& limits, WsFrameHeader& header, MessageAssembly& assembly,
              util::WebsocketFrame& close, FrameOutcome& outcome) {
  outcome = FrameOutcome::kNothing;
  uint8_t head[14];
  if (io.ReadFully(head, 2) != 0) return -1;
  header = WsFrameHeader();
  header.fin = (head[0] & kFinBit) != 0;
  header.opcode = head[0] & 0x0f;
  header.mask = (head[1] & kMaskBit) != 0;
  header.lengthCode = head[1] & 0x7f;
  // The first two bytes tell how long the header is: without a mask, code 5 gives 2, code 126
  // gives 4 and code 127 gives 10. The second read thus takes no payload byte.
  header.headerSize = 2 + (header.lengthCode == kLength16 ? 2 : header.lengthCode == kLength64 ? 8 : 0) +
                      (header.mask ? 4 : 0);
  if (header.headerSize > 2 && io.ReadFully(head + 2, static_cast<size_t>(header.headerSize - 2)) != 0) return -1;
  size_t pos = 2;
  if (header.lengthCode == kLength16) {
    header.payloadLength = (static_cast<uint64_t>(head[2]) << 8) | head[3];
    pos = 4;
  } else if (header.lengthCode == kLength64) {
    header.payloadLength = 0;
    for (int i = 0; i < 8; ++i) header.payloadLength = (header.payloadLength << 8) | head[2 + i];
    pos = 10;
  } else {
    header.payloadLength = static_cast<uint64_t>(header.lengthCode);
  }
  if (header.mask) std::memcpy(header.maskingKey, head + pos, 4);

  // Checks before any payload is read or allocated.
  if ((head[0] & kRsvBits) != 0) return FailConnection(io, kCloseProtocolError, "reserved bits set");
  if (!IsKnown(header.opcode)) return FailConnection(io, kCloseProtocolError, "unknown opcode");
  if (header.mask) return FailConnection(io, kCloseProtocolError, "masked server frame");
  // This bound also keeps the read into the fixed control buffer below within its size.
  if (IsControl(header.opcode) && (!header.fin || header.payloadLength > kMaxControlPayload)) {
    return FailConnection(io, kCloseProtocolError, "fragmented or oversized control frame");
  }
  if (header.payloadLength > limits.maxFrame) return FailConnection(io, kCloseTooBig, "frame above the limit");

  if (!IsControl(header.opcode)) {
    if (header.opcode == kOpContinuation && !assembly.inProgress) {
      return FailConnection(io, kCloseProtocolError, "continuation without a message");
    }
    if (header.opcode != kOpContinuation && assembly.inProgress) {
      return FailConnection(io, kCloseProtocolError, "new message inside a fragmented one");
    }
    // At the start of a new message the payload may still hold the previous one, so its size
    // counts as 0 here and it is cleared below.
    size_t old = header.opcode == kOpContinuation ? assembly.message.payload.size() : 0;
    if (old + header.payloadLength > limits.maxMessage) {
      return FailConnection(io, kCloseTooBig, "message above the limit");
    }
    if (header.opcode != kOpContinuation) {
      // The first frame fixes the opcode, also when its payload is empty.
      assembly.message.opcode = header.opcode;
      assembly.message.closeStatus = 0;
      assembly.message.payload.clear();
      assembly.inProgress = true;
      assembly.text.Reset();
    }
    size_t n = static_cast<size_t>(header.payloadLength);
    assembly.message.payload.resize(old + n);
    if (n > 0 && io.ReadFully(assembly.message.payload.data() + old, n) != 0) return -1;
    // Tests the message's opcode, not the frame's, so continuation frames of a text are checked
    // too. A character may be split: c3 at the end of one fragment and a9 at the start of the next
    // pass, but c3 as the last byte of the message fails.
    if (assembly.message.opcode == kOpText) {
      // Fails on the fragment where the text breaks; the last one must not
      // leave a character open.
      if (!assembly.text.Feed(assembly.message.payload.data() + old, n) ||
          (header.fin && !assembly.text.Complete())) {
        return FailConnection(io, kCloseInvalidPayload, "text message is not UTF-8");
      }
    }
    // The payload stays in assembly for the caller until the next message begins. Control frames
    // between fragments don't touch it.
    if (header.fin) {
      assembly.inProgress = false;
      outcome = FrameOutcome::kDataMessage;
    }
    return 0;
  }

  uint8_t control[kMaxControlPayload];
  size_t n = static_cast<size_t>(header.payloadLength);
  if (n > 0 && io.ReadFully(control, n) != 0) return -1;
  switch (header.opcode) {
    case kOpClose:
      if (n == 1) return FailConnection(io, kCloseProtocolError, "close frame with a one-byte body");
      close.opcode = kOpClose;
      if (n >= 2) {
        close.closeStatus = (control[0] << 8) | control[1];
        if (!IsValidCloseStatus(close.closeStatus)) {
          return FailConnection(io, kCloseProtocolError, "close status that may not be sent");
        }
        if (!IsValidUtf8(control + 2, n - 2)) {
          return FailConnection(io, kCloseInvalidPayload, "close reason is not UTF-8");
        }
        close.payload.assign(control + 2, control + n);
        // Answered with the server's own status, which is valid on the wire.
        io.SendControl(kOpClose, control, 2);
      } else {
        // No status: answered without one (1005 is never sent).
        close.closeStatus = kCloseNoStatus;
        close.payload.clear();
        io.SendControl(kOpClose, nullptr, 0);
      }
      outcome = FrameOutcome::kCloseMessage;
      return 0;
    case kOpPing:
      io.SendControl(kOpPong, control, n);
      return 0;
    default:
      LogW(kTag, "recv pong");
      return 0;
  }
}

// Refuses 1004 to 1006 and 1015 to 2999, among others. RFC 6455 keeps 1005, 1006 and 1015 for
// local reports, so they may not appear in a Close frame.
bool IsValidCloseStatus(int status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

// Must agree with WriteClientFrameHeader on the limits, since the payload is placed right behind
// this size. 125 bytes give 6, 126 give 8 and 65536 give 14; 4 of these are the mask key.
size_t ClientFrameHeaderSize(size_t n) { return (n <= 125 ? 2 : n <= 65535 ? 4 : 10) + 4; }

// FIN is always set, so a message goes out as one frame. For 300 bytes p[1] is fe, then come 01
// 2c, and the key starts at p[4]. The caller provides ClientFrameHeaderSize(n) bytes at p.
void WriteClientFrameHeader(int opcode, size_t n, const uint8_t key[4], uint8_t* p) {
  p[0] = static_cast<uint8_t>(kFinBit | (opcode & 0x0f));
  size_t pos;
  if (n <= 125) {
    p[1] = static_cast<uint8_t>(kMaskBit | n);
    pos = 2;
  } else if (n <= 65535) {
    p[1] = kMaskBit | kLength16;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    pos = 4;
  } else {
    p[1] = kMaskBit | kLength64;
    uint64_t len = n;
    for (int i = 7; i >= 0; --i) {
      p[2 + i] = static_cast<uint8_t>(len & 0xff);
      len >>= 8;
    }
    pos = 10;
  }
  std::memcpy(p + pos, key, 4);
}

namespace {

// Sixteen bytes at a time: the key repeated four times in memory order, so
// the result is the same on either byte order and at any alignment. GCC and
// clang turn the vector type into SSE2 or NEON registers.
void MaskPayload16(const uint8_t* src, size_t n, const uint8_t key[4], uint8_t* dst) {
  typedef uint8_t Bytes16 __attribute__((vector_size(16)));
  uint8_t repeated[16];
  for (size_t i = 0; i < sizeof(repeated); ++i) repeated[i] = key[i & 3];
  Bytes16 wide;
  std::memcpy(&wide, repeated, sizeof(wide));
  size_t i = 0;
  for (; i + 2 * sizeof(wide) <= n; i += 2 * sizeof(wide)) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, src + i, sizeof(a));
    std::memcpy(&b, src + i + sizeof(a), sizeof(b));
    a ^= wide;
    b ^= wide;
    std::memcpy(dst + i, &a, sizeof(a));
    std::memcpy(dst + i + sizeof(a), &b, sizeof(b));
  }
  // i is a multiple of 32 when this loop starts, so i & 15 keeps the key in phase. Of 70 bytes the
  // wide loop does 64, and byte 65 uses repeated[1], which is key[1].
  for (; i < n; ++i) dst[i] = src[i] ^ repeated[i & 15];
}

#if defined(__x86_64__)
// 128 bytes a step in four AVX2 registers; only where the CPU has AVX2.
__attribute__((target("avx2"))) void MaskPayloadAvx2(const uint8_t* src, size_t n, const uint8_t key[4],
                                                      uint8_t* dst) {
  uint32_t word;
  std::memcpy(&word, key, sizeof(word));  // the key in memory order, on any byte order
  const __m256i wide = _mm256_set1_epi32(static_cast<int>(word));
  constexpr size_t kStep = 4 * sizeof(__m256i);
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    const auto* in = reinterpret_cast<const __m256i*>(src + i);
    auto* out = reinterpret_cast<__m256i*>(dst + i);
    const __m256i a = _mm256_loadu_si256(in);
    const __m256i b = _mm256_loadu_si256(in + 1);
    const __m256i c = _mm256_loadu_si256(in + 2);
    const __m256i d = _mm256_loadu_si256(in + 3);
    _mm256_storeu_si256(out, _mm256_xor_si256(a, wide));
    _mm256_storeu_si256(out + 1, _mm256_xor_si256(b, wide));
    _mm256_storeu_si256(out + 2, _mm256_xor_si256(c, wide));
    _mm256_storeu_si256(out + 3, _mm256_xor_si256(d, wide));
  }
  // The step is a multiple of four, so the key stays in phase.
  MaskPayload16(src + i, n - i, key, dst + i);
}

// The CPU is asked once. C++ makes the first initialisation of a local static thread-safe, so
// several connections may send their first large frame at the same time.
bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// Below this the plain loop is as quick.
constexpr size_t kWideMaskFrom = 256;

}  // namespace

void MaskPayload(const uint8_t* src, size_t n, const uint8_t key[4], uint8_t* dst) {
#if defined(__x86_64__)
  if (n >= kWideMaskFrom && HasAvx2()) {
    MaskPayloadAvx2(src, n, key, dst);
    return;
  }
#endif
  MaskPayload16(src, n, key, dst);
}

// Builds the same layout that SendFrame puts in its own buffer, with a key the caller picks. out
// is resized to the frame and its earlier content overwritten.
void BuildClientFrame(int opcode, const uint8_t* payload, size_t n, const uint8_t key[4],
                      std::vector<uint8_t>& out) {
  size_t headerSize = ClientFrameHeaderSize(n);
  out.resize(headerSize + n);
  WriteClientFrameHeader(opcode, n, key, out.data());
  MaskPayload(payload, n, key, out.data() + headerSize);
}

void FillRandom(void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  // getrandom may give fewer bytes than asked for or stop on a signal, so p and n move on by what
  // came and the loop asks again.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Kernels without getrandom: the same generator through its device.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0 && errno != EINTR) break;
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
      }
    }
    ::close(fd);
    break;
  }
}

std::string ComputeAcceptKey(const std::string& key) {
  // The key goes in as the Base64 text of the request, not decoded to its 16 bytes. SHA-1 gives 20
  // bytes, and Base64 makes 28 characters of them.
  std::string input = key + kWebSocketGuid;
  unsigned char digest[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64];
  size_t len = 0;
  mbedtls_base64_encode(out, sizeof(out), &len, digest, sizeof(digest));
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string NewWebSocketKey() {
  unsigned char raw[kKeyBytes];
  FillRandom(raw, sizeof(raw));
  unsigned char out[32];
  size_t len = 0;
  mbedtls_base64_encode(out, sizeof(out), &len, raw, sizeof(raw));
  return std::string(reinterpret_cast<char*>(out), len);
}

// Once done or bad, further bytes change nothing. The status line fails on reaching its limit, a
// header line only on passing it. The cap on all header bytes leaves out the line feeds, which
// return before the count.
UpgradeResponseReader::State UpgradeResponseReader::Feed(uint8_t byte) {
  if (state_ != State::kNeedMore) return state_;
  if (byte == '\n') {
    EndLine();
    return state_;
  }
  line_.push_back(static_cast<char>(byte));
  if (inStatus_ ? line_.size() >= kMaxStatusLine : line_.size() > kMaxHeaderLine) {
    if (inStatus_) statusLine_ = line_;
    state_ = State::kBadLine;
  }
  if (!inStatus_ && ++headerBytes_ > kMaxHeaderBytes) state_ = State::kBadLine;
  return state_;
}

// Takes a bare line feed as well as CR LF. The first line becomes the status line and an empty one
// after it ends the answer; a line without a colon counts towards the line limit but is dropped.
void UpgradeResponseReader::EndLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (inStatus_) {
    statusLine_ = line_;
    inStatus_ = false;
  } else if (line_.empty()) {
    state_ = State::kDone;
  } else if (++headerLines_ > kMaxHeaderLines) {
    state_ = State::kBadLine;
  } else {
    size_t colon = line_.find(':');
    if (colon != std::string::npos) {
      std::string name = Lower(Trim(line_.substr(0, colon)));
      std::string value = Trim(line_.substr(colon + 1));
      auto it = headers_.find(name);
      if (it == headers_.end()) {
        headers_.emplace(name, value);
      } else {
        // Repeated headers become one list: "Connection: keep-alive" and "Connection: Upgrade"
        // give "keep-alive, Upgrade", which HasToken can search. Two accept lines join into a
        // value that can't match.
        it->second += ", " + value;
      }
    }
  }
  line_.clear();
}

int UpgradeResponseReader::status() const {
  // "HTTP/1.1 101 Switching Protocols" gives 101, while "HTTP/1.0 101" stops at the version and
  // gives -1.
  int code = -1;
  char rest = 0;
  // "HTTP/1.1 %d": the number must follow the version directly.
  if (std::sscanf(statusLine_.c_str(), "HTTP/1.1 %d%c", &code, &rest) < 1) return -1;
  return code;
}

// key must be the one sent in the request. The accept value is compared exactly, since Base64
// depends on case; Upgrade must be the single word in any case, and Connection may be a list. The
// lookups use lower-case names because EndLine stores them so.
UpgradeResponseReader::Verdict UpgradeResponseReader::Check(const std::string& key) const {
  if (status() != 101) return Verdict::kBadStatus;
  auto accept = headers_.find("sec-websocket-accept");
  if (accept == headers_.end() || accept->second != ComputeAcceptKey(key)) return Verdict::kBadAccept;
  auto upgrade = headers_.find("upgrade");
  if (upgrade == headers_.end() || Lower(upgrade->second) != "websocket") return Verdict::kBadUpgrade;
  auto connection = headers_.find("connection");
  if (connection == headers_.end() || !HasToken(connection->second, "upgrade")) return Verdict::kBadConnection;
  return Verdict::kOk;
}

}  // namespace transport
