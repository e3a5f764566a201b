// The cloud stand-in never outlives the process that started it: a test
// killed by its time-out or a fault cannot stop it, so it ends by itself. Both
// ways of starting it are tried: the tests' C++ helper and the shell helper
// of the scripts (standin/standin.sh).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "support/standin.h"
#include "support/test_paths.h"
#include "support/wait.h"

extern char** environ;

namespace orv::test {
namespace {

// What the stand-in is given to end once its parent is gone (it looks for
// that every 200 ms).
constexpr std::chrono::milliseconds kEndLimit{3000};

// True when `pid` has ended: gone, or a zombie its new parent has not reaped.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Reads the first line `fd` gives within the start limit; closes it.
std::string FirstLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + Standin::kStartLimit;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return line.substr(0, line.find('\n'));
}

// While the launcher lives the stand-in runs (it looks for its parent three
// times meanwhile); once the launcher is killed outright (no destructor, no
// EXIT trap runs) it ends in time.
void StandinEndsWithItsLauncher(pid_t launcher, pid_t standin) {
  EXPECT_FALSE(WaitUntil([&] { return Ended(standin); }, std::chrono::milliseconds(600)))
      << "stand-in " << standin << " ended while its parent lives";
  kill(launcher, SIGKILL);
  int status = 0;
  while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ended = WaitUntil([&] { return Ended(standin); }, kEndLimit);
  if (!ended) kill(standin, SIGKILL);
  EXPECT_TRUE(ended) << "stand-in " << standin << " outlived its parent";
}

TEST(StandinLifetimeTest, EndsWhenTheTestProcessThatStartedItIsKilled) {
  TempDir scratch;  // the killed process's own files go here and are removed
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // A test process: it starts the stand-in and is then killed.
    close(out[0]);
    setenv("TMPDIR", scratch.path().c_str(), 1);
    Standin standin{Standin::Options()};
    const std::string line = (standin.ok() ? std::to_string(standin.pid()) : "-1") + "\n";
    if (write(out[1], line.data(), line.size()) < 0) _exit(1);
    for (;;) pause();
  }
  close(out[1]);
  const std::string line = FirstLine(out[0]);
  const pid_t standin = static_cast<pid_t>(std::atoi(line.c_str()));
  if (standin <= 0) kill(launcher, SIGKILL);
  ASSERT_GT(standin, 0) << "no stand-in started: " << line;
  StandinEndsWithItsLauncher(launcher, standin);
}

TEST(StandinLifetimeTest, EndsWhenTheScriptThatStartedItIsKilled) {
  TempDir scratch;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // As a script does: the shell starts the stand-in and goes on with its work.
  const std::string script = "source \"$1/standin/standin.sh\" && standin_start \"$2\" && echo \"$STANDIN_PID\" && "
                             "exec sleep 60";
  const std::string source = SourceDir();
  const char* argv[] = {"/bin/bash", "-c", script.c_str(), "bash", source.c_str(), scratch.path().c_str(), nullptr};
  pid_t launcher = -1;
  const int rc =
      posix_spawn(&launcher, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(rc, 0);
  const std::string line = FirstLine(out[0]);
  const pid_t standin = static_cast<pid_t>(std::atoi(line.c_str()));
  if (standin <= 0) kill(launcher, SIGKILL);
  ASSERT_GT(standin, 0) << "no stand-in started: " << line;
  StandinEndsWithItsLauncher(launcher, standin);
}

}  // namespace
}  // namespace orv::test
