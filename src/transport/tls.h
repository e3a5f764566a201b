// The TLS client layer of the cloud connection, over mbedtls.
//
// One TlsState per "wss" connection: created by tls_client_connect while the
// connection is built, used by its reads and writes, shut down from any
// thread by mbedtls_shutdown, released by the connection's owner after the
// receive thread has ended.
//
// Thread-safety: a TLS session must never be read and written by two threads
// at once (a read may write alerts, and both touch the record state), so
// every library call on a session runs under TlsContext::ioLock. Nobody holds
// that lock while waiting: the network callbacks never block, and a reader or
// writer that must wait drops the lock and polls for at most the receive (or
// send) time-out, and while the connection is set up never past the set-up's
// deadline nor after its cancel. Sends use MSG_NOSIGNAL, so a peer that has gone away never
// raises SIGPIPE. mbedtls_shutdown only shuts the
// descriptor down and raises an atomic flag; the descriptor is released once,
// by the owning socket's close().
//
// Verification is always required: the configuration refuses every other
// mode, and the expected server name is the URL's host. The trust anchors are
// the PEM chosen at build time (ORV_TRUST_ANCHOR), or the PEM given to
// SetTrustAnchorPem; there is no way to switch verification off.
#ifndef ORV_TRANSPORT_TLS_H_
#define ORV_TRANSPORT_TLS_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "core/thread_safety.h"
#include "transport/connect_setup.h"

namespace transport {

constexpr int kTlsRoleClient = 0;
constexpr int kTlsRoleServer = 1;

// The network side of one TLS session: the descriptor (not owned) and how
// long a read or write may wait for the peer.
struct TlsNet {
  int fd = -1;
  std::atomic<bool> shut{false};
  int recvTimeoutMs = 0;
  int sendTimeoutMs = 0;
  // While the connection is being set up: its deadline and cancel, which
  // bound every wait too. Cleared by the connection once it is set up.
  const SetupDeadline* setup = nullptr;
};

struct TlsContext {
  int role = kTlsRoleClient;
  mbedtls_x509_crt caChain;
  mbedtls_x509_crt ownCert;
  mbedtls_pk_context ownKey;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  // Held around every call into `ssl` once the connection is shared; the
  // set-up and the free run alone.
  orv::Mutex ioLock;
  TlsNet* net = nullptr;  // bound by mbedtls_handshake
};

// PEM buffers; each length counts the terminating NUL, as the library's PEM
// parser requires. Empty buffers are null with length 0.
struct TlsCertConfig {
  const char* caPem = nullptr;
  size_t caLen = 0;
  const char* extraCaPem = nullptr;
  size_t extraCaLen = 0;
  const char* certPem = nullptr;
  size_t certLen = 0;
  const char* keyPem = nullptr;
  size_t keyLen = 0;
};

struct TlsState {
  TlsNet net;
  std::string caText;  // the anchors certs.caPem points into
  TlsCertConfig certs;
  TlsContext* tls = nullptr;
};

TlsContext* mbedtls_init_context(int role);
// Answers 0 or -1. authMode must be MBEDTLS_SSL_VERIFY_REQUIRED.
int mbedtls_config_context(TlsContext* context, const TlsCertConfig* certs, int authMode);
// Answers 0, -1 (bad argument or failed verification) or the library's code.
int mbedtls_handshake(TlsContext* context, TlsNet* net);
// Bytes read, 0 when the peer closed, or the library's negative code.
int tls_read(TlsContext* context, unsigned char* buffer, size_t length);
// Writes all `length` bytes (looping over records): answers length, or -1.
int tls_write(TlsContext* context, const unsigned char* bytes, size_t length);
// Sends close-notify (best effort) and frees the context.
void mbedtls_deinit_context(TlsContext* context);
// Shuts the descriptor down so that blocked reads and writes return; does not
// release it. Answers 0.
int mbedtls_shutdown(TlsNet* net);
int mbedtls_closesocket(TlsNet* net);

// Builds and handshakes a client session on a connected descriptor; throws
// util::ExceptionWithString with code 10000012 and *detail (plus a note of
// what failed) on failure.
// `setup` (may be null) bounds the handshake's waits; it must outlive it.
std::unique_ptr<TlsState> tls_client_connect(int fd, const std::string& host, int recvTimeoutMs,
                                             int sendTimeoutMs, std::string* detail,
                                             const SetupDeadline* setup = nullptr);

// Frees what tls_client_connect made (close-notify first, best effort).
void ReleaseTlsState(std::unique_ptr<TlsState>& state);

// The anchors built in at build time (may be empty).
const std::string& BuiltInTrustAnchorPem();
// Replaces the anchors later connections trust; an empty text restores the
// built-in ones. Verification stays required either way.
void SetTrustAnchorPem(const std::string& pem);
std::string CurrentTrustAnchorPem();

}  // namespace transport

#endif  // ORV_TRANSPORT_TLS_H_
