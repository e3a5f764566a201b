// The client's TLS handshake against a server in this process that speaks
// one protocol version only: TLS 1.0 and 1.1 are refused with the TLS
// failure code and a line naming the version, TLS 1.2 is accepted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/standin.h"
#include "transport/exception.h"
#include "transport/kiv_codes.h"
#include "transport/tls.h"

namespace {

// Runs a real mbedTLS handshake over loopback for three protocol versions in turn and checks the
// verdict of both ends. For each row a server object binds a listener and starts a thread that
// serves one connection; the test then connects a plain TCP socket to its port and hands that
// socket to the TLS client. The client's outcome is read from the exception code, the returned
// state and the captured log, the server's from result(), which joins the thread before it reads
// what the thread wrote.
constexpr int kWaitMs = 5000;

// A loopback listener that serves one TLS handshake at exactly one version
// (minor version 1: TLS 1.0, 2: TLS 1.1, 3: TLS 1.2) with the test
// authority's "localhost" certificate.
class OneVersionServer {
 public:
  OneVersionServer(const orv::test::TestCertificates& certs, int minor) : minor_(minor) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The address still has port 0 here, so bind lets the kernel pick a free port, and getsockname
    // writes the chosen one back into address for port_ below. The chain stops at the first call
    // that fails.
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(listener_, 1) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = ntohs(address.sin_port);
    // Both contexts are initialised even when the socket setup failed, because the destructor
    // frees them whatever ok_ says.
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    ok_ = ok_ && mbedtls_x509_crt_parse_file(&cert_, certs.Path("server.pem").c_str()) == 0 &&
          mbedtls_pk_parse_keyfile(&key_, certs.Path("server.key").c_str(), nullptr) == 0;
    // Started last: Serve() reads the listener, the certificate and the key, so these must be
    // complete before the thread exists.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~OneVersionServer() {
    // The thread uses the listener, the key and the certificate, so it has to end before they are
    // released.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The server's own verdict, valid once the client is done: 0 when its
  // handshake completed.
  int result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  void Serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Every wait of the server is bounded too.
    timeval limit{kWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // All four contexts are initialised before the first call that can fail, so the frees at the
    // end are valid from whichever step rc turned nonzero.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc == 0) {
      rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
    }
    if (rc == 0) {
      // Minimum and maximum are the same version, which leaves the handshake nothing to negotiate:
      // with minor_ 2 the server speaks TLS 1.1 or fails.
      mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor_);
      mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor_);
      mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
      rc = mbedtls_ssl_conf_own_cert(&conf, &cert_, &key_);
    }
    if (rc == 0) rc = mbedtls_ssl_setup(&ssl, &conf);
    if (rc == 0) {
      // No receive-with-timeout callback is given; the time limits come from the socket options
      // set above. The pointer to the local fd stays valid because the handshake ends inside this
      // function.
      mbedtls_ssl_set_bio(&ssl, &fd, Send, Receive, nullptr);
      rc = mbedtls_ssl_handshake(&ssl);
      if (rc == 0) mbedtls_ssl_close_notify(&ssl);
    }
    result_ = rc;
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    ::close(fd);
  }

  // The server's network side; a client that hangs up never raises SIGPIPE.
  static int Send(void* fd, const unsigned char* bytes, size_t length) {
    const ssize_t n = ::send(*static_cast<int*>(fd), bytes, length, MSG_NOSIGNAL);
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  static int Receive(void* fd, unsigned char* bytes, size_t length) {
    const ssize_t n = ::recv(*static_cast<int*>(fd), bytes, length, 0);
    // A timed-out recv returns -1 and becomes a hard error rather than a "want read", so the
    // handshake ends instead of being retried.
    return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
  }

  const int minor_;
  int listener_ = -1;
  int port_ = 0;
  bool ok_ = false;
  // Stays -1 when accept fails, so a server that never got a client does not look like a completed
  // handshake.
  int result_ = -1;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  std::thread thread_;
};

// Returns a connected descriptor that the caller must close, or -1 when either the socket or the
// connection fails.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TlsVersionTest, ServersOfferingOnlyTls10Or11AreRefusedAndTls12IsAccepted) {
  orv::test::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  transport::SetTrustAnchorPem(certs.CaPem());
  const struct {
    int minor;
    const char* name;
    bool accepted;
  } rows[] = {
      {MBEDTLS_SSL_MINOR_VERSION_1, "TLSv1.0", false},
      {MBEDTLS_SSL_MINOR_VERSION_2, "TLSv1.1", false},
      {MBEDTLS_SSL_MINOR_VERSION_3, "TLSv1.2", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneVersionServer server(certs, row.minor);
    ASSERT_TRUE(server.ok());
    const int fd = ConnectTo(server.port());
    ASSERT_GE(fd, 0);
    orv::test::LogCapture log;
    std::string detail;
    // Stays 0 unless the connect throws, so 0 stands for acceptance in the checks below.
    int code = 0;
    std::unique_ptr<transport::TlsState> state;
    try {
      state = transport::tls_client_connect(fd, "localhost", kWaitMs, kWaitMs, &detail);
    } catch (const util::ExceptionWithString& e) {
      code = e.code();
    }
    // For the first row this reads "TLS: the server offers TLSv1.0; TLS 1.2 at least is required".
    const std::string refusal = std::string("TLS: the server offers ") + row.name + "; TLS 1.2 at least is required";
    if (row.accepted) {
      EXPECT_EQ(code, 0) << detail;
      EXPECT_NE(state, nullptr);
      transport::ReleaseTlsState(state);
      EXPECT_EQ(server.result(), 0);
      EXPECT_FALSE(log.Contains("TLS 1.2 at least is required"));
    } else {
      EXPECT_EQ(code, transport::kKivErrTls) << detail;
      EXPECT_EQ(state, nullptr);
      EXPECT_TRUE(log.Contains(refusal)) << refusal;
      EXPECT_TRUE(log.Contains("TLS: mbedtls_handshake failed."));
      // The client's socket is still open at this join, so the server's handshake must fail by
      // itself, through what the client sent or through its receive limit.
      EXPECT_NE(server.result(), 0);
    }
    ::close(fd);
  }
  transport::SetTrustAnchorPem("");
}

}  // namespace
