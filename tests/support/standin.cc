#include "support/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orv::test {
namespace {

// Debian's interpreter: the one its python3-websockets package is for.
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::chrono::milliseconds kPollStep{10};

bool RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as failure, as does a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits for a child with a deadline; true when it was reaped.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped. This check
    // precedes the deadline, so even a zero limit tries once.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace

TestCertificates::TestCertificates() {
  ok_ = RunCommand({"/bin/bash", SourceDir() + "/standin/make_certs.sh", dir_.path()});
}

// Each early return leaves a reason in error_ and skips the final ok_ = true, so callers must
// check ok() before using the ports.
Standin::Standin(const Options& options) {
  // Tied to this process: it ends when the test ends, however the test ends.
  std::vector<std::string> argv = {kPython, SourceDir() + "/" + options.script, "--record",
                                   dir_.File("record.jsonl"), "--parent", std::to_string(getpid())};
  if (options.checkToken) {
    argv.push_back("--token");
    argv.push_back(options.token);
  }
  if (!options.scenario.empty()) {
    argv.push_back("--scenario");
    argv.push_back(options.scenario);
  }
  for (const auto& server : options.tlsServers) {
    if (options.certs == nullptr) {
      error_ = "tls servers need certificates";
      return;
    }
    argv.push_back("--tls");
    // A pair {"a", "b"} becomes a=<path of b.pem>:<path of b.key>.
    argv.push_back(server.first + "=" + options.certs->Path(server.second + ".pem") + ":" +
                   options.certs->Path(server.second + ".key"));
  }
  for (const auto& a : options.extraArgs) argv.push_back(a);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output does
  // not inherit that flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, kPython, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, a child that died early would never show as end of
  // file, and the read loop would wait out its deadline.
  close(out[1]);
  if (rc != 0) {
    // Marks that there is no child, so the destructor returns early; kill with -1 would signal
    // every process it may reach.
    pid_ = -1;
    close(out[0]);
    error_ = "cannot start " + std::string(kPython);
    return;
  }
  // The first line on its standard output holds the ports.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    // The time left is recomputed on each pass, so output arriving in small pieces cannot stretch
    // the start limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  Json::Value ports;
  Json::CharReaderBuilder builder;
  std::istringstream in(line);
  std::string errors;
  if (!Json::parseFromStream(builder, in, &ports, &errors) || !ports.isObject() || !ports["ws"].isInt()) {
    // pid_ stays set here, so the destructor still stops a child that started but reported nothing
    // usable.
    error_ = "stand-in did not report its ports: " + line;
    return;
  }
  wsPort_ = ports["ws"].asInt();
  rawPort_ = ports["raw"].asInt();
  silentPort_ = ports["silent"].asInt();
  for (const auto& name : ports["wss"].getMemberNames()) wssPorts_[name] = ports["wss"][name].asInt();
  ok_ = true;
}

Standin::~Standin() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Asks first, then forces: the destructor can take up to two stop limits.
  if (!ReapWithin(pid_, kStopLimit)) {
    kill(pid_, SIGKILL);
    ReapWithin(pid_, kStopLimit);
  }
}

int Standin::wssPort(const std::string& name) const {
  auto it = wssPorts_.find(name);
  return it == wssPorts_.end() ? 0 : it->second;
}

std::vector<Json::Value> Standin::Records() const {
  std::vector<Json::Value> records;
  std::ifstream in(dir_.File("record.jsonl"));
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    // A line still being written is incomplete: it is read next time.
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value.isObject()) {
      records.push_back(value);
    }
  }
  return records;
}

std::vector<Json::Value> Standin::RecordsOf(int conn) const {
  std::vector<Json::Value> out;
  for (const auto& r : Records()) {
    if (r["conn"].isInt() && r["conn"].asInt() == conn) out.push_back(r);
  }
  return out;
}

// Searches the whole record each time, so a match written before the call returns at once, and the
// earliest match wins. `match` may see the same record many times. On timeout the result is a null
// value.
Json::Value Standin::WaitFor(const std::function<bool(const Json::Value&)>& match,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& r : Records()) {
      if (match(r)) return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Json::Value();
    std::this_thread::sleep_for(kPollStep);
  }
}

std::unique_ptr<TestCertificates> StandinEnvironment::certs_;
std::unique_ptr<Standin> StandinEnvironment::standin_;

void StandinEnvironment::SetUp() {
  certs_ = std::make_unique<TestCertificates>();
  ASSERT_TRUE(certs_->ok()) << "make_certs.sh failed";
  options_.certs = certs_.get();
  standin_ = std::make_unique<Standin>(options_);
  ASSERT_TRUE(standin_->ok()) << standin_->error();
  if (on_ready_) on_ready_(*certs_);
}

void StandinEnvironment::TearDown() {
  // Reverse of SetUp: the child is stopped before the certificates it was given are released.
  standin_.reset();
  certs_.reset();
}

}  // namespace orv::test
