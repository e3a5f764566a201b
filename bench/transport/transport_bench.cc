// Cost of sending one message as a WebSocket binary frame, over plain TCP
// and over TLS, next to the floor of writing the same bytes straight to a TCP
// socket and through a plain mbedtls session, all in one run against
// in-process loopback peers that only drain. Sizes: a 20 ms voice block
// (640 bytes), 16 KiB, 256 KiB and 1 MiB.
//
//   build/<dir>/bench/transport/transport_bench
//
// Each benchmark reports messages per second (items_per_second), the wall
// time and the CPU time of sender and peer together per message (CPU
// column); compare medians of repeated runs
// (--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true). The
// framing target: ws at most 1.2x the TCP floor, wss at most 1.2x the
// mbedtls floor, at every size. BM_FloorTcpSendWithMaskedCopy is the raw
// send after one masked copy of the message: what the masking itself leaves
// as the least a client can do.
//
// The UTF-8 check of a received 1 MiB text message runs next to a plain copy
// of the same bytes (target: at most 1.5x), for a JSON text in ASCII and for
// one whose strings are mostly three-byte characters.
//
// The connection's set-up, paired (common/paired.h) with a bare client
// doing the same over loopback: BM_PairedUpgradeAgainstBareClient connects,
// sends the same upgrade request and reads the answer to its blank line, in
// blocks, against WebSocketTcp::Connect for a ws URL; BM_PairedTlsUpgrade
// AgainstBareClient does the same after the TLS handshake (tls_client_connect
// and the same reads through mbedtls). Both sides answer to the same drain
// peer, which starts a thread per connection. Counters: ours_ns, floor_ns per
// set-up and ratio. Targets: ws at most 1.15, wss 1.0.
//
// Needs no test support library.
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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paired.h"
#include "core/log.h"
#include "transport/tls.h"
#include "transport/utf8.h"
#include "transport/web_socket_agent.h"
#include "transport/websocket_tcp.h"
#include "transport/ws_frame.h"

