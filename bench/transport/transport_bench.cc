// Cost of sending one 20 ms voice block (640 bytes) as a WebSocket binary
// frame, over plain TCP and over TLS, next to the floor of writing the same
// 640 bytes straight to a TCP socket and through a plain mbedtls session, all
// in one run against in-process loopback peers that only drain.
//
//   build/<dir>/bench/transport/transport_bench
//
// Each benchmark reports frames per second (items_per_second) and the
// sending thread's CPU time per frame (CPU column). The framing target: ws at
// most 1.2x the TCP floor, wss at most 1.2x the mbedtls floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "transport/tls.h"
#include "transport/web_socket_agent.h"
#include "transport/websocket_tcp.h"
#include "transport/ws_frame.h"

namespace {

constexpr size_t kBlockBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr int kTimeoutMs = 5000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Certificates made once per run with the stand-in's script.
struct Pki {
  std::string dir;
  Pki() {
    char pattern[] = "/tmp/orv-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::string cmd = std::string("/bin/bash ") + ORV_BENCH_SOURCE_DIR + "/standin/make_certs.sh " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
    transport::SetTrustAnchorPem(ReadAll(dir + "/ca.pem"));
  }
  ~Pki() { std::system(("rm -rf " + dir).c_str()); }
};

Pki& TheCerts() {
  static Pki pki;
  return pki;
}

// A loopback peer that accepts connections and discards what they send,
// optionally after TLS and a WebSocket upgrade. One thread per connection;
// each ends when its client goes.
class DrainServer {
 public:
  DrainServer(bool tls, bool upgrade) : tls_(tls), upgrade_(upgrade) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 16);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~DrainServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([this, c] { tls_ ? ServeTls(c) : ServePlain(c); });
    }
  }

  static std::string AnswerFor(const std::string& request) {
    std::string key;
    size_t at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) key = request.substr(at + 19, 24);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + transport::ComputeAcceptKey(key) + "\r\n\r\n";
  }

  void ServePlain(int c) {
    std::vector<char> buf(1 << 16);
    if (upgrade_) {
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        request.append(buf.data(), static_cast<size_t>(n));
      }
      std::string answer = AnswerFor(request);
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    while (recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    close(c);
  }

  void ServeTls(int c) {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_net_context net;
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    net.fd = c;
    const std::string& dir = TheCerts().dir;
    bool ok = mbedtls_x509_crt_parse_file(&cert, (dir + "/server.pem").c_str()) == 0 &&
              mbedtls_pk_parse_keyfile(&key, (dir + "/server.key").c_str(), nullptr) == 0 &&
              mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
              mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
      mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
      ok = mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0 && mbedtls_ssl_setup(&ssl, &conf) == 0;
    }
    if (ok) {
      mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
      int rc;
      while ((rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      }
      ok = rc == 0;
    }
    std::vector<unsigned char> buf(1 << 16);
    if (ok && upgrade_) {
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = mbedtls_ssl_read(&ssl, buf.data(), buf.size());
        if (n <= 0) break;
        request.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      }
      std::string answer = AnswerFor(request);
      mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
    }
    while (ok && mbedtls_ssl_read(&ssl, buf.data(), buf.size()) > 0) {
    }
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    close(c);
  }

  bool tls_;
  bool upgrade_;
  int fd_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

std::vector<uint8_t> Block() {
  std::vector<uint8_t> b(kBlockBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}

void BM_FloorTcpSend(benchmark::State& state) {
  DrainServer server(false, false);
  int fd = ConnectTo(server.port());
  auto block = Block();
  for (auto _ : state) {
    if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) std::abort();
  }
  close(fd);
  Finish(state);
}

void BM_FloorMbedtlsWrite(benchmark::State& state) {
  TheCerts();
  DrainServer server(true, false);
  int fd = ConnectTo(server.port());
  std::string detail;
  auto tls = transport::tls_client_connect(fd, "localhost", kTimeoutMs, kTimeoutMs, &detail);
  auto block = Block();
  for (auto _ : state) {
    if (transport::tls_write(tls->tls, block.data(), block.size()) != static_cast<int>(block.size())) std::abort();
  }
  transport::ReleaseTlsState(tls);
  close(fd);
  Finish(state);
}

void SendFrames(benchmark::State& state, const std::string& url) {
  auto connection = transport::WebSocketTcp::Connect(transport::parseWebSocketUrl(url), -1, "", kTimeoutMs,
                                                     kTimeoutMs, kTimeoutMs, kTimeoutMs, "127.0.0.1");
  // Through the agent, as the sessions send (its receive thread not started).
  transport::engine::webSocketAgent agent(std::move(connection));
  auto block = Block();
  for (auto _ : state) {
    if (agent.sendBinary(block.data(), block.size()) != static_cast<int>(block.size())) std::abort();
  }
  Finish(state);
}

void BM_WsSendFrame(benchmark::State& state) {
  DrainServer server(false, true);
  SendFrames(state, "ws://127.0.0.1:" + std::to_string(server.port()) + "/bench");
}

void BM_WssSendFrame(benchmark::State& state) {
  TheCerts();
  DrainServer server(true, true);
  SendFrames(state, "wss://localhost:" + std::to_string(server.port()) + "/bench");
}

BENCHMARK(BM_FloorTcpSend)->MinTime(1.0);
BENCHMARK(BM_WsSendFrame)->MinTime(1.0);
BENCHMARK(BM_FloorMbedtlsWrite)->MinTime(1.0);
BENCHMARK(BM_WssSendFrame)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  SetLogLevel(kLogLevelNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
