// One client WebSocket connection (RFC 6455, version 13) to the cloud
// service: the URL, the connect (lookup, time-outs, TCP), TLS for "wss" and
// "https", the upgrade that carries the access token, the frame writer and
// reader, and the teardown. The set-up (TCP connect, TLS, upgrade) has one
// deadline and may be cancelled from another thread (connect_setup.h).
//
// Thread-safety: built on one thread by Connect. Afterwards any thread may
// send (SendFrame serialises whole frames under a write lock, so the receive
// thread's pongs and close answers never interleave with another frame);
// only the receive thread calls RecvFrame. ShutdownMbedTls and shutdownBoth
// may come from any thread; the descriptor and the TLS state are released
// only by the owner, after the receive thread has ended (destructor).
#ifndef ORV_TRANSPORT_WEBSOCKET_TCP_H_
#define ORV_TRANSPORT_WEBSOCKET_TCP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_safety.h"
#include "transport/connect_setup.h"
#include "transport/socket.h"
#include "transport/tls.h"
#include "transport/ws_frame.h"

namespace transport {

struct WebSocketUrl {
  static constexpr size_t kMaxScheme = 9;
  static constexpr size_t kMaxHost = 257;
  static constexpr size_t kMaxPath = 2047;

  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // without the leading slash
};

// Accepts scheme://host[:port][/path]; the port defaults to 443 for "wss" and
// "https", 80 otherwise. Throws code 10000018.
WebSocketUrl parseWebSocketUrl(const std::string& url);

// The upgrade request: the Host line carries the port unless it is 80; the
// token header is sent also when the token is empty.
std::string BuildUpgradeRequest(const WebSocketUrl& url, const std::string& key, const std::string& token);

// The connection's defaults; callers pass their own values.
constexpr int kDefaultLookupLimitMs = 5000;
constexpr int kDefaultSendTimeoutMs = 5000;
constexpr int kDefaultRecvTimeoutMs = 12000;

class WebSocketTcp : public Socket, private FrameIo {
 public:
  // Looks up (unless directAddress is given), connects, runs TLS and the
  // upgrade. Throws util::ExceptionWithString with 10000012, 10000014,
  // 10000015, 10000016, 10000017 or 10000018, or a socket failure. The TCP
  // connect, TLS and the upgrade together end by `limits`' deadline, or
  // when its abort is raised (see connect_setup.h).
  static std::unique_ptr<WebSocketTcp> Connect(const WebSocketUrl& url, int recvTimeoutSec,
                                               const std::string& token, int lookupLimitMs,
                                               int sendTimeoutDirectMs, int sendTimeoutLookupMs,
                                               int recvTimeoutMs, const std::string& directAddress,
                                               const ConnectLimits& limits = ConnectLimits());

  // TLS (for wss/https) and the upgrade on a connected descriptor, bounded by
  // `setup` (by a default deadline from now when null); throws.
  WebSocketTcp(int fd, int recvTimeoutSec, const WebSocketUrl& url, const std::string& token,
               int recvTimeoutMs = kDefaultRecvTimeoutMs, int sendTimeoutMs = kDefaultSendTimeoutMs,
               const SetupDeadline* setup = nullptr);
  ~WebSocketTcp() override;

  // Sends one final, masked frame. Answers the payload bytes written, or the
  // failed write's result (0 or negative); a frame is never cut.
  int SendFrame(int opcode, const uint8_t* payload, size_t n);
  int SendFrame(int opcode, const std::string& payload);
  int SendPing();

  // Reads one frame (see ReadFrame in ws_frame.h): 0, or -1 when the read
  // failed. Plain-TCP reads may throw (socket failures). Receive thread only.
  int RecvFrame(WsFrameHeader& header, MessageAssembly& assembly, util::WebsocketFrame& close,
                FrameOutcome& outcome);

  int ws_write(const uint8_t* bytes, size_t length);
  int ws_read(uint8_t* buffer, size_t length);
  int ReadFully(uint8_t* buffer, size_t count) override;

  void ShutdownMbedTls();
  void ReleaseTls();

  // True once a Close frame went out (data frames are refused after it).
  bool closeSent() const { return closeSent_.load(std::memory_order_acquire); }
  // True once a write or read failed, or the connection was shut down.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  bool usesTls() const { return useTls; }
  const std::string& failureDetail() const { return detail; }
  // Marks the connection as ended: later sends fail at once.
  void markBroken();

 private:
  bool Handshake(const WebSocketUrl& url, const std::string& token);
  // Up to `capacity` bytes of the upgrade response, what one receive gives.
  // Over plain TCP each receive attempt waits at most one receive time-out
  // and never past the set-up's end.
  int ReadSetupBlock(uint8_t* buffer, size_t capacity);
  int SendControl(int opcode, const uint8_t* payload, size_t n) override;
  // Writes everything or fails.
  int WriteAll(const uint8_t* bytes, size_t length) REQUIRES(writeLock_);
  void NextMaskKey(uint8_t key[4]) REQUIRES(writeLock_);

  static constexpr size_t kMaskPoolKeys = 64;
  // An upgrade answer of usual length comes in one read.
  static constexpr size_t kSetupBlockBytes = 1024;

  bool useTls = false;
  bool handshakeDone_ = false;  // set before any other thread uses the connection
  const SetupDeadline* setup_ = nullptr;  // while the constructor sets the connection up
  int recvWaitMs_ = kDefaultRecvTimeoutMs;  // the descriptor's receive time-out
  // Orders the shutdown from another thread with the release of the TLS
  // state. `tls` itself is set by the constructor and freed by the
  // destructor; the reads between them take no lock.
  orv::Mutex tlsLock;
  std::unique_ptr<TlsState> tls;
  std::string detail;
  // Bytes read with the upgrade answer that followed it: the first frames'
  // start, handed out by ReadFully before anything else (receive thread).
  std::vector<uint8_t> early_;
  size_t earlyNext_ = 0;

  orv::Mutex writeLock_;
  std::vector<uint8_t> sendBuffer_ GUARDED_BY(writeLock_);
  uint8_t maskPool_[kMaskPoolKeys * 4] GUARDED_BY(writeLock_) = {};
  size_t maskPoolNext_ GUARDED_BY(writeLock_) = kMaskPoolKeys;
  std::atomic<bool> closeSent_{false};
  std::atomic<bool> broken_{false};
  FrameLimits limits_;
};

}  // namespace transport

#endif  // ORV_TRANSPORT_WEBSOCKET_TCP_H_