namespace {

constexpr size_t kBlockBytes = 640;  // 20 ms of 16 kHz 16-bit mono
constexpr int kTimeoutMs = 5000;
constexpr size_t kTextBytes = 1 << 20;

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

std::vector<uint8_t> Block(const benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FloorTcpSend(benchmark::State& state) {
  DrainServer server(false, false);
  int fd = ConnectTo(server.port());
  auto block = Block(state);
  for (auto _ : state) {
    if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) std::abort();
  }
  close(fd);
  Finish(state);
}

// Raw TCP after masking the message into a buffer of our own at a frame's
// payload offset: the least any masking client can cost, one copy more than
// the raw send. The WebSocket send is measured against both.
void BM_FloorTcpSendWithMaskedCopy(benchmark::State& state) {
  DrainServer server(false, false);
  int fd = ConnectTo(server.port());
  auto block = Block(state);
  const size_t header = transport::ClientFrameHeaderSize(block.size());
  std::vector<uint8_t> frame(header + block.size());
  const uint8_t key[4] = {0x5a, 0x17, 0xc3, 0x08};
  for (auto _ : state) {
    transport::MaskPayload(block.data(), block.size(), key, frame.data() + header);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::abort();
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
  auto block = Block(state);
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
  auto block = Block(state);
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

// The same message sent alternately as raw bytes and as a WebSocket frame,
// over two connections to drain peers of one kind, in one loop: both halves
// see the same machine load, so their ratio holds even on a busy machine.
// Counters: floor_us and frame_us (wall time per message of each half) and
// ratio (frame / floor). The time column is the pair's.
template <typename Floor>
void Paired(benchmark::State& state, const std::string& url, Floor&& floor) {
  auto connection = transport::WebSocketTcp::Connect(transport::parseWebSocketUrl(url), -1, "", kTimeoutMs,
                                                     kTimeoutMs, kTimeoutMs, kTimeoutMs, "127.0.0.1");
  transport::engine::webSocketAgent agent(std::move(connection));
  auto block = Block(state);
  using Clock = std::chrono::steady_clock;
  Clock::duration floorTime{};
  Clock::duration frameTime{};
  auto sendFrame = [&] {
    if (agent.sendBinary(block.data(), block.size()) != static_cast<int>(block.size())) std::abort();
  };
  std::vector<Clock::duration> floorTimes;
  std::vector<Clock::duration> frameTimes;
  floorTimes.reserve(1 << 16);
  frameTimes.reserve(1 << 16);
  bool floorFirst = true;
  for (auto _ : state) {
    // The order changes every time: the second send of a pair runs while
    // the first one's peer still drains, and neither half may always be it.
    auto t0 = Clock::now();
    floorFirst ? floor(block) : sendFrame();
    auto t1 = Clock::now();
    floorFirst ? sendFrame() : floor(block);
    auto t2 = Clock::now();
    floorTimes.push_back(floorFirst ? t1 - t0 : t2 - t1);
    frameTimes.push_back(floorFirst ? t2 - t1 : t1 - t0);
    floorTime += floorTimes.back();
    frameTime += frameTimes.back();
    floorFirst = !floorFirst;
  }
  const double n = static_cast<double>(state.iterations());
  const double floorUs = std::chrono::duration<double, std::micro>(floorTime).count() / n;
  const double frameUs = std::chrono::duration<double, std::micro>(frameTime).count() / n;
  state.counters["floor_us"] = floorUs;
  state.counters["frame_us"] = frameUs;
  state.counters["ratio"] = frameUs / floorUs;
  // The slowest messages of each half (99th percentile, one message each).
  auto p99 = [](std::vector<Clock::duration>& times) {
    if (times.empty()) return 0.0;
    auto at = times.begin() + static_cast<std::ptrdiff_t>(times.size() * 99 / 100);
    std::nth_element(times.begin(), at, times.end());
    return std::chrono::duration<double, std::micro>(*at).count();
  };
  state.counters["floor_p99_us"] = p99(floorTimes);
  state.counters["frame_p99_us"] = p99(frameTimes);
  Finish(state);
}

void BM_PairedWsAgainstTcp(benchmark::State& state) {
  DrainServer raw(false, false);
  DrainServer ws(false, true);
  int fd = ConnectTo(raw.port());
  Paired(state, "ws://127.0.0.1:" + std::to_string(ws.port()) + "/bench", [fd](const std::vector<uint8_t>& b) {
    if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) std::abort();
  });
  close(fd);
}

void BM_PairedWssAgainstMbedtls(benchmark::State& state) {
  TheCerts();
  DrainServer raw(true, false);
  DrainServer wss(true, true);
  int fd = ConnectTo(raw.port());
  std::string detail;
  auto tls = transport::tls_client_connect(fd, "localhost", kTimeoutMs, kTimeoutMs, &detail);
  Paired(state, "wss://localhost:" + std::to_string(wss.port()) + "/bench",
         [&tls](const std::vector<uint8_t>& b) {
           if (transport::tls_write(tls->tls, b.data(), b.size()) != static_cast<int>(b.size())) std::abort();
         });
  transport::ReleaseTlsState(tls);
  close(fd);
}

// The bare client's set-up: connect, write the upgrade request (a fixed
// key, as a user would make once), read until the answer's blank line.
template <typename Write, typename Read>
void BareUpgrade(const std::string& request, Write&& write, Read&& read) {
  if (!write(request)) std::abort();
  char buffer[1024];
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const int n = read(buffer, sizeof(buffer));
    if (n <= 0) std::abort();
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.compare(0, 12, "HTTP/1.1 101") != 0) std::abort();
}

void PairedSetUp(benchmark::State& state, bool tls) {
  if (tls) TheCerts();
  DrainServer server(tls, true);
  const std::string url =
      std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/bench";
  const transport::WebSocketUrl parsed = transport::parseWebSocketUrl(url);
  const std::string request = transport::BuildUpgradeRequest(parsed, transport::NewWebSocketKey(), "");
  orv::bench::RunPaired(
      state, tls ? 4 : 20,
      [&] {
        auto connection =
            transport::WebSocketTcp::Connect(parsed, -1, "", kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs, "127.0.0.1");
        benchmark::DoNotOptimize(connection.get());
      },
      [&] {
        int fd = ConnectTo(server.port());
        if (!tls) {
          BareUpgrade(
              request,
              [fd](const std::string& r) {
                return send(fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
              },
              [fd](char* b, size_t n) { return static_cast<int>(recv(fd, b, n, 0)); });
        } else {
          std::string detail;
          auto session = transport::tls_client_connect(fd, "localhost", kTimeoutMs, kTimeoutMs, &detail);
          if (!session) std::abort();
          BareUpgrade(
              request,
              [&session](const std::string& r) {
                return transport::tls_write(session->tls, reinterpret_cast<const uint8_t*>(r.data()), r.size()) ==
                       static_cast<int>(r.size());
              },
              [&session](char* b, size_t n) {
                return transport::tls_read(session->tls, reinterpret_cast<uint8_t*>(b), n);
              });
          transport::ReleaseTlsState(session);
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
      });
}

void BM_PairedUpgradeAgainstBareClient(benchmark::State& state) { PairedSetUp(state, false); }
void BM_PairedTlsUpgradeAgainstBareClient(benchmark::State& state) { PairedSetUp(state, true); }

// A JSON text of about `bytes` bytes, as the service sends results: ASCII
// keys and numbers; strings in ASCII, or mostly in three-byte characters.
std::string JsonText(size_t bytes, bool wide) {
  const std::string word = wide ? "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c" : "hello world";
  std::string text = "{\"header\":{\"name\":\"RecognitionResultChanged\",\"status\":20000000},\"payload\":[";
  for (int i = 0; text.size() < bytes - 64; ++i) {
    text += "{\"index\":" + std::to_string(i) + ",\"result\":\"" + word + " " + word + "\",\"confidence\":0.93},";
  }
  text += "{}]}";
  text.resize(bytes, ' ');
  return text;
}

void BM_FloorCopyText(benchmark::State& state) {
  const std::string text = JsonText(kTextBytes, state.range(0) != 0);
  std::vector<uint8_t> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Utf8CheckText(benchmark::State& state) {
  const std::string text = JsonText(kTextBytes, state.range(0) != 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!transport::IsValidUtf8(bytes, text.size())) std::abort();
  for (auto _ : state) {
    bool valid = transport::IsValidUtf8(bytes, text.size());
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Message sizes: a voice block, 16 KiB, 256 KiB, 1 MiB.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {int64_t{kBlockBytes}, int64_t{16} << 10, int64_t{256} << 10, int64_t{1} << 20}) b->Arg(n);
  // The CPU column counts the whole process, the drain peer included: on a
  // loaded machine the sender's own CPU time swings with how often it
  // blocks on a full socket, the work of the pair does not.
  b->MeasureProcessCPUTime()->MinTime(1.0);
}

BENCHMARK(BM_FloorTcpSend)->Apply(Sizes);
BENCHMARK(BM_FloorTcpSendWithMaskedCopy)->Apply(Sizes);
BENCHMARK(BM_WsSendFrame)->Apply(Sizes);
BENCHMARK(BM_FloorMbedtlsWrite)->Apply(Sizes);
BENCHMARK(BM_WssSendFrame)->Apply(Sizes);
BENCHMARK(BM_PairedWsAgainstTcp)->Apply(Sizes);
BENCHMARK(BM_PairedWssAgainstMbedtls)->Apply(Sizes);
// Argument: 0 ASCII text, 1 text with three-byte characters. With
// --benchmark_repetitions, p99 is the 99th percentile of the repetitions.
double P99(const std::vector<double>& v) {
  std::vector<double> sorted(v);
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100];
}
BENCHMARK(BM_PairedUpgradeAgainstBareClient)->Iterations(60)->UseRealTime();
BENCHMARK(BM_PairedTlsUpgradeAgainstBareClient)->Iterations(20)->UseRealTime();
BENCHMARK(BM_FloorCopyText)->Arg(0)->Arg(1)->MinTime(0.5)->ComputeStatistics("p99", P99);
BENCHMARK(BM_Utf8CheckText)->Arg(0)->Arg(1)->MinTime(0.5)->ComputeStatistics("p99", P99);

}  // namespace

int main(int argc, char** argv) {
  SetLogLevel(kLogLevelNone);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
