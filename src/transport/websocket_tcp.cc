/*
 * Opens a client WebSocket over TCP or TLS and then moves frames over it. Connect turns a parsed
 * URL into an IPv4 address and a connected descriptor; the constructor adds TLS where the scheme
 * asks for it and runs the HTTP upgrade, so a caller gets a connection ready for frames or an
 * exception. Bytes that arrive behind the upgrade answer are kept and served by ReadFully before
 * the socket is read again. Senders share one lock, one send buffer and one pool of mask keys, and
 * a failed write or frame read sets a flag that makes later writes fail at once.
 */
#include "transport/websocket_tcp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/secrets.h"
#include "core/shipped_text.h"
#include "core/text_utils.h"
#include "core/thread_safety.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"

namespace transport {
namespace {

constexpr const char* kTag = "WebSocketTcp";
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr const char* kTokenHeader = "X-KIV-Token";
constexpr uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xff000000;

// Three places lean on this answer: the parser's default port, Connect's check on a token over
// plain TCP, and the constructor's choice to run TLS. A scheme added here changes them together.
bool IsTlsScheme(const std::string& scheme) { return scheme == "wss" || scheme == "https"; }

bool HasControlOrSpace(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

[[noreturn]] void ThrowBadUrl(const std::string& url) {
  throw util::ExceptionWithString("ERROR: Could not parse WebSocket url: " + orv::LoggableUrl(url), kKivErrBadUrl);
}

// tv_usec has to stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us. Zero
// or less gives a zero timeval, which the socket time-out options take as an endless wait, so
// Connect puts its defaults in first.
timeval ToTimeval(int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return tv;
}

void SetTimeout(int fd, int option, int ms) {
  timeval tv = ToTimeval(ms);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) {
    char buf[128];
    LogE(kTag, "setsockopt failed since %s", strerror_r(errno, buf, sizeof(buf)));
  }
}

}  // namespace

WebSocketUrl parseWebSocketUrl(const std::string& url) {
  WebSocketUrl out;
  size_t pos = url.find_first_of(":/");
  if (pos == std::string::npos || pos == 0 || pos > WebSocketUrl::kMaxScheme || url.compare(pos, 3, "://") != 0) {
    ThrowBadUrl(url);
  }
  out.scheme = url.substr(0, pos);
  pos += 3;
  size_t hostEnd = url.find_first_of(":/", pos);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  out.host = url.substr(pos, hostEnd - pos);
  // Host and path go into request lines: no blanks or control characters.
  if (out.host.empty() || out.host.size() > WebSocketUrl::kMaxHost || HasControlOrSpace(out.host) ||
      HasControlOrSpace(out.scheme)) {
    ThrowBadUrl(url);
  }
  pos = hostEnd;
  out.port = IsTlsScheme(out.scheme) ? kHttpsPort : kHttpPort;
  if (pos < url.size() && url[pos] == ':') {
    size_t digits = pos + 1;
    size_t end = digits;
    long port = 0;
    // Stops as soon as the value passes 65535, so port stays at or below 655359 and a long run of
    // digits can't overflow it. ":70000/" is read as 70000 and refused by the check below;
    // ":8080x" stops at 'x', which is not '/', and is refused too.
    while (end < url.size() && std::isdigit(static_cast<unsigned char>(url[end])) && port <= kMaxPort) {
      port = port * 10 + (url[end] - '0');
      ++end;
    }
    if (end == digits || port > kMaxPort || (end < url.size() && url[end] != '/')) ThrowBadUrl(url);
    out.port = static_cast<int>(port);
    pos = end;
  }
  if (pos < url.size()) {
    // url[pos] is '/'; the path runs to the first white space.
    size_t end = pos + 1;
    while (end < url.size() && !std::isspace(static_cast<unsigned char>(url[end]))) ++end;
    out.path = url.substr(pos + 1, end - pos - 1);
    if (out.path.size() > WebSocketUrl::kMaxPath || HasControlOrSpace(out.path)) ThrowBadUrl(url);
  }
  return out;
}

std::string BuildUpgradeRequest(const WebSocketUrl& url, const std::string& key, const std::string& token) {
  std::string request = "GET /" + url.path + " HTTP/1.1\r\n";
  request += url.port == kHttpPort ? "Host: " + url.host + "\r\n"
                                   : "Host: " + url.host + ":" + std::to_string(url.port) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  // Nothing here checks the values. The lines stay whole because the parser refuses control
  // characters in host and path, and Handshake refuses line breaks in the token.
  request += std::string(kTokenHeader) + ": " + token + "\r\n\r\n";
  return request;
}

std::unique_ptr<WebSocketTcp> WebSocketTcp::Connect(const WebSocketUrl& url, int recvTimeoutSec,
                                                    const std::string& token, int lookupLimitMs,
                                                    int sendTimeoutDirectMs, int sendTimeoutLookupMs,
                                                    int recvTimeoutMs, const std::string& directAddress,
                                                    const ConnectLimits& limits) {
  // Opened before the lookup, so the failure branches up to ConnectSocket close it by hand before
  // they throw.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LogW(kTag, "SOCKET FD = %d CONNECT TO %s:%d", fd, url.host.c_str(), url.port);
  if (fd < 0) {
    char buf[128];
    throw util::ExceptionWithString(
        std::string("connetct fail ip= strerror=") + strerror_r(errno, buf, sizeof(buf)), kKivErrConnect);
  }
  std::string detail;
  LogD(kTag, "websocket connect url %s host %s send_timeout_on_httpdns %d send_timeout_on_localdns %d",
       url.host.c_str(), directAddress.c_str(), sendTimeoutDirectMs, sendTimeoutLookupMs);
  std::string address;
  int sendTimeoutMs;
  // A given address skips the lookup and brings its own send time-out. It must be a numeric IPv4
  // address: a name would fail in inet_pton below.
  if (!directAddress.empty()) {
    address = directAddress;
    sendTimeoutMs = sendTimeoutDirectMs;
  } else {
    if (!GetInetAddressByHostname(url.host, &address, lookupLimitMs, &detail, limits.abort)) {
      detail += " host=" + url.host + " port=" + std::to_string(url.port) + " ip=" + address +
                " sockfd=" + std::to_string(fd);
      ::close(fd);
      throw util::ExceptionWithString(detail, kKivErrResolve);
    }
    sendTimeoutMs = sendTimeoutLookupMs;
  }
  // Every wait is bounded: a time-out that is not positive takes the default.
  if (sendTimeoutMs <= 0) sendTimeoutMs = kDefaultSendTimeoutMs;
  if (recvTimeoutMs <= 0) recvTimeoutMs = kDefaultRecvTimeoutMs;
  timeval st = ToTimeval(sendTimeoutMs);
  timeval rt = ToTimeval(recvTimeoutMs);
  LogI(kTag, "websocket connect ip is %s time1.tv_sec %d time1.tv_usec %d time2.tv_sec %d time2.tv_usec %d",
       address.c_str(), static_cast<int>(st.tv_sec), static_cast<int>(st.tv_usec), static_cast<int>(rt.tv_sec),
       static_cast<int>(rt.tv_usec));
  SetTimeout(fd, SO_SNDTIMEO, sendTimeoutMs);
  SetTimeout(fd, SO_RCVTIMEO, recvTimeoutMs);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(url.port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    LogW(kTag, "pton failed");
    detail = "pton failed host=" + url.host + " port=" + std::to_string(url.port) + " ip=" + address;
    ::close(fd);
    throw util::ExceptionWithString(detail, kKivErrResolve);
  }
  // The access token never leaves this device in the clear: over plain TCP
  // it may only go to this device itself (the local stand-in, tests).
  if (!IsTlsScheme(url.scheme) && !token.empty() &&
      (ntohl(sa.sin_addr.s_addr) & kLoopbackMask) != kLoopbackNet) {
    LogE(kTag, "refusing to send the access token over plain TCP to %s", address.c_str());
    ::close(fd);
    throw util::ExceptionWithString("ERROR: Could not parse WebSocket url: scheme " + url.scheme +
                                        " would send the access token in the clear to host=" + url.host,
                                    kKivErrBadUrl);
  }
  // From here on the set-up has one deadline; the lookup had its own.
  const SetupDeadline setup(limits);
  ConnectSocket(fd, sa, setup);
  LogW(kTag, "connect to fd %d done", fd);
  // The new object owns fd from here: its constructor closes it on failure, its destructor later.
  // setup is a local, so the pointer is good only while the constructor runs.
  return std::make_unique<WebSocketTcp>(fd, recvTimeoutSec, url, token, recvTimeoutMs, sendTimeoutMs, &setup);
}

// Has to clean up after itself on failure, since C++ doesn't run the destructor of an object whose
// constructor threw, only those of its base and members.
WebSocketTcp::WebSocketTcp(int fd, int recvTimeoutSecArg, const WebSocketUrl& url, const std::string& token,
                           int recvTimeoutMs, int sendTimeoutMs, const SetupDeadline* setupArg)
    : Socket(fd, recvTimeoutSecArg) {
  LogI(kTag, "new websockettcp");
  const SetupDeadline ownSetup;
  const SetupDeadline& setup = setupArg != nullptr ? *setupArg : ownSetup;
  setup_ = &setup;
  recvWaitMs_ = recvTimeoutSecArg > 0 ? recvTimeoutSecArg * 1000 : recvTimeoutMs;
  int step = kKivErrUpgrade;  // the code of the step that is running
  try {
    if (IsTlsScheme(url.scheme)) {
      step = kKivErrTls;
      orv::MutexLock lock(tlsLock);
      tls = tls_client_connect(fd, url.host, recvWaitMs_, sendTimeoutMs, &detail, &setup);
      useTls = true;
    }
    step = kKivErrUpgrade;
    LogW(kTag, "start connect to http");
    if (!Handshake(url, token)) {
      detail += " host=" + url.host + " port=" + std::to_string(url.port) + " sockfd=" + std::to_string(fd);
      throw util::ExceptionWithString(detail, kKivErrUpgrade);
    }
  } catch (const util::ExceptionWithString& e) {
    // Every failure leaves no TLS state behind and closes the descriptor once.
    setup_ = nullptr;
    ReleaseTls();
    close();
    // A step cut short by the deadline or a cancel fails with its own code
    // (a bad status was read in full and keeps its own).
    const std::string note = e.code() == kKivErrBadStatus ? std::string() : setup.EndNote();
    // An empty note means that neither the deadline nor a cancel gets the blame, so the first
    // exception goes on as it is. Otherwise step gives the code: kKivErrTls if TLS was still being
    // set up, kKivErrUpgrade after that.
    if (note.empty()) throw;
    LogW(kTag, "connect to %s:%d ended:%s", url.host.c_str(), url.port, note.c_str());
    throw util::ExceptionWithString(e.what() + note, step);
  } catch (...) {
    setup_ = nullptr;
    ReleaseTls();
    close();
    throw;
  }
  // The set-up's bounds end with it; later reads wait as the connection says.
  setup_ = nullptr;
  // The TLS state outlives the deadline object, which belongs to the caller or to this
  // constructor. Left set, the pointer would dangle during later TLS reads.
  if (tls) tls->net.setup = nullptr;
  LogW(kTag, "end connect to http");
}

WebSocketTcp::~WebSocketTcp() {
  ReleaseTls();
  close();
}

// Sends the request and feeds the answer to the reader up to its blank line. A bad token, a failed
// transfer or an over-long line returns false with the reason in detail; an answer that was
// understood but refused throws kKivErrBadStatus, a code the constructor leaves as it is.
bool WebSocketTcp::Handshake(const WebSocketUrl& url, const std::string& token) {
  if (HasControl(token)) {
    // A line break in the token would inject header lines.
    detail += " access token holds a control character";
    return false;
  }
  std::string key = NewWebSocketKey();
  std::string request = BuildUpgradeRequest(url, key, token);
  // The token's value left out, and any credential in the URL's query.
  std::string shown = orv::LoggableUrl(BuildUpgradeRequest(url, key, ""));
  LogI(kTag, "ws_write %s", shown.c_str());
  int written = ws_write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  if (written < static_cast<int>(request.size())) {
    LogI(kTag, "ws_write failed %d", written);
    detail += " write cmd=" + shown + " write ret=" + std::to_string(written);
    return false;
  }
  LogI(kTag, "send http head to server");

  UpgradeResponseReader reader;
  bool statusChecked = false;
  // The answer is read in blocks; a block may end past the answer's blank
  // line, with the start of the first frames.
  uint8_t block[kSetupBlockBytes];
  size_t blockEnd = 0;
  size_t next = 0;
  while (reader.state() == UpgradeResponseReader::State::kNeedMore) {
    if (next == blockEnd) {
      int r = ReadSetupBlock(block, sizeof(block));
      if (r <= 0) {
        if (reader.inStatusLine()) {
          detail += " ws read first line fail";
        } else {
          detail += " ws_read for http resp error errcode=" + std::to_string(r);
          LogE(kTag, "ws_read error");
        }
        return false;
      }
      blockEnd = static_cast<size_t>(r);
      next = 0;
    }
    reader.Feed(block[next++]);
    if (reader.state() == UpgradeResponseReader::State::kBadLine) {
      if (!statusChecked && reader.inStatusLine()) {
        LogW(kTag, "ERROR: Got invalid status line connecting to: %s", url.host.c_str());
        detail += " SSL_read first line error read line=" + PeerExcerpt(reader.statusLine());
      } else {
        detail += " http response header too long";
      }
      return false;
    }
    // True once, on the byte that ends the status line. Any status but 101, a redirect included,
    // ends the attempt here, before a header byte is fed.
    if (!statusChecked && !reader.inStatusLine()) {
      statusChecked = true;
      // The server's bytes, shown escaped: a status line may hold anything.
      const std::string line = PeerExcerpt(reader.statusLine());
      LogD(kTag, "http: %s", line.c_str());
      if (reader.status() != 101) {
        LogW(kTag, "ERROR: Got bad status connecting to %s: %s", url.host.c_str(), orv::ShippedStatusLine(line).c_str());
        detail += " Got bad status host=" + url.host + " line=" + line;
        throw util::ExceptionWithString(detail, kKivErrBadStatus);
      }
      LogD(kTag, "receive http status response from server");
    }
  }
  for (const auto& h : reader.headers()) {
    // A session cookie or a token the server hands back is a credential too.
    LogD(kTag, "http: %s: %s", PeerExcerpt(h.first).c_str(),
         orv::IsSecretName(h.first) ? orv::kHiddenValue : PeerExcerpt(h.second).c_str());
  }
  switch (reader.Check(key)) {
    case UpgradeResponseReader::Verdict::kOk:
      break;
    case UpgradeResponseReader::Verdict::kBadStatus:
    case UpgradeResponseReader::Verdict::kBadAccept:
      LogW(kTag, "ERROR: Got bad Sec-WebSocket-Accept connecting to %s", url.host.c_str());
      detail += " Got bad status host=" + url.host + " line=" + PeerExcerpt(reader.statusLine()) +
                " bad Sec-WebSocket-Accept";
      throw util::ExceptionWithString(detail, kKivErrBadStatus);
    case UpgradeResponseReader::Verdict::kBadUpgrade:
    case UpgradeResponseReader::Verdict::kBadConnection:
      LogW(kTag, "ERROR: Got no websocket upgrade connecting to %s", url.host.c_str());
      detail += " Got bad status host=" + url.host + " line=" + PeerExcerpt(reader.statusLine()) +
                " missing Upgrade/Connection header";
      throw util::ExceptionWithString(detail, kKivErrBadStatus);
  }
  // The reader took one byte at a time, so next stands right behind the blank line. With 230 bytes
  // in the block and next at 200, early_ takes the last 30.
  LogD(kTag, "receive http head response from server");
  // What followed the answer is the frame reader's first input.
  early_.assign(block + next, block + blockEnd);
  earlyNext_ = 0;
  // From now on ws_read and ws_write leave detail alone: it has no lock, and several threads may
  // be sending.
  handshakeDone_ = true;
  return true;
}

int WebSocketTcp::ReadSetupBlock(uint8_t* buffer, size_t capacity) {
  // TLS goes straight to ws_read, as tls_client_connect was given the same deadline. Over plain
  // TCP the wait is split from the receive, so that the deadline and a cancel are looked at
  // whenever a wait ends without data.
  if (!useTls && setup_ != nullptr) {
    for (int retries = 0;; ++retries) {
      if (WaitSetupReady(*setup_, descriptor(), POLLIN, recvWaitMs_)) break;
      if (setup_->Aborted() || setup_->Passed()) return -1;
      // A whole receive time-out without a byte, as a blocking receive has it.
      RecvAttemptFailed(EAGAIN, retries);
    }
  }
  return ws_read(buffer, capacity);
}

int WebSocketTcp::ws_write(const uint8_t* bytes, size_t length) {
  int fd = descriptor();
  if (fd <= 0) {
    if (!handshakeDone_) detail += " ws_write sockfd invalid _sockfd=" + std::to_string(fd);
    LogE(kTag, "ws_write with invalid fd");
    return -1;
  }
  LogI(kTag, "ws_write useSSL %d", useTls ? 1 : 0);
  int result;
  {
    orv::MutexLock lock(writeLock_);
    result = WriteAll(bytes, length);
  }
  if (result < static_cast<int>(length)) LogE(kTag, "ssl write failed !!!! %d", result);
  return result;
}

// One receive, so it may give fewer bytes than asked for. It doesn't look at early_: after the
// upgrade, frames have to be read through ReadFully, or the start of the stream would be skipped.
int WebSocketTcp::ws_read(uint8_t* buffer, size_t length) {
  int fd = descriptor();
  if (fd <= 0) {
    LogE(kTag, "ws_read with invalid fd");
    if (!handshakeDone_) detail += " ws_read sockfd invalid _sockfd=" + std::to_string(fd);
    return -1;
  }
  if (useTls) return tls_read(tls->tls, buffer, length);
  return recv(buffer, length);
}

// Serves early_ first: with 30 bytes kept and 2 asked for, the socket isn't touched; with 4 left
// and 14 asked for, 10 come from the socket. After -1 the bytes already taken are gone from the
// stream, so the next frame's start can't be found again.
int WebSocketTcp::ReadFully(uint8_t* buffer, size_t count) {
  size_t got = 0;
  if (earlyNext_ < early_.size()) {
    got = std::min(count, early_.size() - earlyNext_);
    std::memcpy(buffer, early_.data() + earlyNext_, got);
    earlyNext_ += got;
    if (earlyNext_ == early_.size()) {
      std::vector<uint8_t>().swap(early_);
      earlyNext_ = 0;
    }
  }
  while (got < count) {
    int r = ws_read(buffer + got, count - got);
    if (r <= 0) {
      LogW(kTag, "ws_read return %d", r);
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

int WebSocketTcp::WriteAll(const uint8_t* bytes, size_t length) {
  if (broken_.load(std::memory_order_acquire)) return -1;
  if (useTls) {
    int r = tls_write(tls->tls, bytes, length);
    if (r < 0) broken_.store(true, std::memory_order_release);
    return r;
  }
  size_t written = 0;
  // A short send (send time-out, signal) goes on with the rest: half a frame
  // on the stream would make every later frame garbage to the server.
  while (written < length) {
    ssize_t n = send(bytes + written, length - written);
    if (n <= 0) {
      broken_.store(true, std::memory_order_release);
      // A part that went out is reported as -1, not as a count, so the caller can't take half a
      // frame for a success.
      return written > 0 ? -1 : static_cast<int>(n);
    }
    written += static_cast<size_t>(n);
  }
  return static_cast<int>(written);
}

// Draws 64 keys (256 bytes) at once and hands each out once, so random bytes are fetched once in
// 64 frames. maskPoolNext_ starts at kMaskPoolKeys, which makes the first call fill the pool; the
// sixth key of a fill lies at offset 20.
void WebSocketTcp::NextMaskKey(uint8_t key[4]) {
  if (maskPoolNext_ == kMaskPoolKeys) {
    FillRandom(maskPool_, sizeof(maskPool_));
    maskPoolNext_ = 0;
  }
  std::memcpy(key, maskPool_ + 4 * maskPoolNext_, 4);
  ++maskPoolNext_;
}

int WebSocketTcp::SendFrame(int opcode, const uint8_t* payload, size_t n) {
  if (descriptor() <= 0) {
    LogE(kTag, "ws_write with invalid fd");
    return -1;
  }
  // Held from the closeSent_ check to the end of the write. Otherwise a data frame could pass the
  // check and then land behind another thread's Close.
  orv::MutexLock lock(writeLock_);
  // Nothing may follow a Close.
  if (closeSent_.load(std::memory_order_acquire)) return -1;
  uint8_t key[4];
  NextMaskKey(key);
  const size_t headerSize = ClientFrameHeaderSize(n);
  // Header and payload go out in one write; the payload is masked while it
  // is copied into the send buffer, in one pass. The buffer only grows, so
  // a large frame after small ones is not first filled with zeros.
  if (sendBuffer_.size() < headerSize + n) sendBuffer_.resize(headerSize + n);
  WriteClientFrameHeader(opcode, n, key, sendBuffer_.data());
  MaskPayload(payload, n, key, sendBuffer_.data() + headerSize);
  int r = WriteAll(sendBuffer_.data(), headerSize + n);
  if (r <= 0) return r;
  if (opcode == kOpClose) closeSent_.store(true, std::memory_order_release);
  // Counts the payload only: 5 bytes go out as 11 with their 6-byte header, and 5 is returned. An
  // empty frame therefore returns 0 on success.
  return r - static_cast<int>(headerSize);
}

int WebSocketTcp::SendFrame(int opcode, const std::string& payload) {
  return SendFrame(opcode, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

int WebSocketTcp::SendPing() {
  if (descriptor() <= 0) {
    LogE(kTag, "ws_write with invalid fd");
    return -1;
  }
  return SendFrame(kOpPing, nullptr, 0);
}

// ReadFrame's answers come through here and so take the same lock and mask keys as other senders.
// The check has no lock of its own; if another thread's Close slips in after it, SendFrame's check
// refuses the second one.
int WebSocketTcp::SendControl(int opcode, const uint8_t* payload, size_t n) {
  if (opcode == kOpClose && closeSent()) return 0;  // our Close already went out
  return SendFrame(opcode, payload, n);
}

int WebSocketTcp::RecvFrame(WsFrameHeader& header, MessageAssembly& assembly, util::WebsocketFrame& close,
                            FrameOutcome& outcome) {
  int r = ReadFrame(*this, limits_, header, assembly, close, outcome);
  // Set only after ReadFrame has returned, because a protocol error makes it send a Close first,
  // and WriteAll refuses to write once broken_ is set.
  if (r != 0) broken_.store(true, std::memory_order_release);
  return r;
}

void WebSocketTcp::ShutdownMbedTls() {
  LogI(kTag, "ShutdownMbedTls enter");
  // Keeps ReleaseTls from freeing the state during the shutdown. Over plain TCP tls is null and
  // nothing happens.
  orv::MutexLock lock(tlsLock);
  if (tls) {
    LogI(kTag, "ready to mbedtls_shutdown");
    mbedtls_shutdown(&tls->net);
    LogI(kTag, "mbedtls_shutdown finish");
  }
}

void WebSocketTcp::markBroken() { broken_.store(true, std::memory_order_release); }

void WebSocketTcp::ReleaseTls() {
  orv::MutexLock lock(tlsLock);
  ReleaseTlsState(tls);
}

}  // namespace transport
