#include "transport/tls.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/log.h"
#include "core/thread_safety.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"

namespace transport {
namespace {

constexpr const char* kTag = "[mbedtls] ";
constexpr const char* kConnTag = "WebSocketTcp";
// Ten bytes that make this client's DRBG stream its own.
constexpr unsigned char kPersonalisation[] = {'o', 'r', 'v', '-', 'k', 'i', 'v', 't', 'l', 's'};
static_assert(sizeof(kPersonalisation) == 10, "personalisation is 10 bytes");
// The oldest protocol accepted: TLS 1.2 (minor version 3 of major 3).
constexpr int kMinTlsMinorVersion = MBEDTLS_SSL_MINOR_VERSION_3;
// Used when a connection gives no positive time-out: every wait is bounded.
constexpr int kFallbackWaitMs = 12000;

orv::Mutex g_anchor_mutex;
std::string g_anchor_override GUARDED_BY(g_anchor_mutex);

// "(%s0x%04x)": a sign and the absolute value of a library code.
const char* Sign(int code) { return code < 0 ? "-" : ""; }
unsigned Abs(int code) { return static_cast<unsigned>(code < 0 ? -code : code); }

int WaitMs(int configured) { return configured > 0 ? configured : kFallbackWaitMs; }

// Network callbacks. Neither blocks: the caller waits with poll() after
// dropping the session lock, so a writer stuck on a full send buffer never
// keeps the reader from draining the other direction (which the peer may be
// waiting for). The library keeps a partly sent record and goes on with it
// when the write is repeated.
int NetSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* net = static_cast<TlsNet*>(ctx);
  if (net->shut.load(std::memory_order_acquire)) return MBEDTLS_ERR_NET_SEND_FAILED;
  for (;;) {
    ssize_t n = ::send(net->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

int NetRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* net = static_cast<TlsNet*>(ctx);
  if (net->shut.load(std::memory_order_acquire)) return MBEDTLS_ERR_NET_RECV_FAILED;
  for (;;) {
    ssize_t n = ::recv(net->fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET || errno == EPIPE) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

// Waits until the descriptor is ready for `events`: true when ready, false
// after timeoutMs or when the connection was shut down.
bool WaitReady(TlsNet* net, short events, int timeoutMs) {
  if (net->shut.load(std::memory_order_acquire)) return false;
  if (net->setup != nullptr) {
    return WaitSetupReady(*net->setup, net->fd, events, timeoutMs) && !net->shut.load(std::memory_order_acquire);
  }
  pollfd p{};
  p.fd = net->fd;
  p.events = events;
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && !net->shut.load(std::memory_order_acquire);
}

void DebugHook(void*, int, const char* file, int line, const char* text) {
  LogD(kTag, "%s:%04d: %s", file, line, text);
}

std::string ErrorText(int code) {
  char buf[160] = {};
  mbedtls_strerror(code, buf, sizeof(buf));
  return buf;
}

}  // namespace

void SetTrustAnchorPem(const std::string& pem) {
  orv::MutexLock lock(g_anchor_mutex);
  g_anchor_override = pem;
}

std::string CurrentTrustAnchorPem() {
  orv::MutexLock lock(g_anchor_mutex);
  return g_anchor_override.empty() ? BuiltInTrustAnchorPem() : g_anchor_override;
}

TlsContext* mbedtls_init_context(int role) {
  auto* context = new (std::nothrow) TlsContext();
  if (context == nullptr) {
    LogE(kTag, "Malloc mem failed.\n");
    return nullptr;
  }
  LogI(kTag, "Init tls context.\n");
  context->role = role;
  mbedtls_ssl_init(&context->ssl);
  mbedtls_ssl_config_init(&context->conf);
  mbedtls_x509_crt_init(&context->caChain);
  mbedtls_x509_crt_init(&context->ownCert);
  mbedtls_pk_init(&context->ownKey);
  mbedtls_ctr_drbg_init(&context->drbg);
  mbedtls_entropy_init(&context->entropy);
  LogI(kTag, "Init ok.\n");
  return context;
}

int mbedtls_config_context(TlsContext* context, const TlsCertConfig* certs, int authMode) {
  LogI(kTag, "Config start..\n");
  if (context == nullptr || certs == nullptr) return -1;
  if (authMode != MBEDTLS_SSL_VERIFY_REQUIRED) {
    // There is deliberately no way to weaken verification.
    LogE(kTag, "authentication mode %d refused: verification is required\n", authMode);
    return -1;
  }
  int rc = mbedtls_x509_crt_parse(&context->caChain, reinterpret_cast<const unsigned char*>(certs->caPem),
                                  certs->caLen);
  if (certs->caPem == nullptr || rc != 0) {
    LogE(kTag, "mbedtls_x509_crt_parse failed..(%s0x%04x)\n", Sign(rc), Abs(rc));
    return -1;
  }
  bool ownChain = certs->certPem != nullptr && certs->extraCaPem != nullptr && certs->keyPem != nullptr;
  if (ownChain) {
    rc = mbedtls_x509_crt_parse(&context->ownCert, reinterpret_cast<const unsigned char*>(certs->certPem),
                                certs->certLen);
    if (rc == 0) {
      rc = mbedtls_x509_crt_parse(&context->caChain, reinterpret_cast<const unsigned char*>(certs->extraCaPem),
                                  certs->extraCaLen);
    }
    if (rc != 0) {
      LogE(kTag, "mbedtls_x509_crt_parse failed.. (%s0x%04x)\n", Sign(rc), Abs(rc));
      return -1;
    }
    rc = mbedtls_pk_parse_key(&context->ownKey, reinterpret_cast<const unsigned char*>(certs->keyPem),
                              certs->keyLen, nullptr, 0);
    if (rc != 0) {
      LogE(kTag, "mbedtls_pk_parse_key failed.. (%s0x%04x)\n", Sign(rc), Abs(rc));
      return -1;
    }
  }
  rc = mbedtls_ctr_drbg_seed(&context->drbg, mbedtls_entropy_func, &context->entropy, kPersonalisation,
                             sizeof(kPersonalisation));
  if (rc != 0) {
    LogE(kTag, "mbedtls_ctr_drbg_seed failed.. (%s0x%04x)\n", Sign(rc), Abs(rc));
    return -1;
  }
  if (mbedtls_ssl_config_defaults(&context->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    return -1;
  }
  // TLS 1.0 and 1.1 are deprecated (RFC 8996); the library would offer them.
  mbedtls_ssl_conf_min_version(&context->conf, MBEDTLS_SSL_MAJOR_VERSION_3, kMinTlsMinorVersion);
  mbedtls_ssl_conf_authmode(&context->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&context->conf, &context->caChain, nullptr);
  if (ownChain) {
    rc = mbedtls_ssl_conf_own_cert(&context->conf, &context->ownCert, &context->ownKey);
    if (rc != 0) {
      LogE(kTag, "mbedtls_ssl_conf_own_cert failed (%s0x%04x)\n", Sign(rc), Abs(rc));
      return -1;
    }
  }
  mbedtls_ssl_conf_rng(&context->conf, mbedtls_ctr_drbg_random, &context->drbg);
  mbedtls_ssl_conf_dbg(&context->conf, DebugHook, nullptr);
  if (mbedtls_ssl_setup(&context->ssl, &context->conf) != 0) {
    LogE(kTag, "mbedtls_ssl_setup failed..\n");
    return -1;
  }
  LogI(kTag, "Config ok..\n");
  return 0;
}

int mbedtls_handshake(TlsContext* context, TlsNet* net) {
  if (context == nullptr || net == nullptr) {
    LogE(kTag, "handshake invalid arg..\n");
    return -1;
  }
  context->net = net;
  mbedtls_ssl_set_bio(&context->ssl, net, NetSend, NetRecv, nullptr);
  int rc;
  for (;;) {
    {
      orv::MutexLock lock(context->ioLock);
      rc = mbedtls_ssl_handshake(&context->ssl);
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
      if (WaitReady(net, POLLIN, WaitMs(net->recvTimeoutMs))) continue;
      // A silent server: fail after one receive time-out, like a blocking
      // receive would.
      rc = MBEDTLS_ERR_NET_RECV_FAILED;
    } else if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (WaitReady(net, POLLOUT, WaitMs(net->sendTimeoutMs))) continue;
      rc = MBEDTLS_ERR_NET_SEND_FAILED;
    }
    break;
  }
  if (rc != 0) {
    LogE(kTag, "mbedtls_ssl_handshake failed.(%s0x%04x)\n", Sign(rc), Abs(rc));
    if (rc == MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION) {
      // The version the server chose, read from its hello.
      LogE(kTag, "TLS: the server offers %s; TLS 1.2 at least is required", mbedtls_ssl_get_version(&context->ssl));
    }
    uint32_t flags = mbedtls_ssl_get_verify_result(&context->ssl);
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0) {
      char info[512] = {};
      mbedtls_x509_crt_verify_info(info, sizeof(info), "! ", flags);
      LogE(kTag, "%s", info);
    }
    return rc;
  }
  uint32_t flags = mbedtls_ssl_get_verify_result(&context->ssl);
  if (flags != 0) {
    char info[512] = {};
    mbedtls_x509_crt_verify_info(info, sizeof(info), "! ", flags);
    LogE(kTag, "%s", info);
    LogE(kTag, "Verify failed(%s0x%04x)\n", "", flags);
    return -1;
  }
  LogI(kTag, "Handshake ok(%s).\n", mbedtls_ssl_get_ciphersuite(&context->ssl));
  return 0;
}

int tls_read(TlsContext* context, unsigned char* buffer, size_t length) {
  TlsNet* net = context->net;
  int rc;
  for (;;) {
    {
      orv::MutexLock lock(context->ioLock);
      rc = mbedtls_ssl_read(&context->ssl, buffer, length);
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      short events = rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
      if (WaitReady(net, events, WaitMs(net->recvTimeoutMs))) continue;
      rc = MBEDTLS_ERR_NET_RECV_FAILED;
    }
    break;
  }
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    LogI(kTag, "\nconnection was closed gracefully\n");
    return 0;
  }
  if (rc < 0) {
    LogE(kTag, "mbedtls_ssl_read failed,(%s0x%04x)\n", Sign(rc), Abs(rc));
    return rc;
  }
  if (rc == 0) LogI(kTag, "\nEOF\n");
  return rc;
}

int tls_write(TlsContext* context, const unsigned char* bytes, size_t length) {
  TlsNet* net = context->net;
  size_t written = 0;
  // The library writes at most one record per call: go on with the rest, so
  // that a frame is never cut.
  while (written < length) {
    int rc;
    {
      orv::MutexLock lock(context->ioLock);
      rc = mbedtls_ssl_write(&context->ssl, bytes + written, length - written);
    }
    if (rc > 0) {
      written += static_cast<size_t>(rc);
      continue;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      short events = rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
      // A peer that does not read for a whole send time-out fails the write.
      if (WaitReady(net, events, WaitMs(net->sendTimeoutMs))) continue;
    }
    LogE(kTag, "mbedtls_ssl_write failed,(%s0x%04x)\n", Sign(rc), Abs(rc));
    return -1;
  }
  return static_cast<int>(written);
}

void mbedtls_deinit_context(TlsContext* context) {
  LogI(kTag, "Deinit context.\n");
  if (context == nullptr) return;
  {
    orv::MutexLock lock(context->ioLock);
    if (context->net != nullptr) mbedtls_ssl_close_notify(&context->ssl);
  }
  mbedtls_x509_crt_free(&context->caChain);
  mbedtls_x509_crt_free(&context->ownCert);
  mbedtls_pk_free(&context->ownKey);
  mbedtls_ssl_free(&context->ssl);
  mbedtls_ssl_config_free(&context->conf);
  mbedtls_ctr_drbg_free(&context->drbg);
  mbedtls_entropy_free(&context->entropy);
  delete context;
}

int mbedtls_shutdown(TlsNet* net) {
  if (net == nullptr) return 0;
  // Raise the flag first: the callbacks then fail at once, and the fd field
  // itself is never changed while a reader may use it.
  net->shut.store(true, std::memory_order_release);
  if (net->fd >= 0) ::shutdown(net->fd, SHUT_RDWR);
  return 0;
}

int mbedtls_closesocket(TlsNet* net) { return mbedtls_shutdown(net); }

void ReleaseTlsState(std::unique_ptr<TlsState>& state) {
  if (!state) return;
  if (state->tls != nullptr) {
    LogI(kConnTag, "ready to mbedtls_deinit_context");
    mbedtls_deinit_context(state->tls);
    state->tls = nullptr;
  }
  LogI(kConnTag, "ready to mbedtls_closesocket");
  mbedtls_closesocket(&state->net);
  LogI(kConnTag, "mbedtls_closesocket finish");
  state.reset();
}

std::unique_ptr<TlsState> tls_client_connect(int fd, const std::string& host, int recvTimeoutMs,
                                             int sendTimeoutMs, std::string* detail, const SetupDeadline* setup) {
  std::string anchors = CurrentTrustAnchorPem();
  if (anchors.empty()) {
    // Nothing could be verified: fail before any handshake.
    LogE(kTag, "TLS: no trust anchor is set (build with ORV_TRUST_ANCHOR or set one before connecting)");
    *detail += " TLS: no trust anchor is set.";
    throw util::ExceptionWithString(*detail, kKivErrTls);
  }
  auto state = std::make_unique<TlsState>();
  state->tls = mbedtls_init_context(kTlsRoleClient);
  state->net.fd = fd;
  state->net.recvTimeoutMs = recvTimeoutMs;
  state->net.sendTimeoutMs = sendTimeoutMs;
  state->net.setup = setup;
  LogI(kTag, "sock_fd %d", fd);
  const char* failure = nullptr;
  int code = 0;
  if (state->tls == nullptr) {
    failure = "TLS: mbedtls_init_context failed.";
  } else {
    state->caText = std::move(anchors);
    state->certs.caPem = state->caText.c_str();
    state->certs.caLen = state->caText.size() + 1;  // the PEM parser wants the NUL counted
    if (mbedtls_config_context(state->tls, &state->certs, MBEDTLS_SSL_VERIFY_REQUIRED) != 0) {
      failure = "TLS: mbedtls_config_context failed.";
    } else {
      LogI(kTag, "TLS: tls_client_connect done.");
      // The URL's host, also when a direct address is used: it is sent as SNI
      // and the server certificate must carry it.
      code = mbedtls_ssl_set_hostname(&state->tls->ssl, host.c_str());
      if (code == 0) code = mbedtls_handshake(state->tls, &state->net);
      if (code != 0) {
        failure = "TLS: mbedtls_handshake failed.";
      } else {
        LogI(kTag, "TLS: mbedtls_handshake done.");
      }
    }
  }
  if (failure != nullptr) {
    LogE(kTag, "%s", failure);
    // Without verification to report, the note names the library's error.
    *detail += std::string(" ") + failure;
    if (code != 0) *detail += " (" + ErrorText(code) + ")";
    ReleaseTlsState(state);
    throw util::ExceptionWithString(*detail, kKivErrTls);
  }
  return state;
}

}  // namespace transport
