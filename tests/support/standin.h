// Starts the local stand-in of the cloud service (standin/kiv_standin.py,
// run with Debian's /usr/bin/python3) for one test process, reads the ports
// it prints, reads back what it recorded, and stops it with a bounded wait.
//
// Thread-safety: construct and destroy on one thread; Records and WaitFor may
// be called from any thread.
#ifndef ORV_TESTS_SUPPORT_STANDIN_H_
#define ORV_TESTS_SUPPORT_STANDIN_H_

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace orv::test {

// The throwaway PKI of standin/make_certs.sh, made once into a temporary
// directory: ca.pem, server.pem/.key, other_ca.pem, untrusted.pem/.key,
// wrong_name.pem/.key, expired.pem/.key.
class TestCertificates {
 public:
  TestCertificates();
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // The test authority's PEM text.
  std::string CaPem() const { return ReadFile(Path("ca.pem")); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

class Standin {
 public:
  struct Options {
    std::string token;                               // empty: no token check
    bool checkToken = false;
    std::string scenario;                            // default scenario; empty: the stand-in's own
    std::map<std::string, std::string> tlsServers;   // name -> certificate base name ("server")
    const TestCertificates* certs = nullptr;         // needed when tlsServers is not empty
    std::vector<std::string> extraArgs;
    // The stand-in program, relative to the source tree.
    std::string script = "standin/kiv_standin.py";
  };

  static constexpr std::chrono::milliseconds kStartLimit{15000};
  static constexpr std::chrono::milliseconds kStopLimit{5000};

  explicit Standin(const Options& options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int wsPort() const { return wsPort_; }
  int wssPort(const std::string& name) const;
  int rawPort() const { return rawPort_; }
  int silentPort() const { return silentPort_; }
  // The stand-in's process id (-1 when it was not started).
  pid_t pid() const { return pid_; }

  // Everything recorded so far, one JSON object per entry.
  std::vector<Json::Value> Records() const;
  // Waits until some record satisfies `match`; answers it, or a null value
  // after the deadline.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The records of one connection.
  std::vector<Json::Value> RecordsOf(int conn) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string error_;
  int wsPort_ = 0;
  int rawPort_ = 0;
  int silentPort_ = 0;
  std::map<std::string, int> wssPorts_;
};

// One stand-in, with its certificates, for a whole test program: made before
// the first test and stopped after the last. `on_ready` runs once both exist
// (tests trust the certificate authority there). Register it with
// ::testing::AddGlobalTestEnvironment.
class StandinEnvironment : public ::testing::Environment {
 public:
  StandinEnvironment(Standin::Options options, std::function<void(const TestCertificates&)> on_ready)
      : options_(std::move(options)), on_ready_(std::move(on_ready)) {}

  void SetUp() override;
  void TearDown() override;

  // Valid between SetUp and TearDown.
  static Standin& standin() { return *standin_; }
  static TestCertificates& certs() { return *certs_; }

 private:
  Standin::Options options_;
  std::function<void(const TestCertificates&)> on_ready_;
  static std::unique_ptr<TestCertificates> certs_;
  static std::unique_ptr<Standin> standin_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_STANDIN_H_
