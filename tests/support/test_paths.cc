/*
 * Gives tests a scratch directory bound to an object's lifetime, whole-file reads and writes, and
 * a view of this process's threads and descriptors through /proc/self. Both counts share one
 * directory walk that skips dot entries and answers -1 when the directory cannot be opened. The
 * bounded thread wait polls that count against a steady-clock deadline, so a change of the wall
 * clock cannot stretch it.
 */
#include "support/test_paths.h"

#include <chrono>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::test {

std::string SourceDir() {
  const char* dir = std::getenv("ORV_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so it needs this writable string rather
  // than a literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int FileMode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 0777);
}

NoUmask::NoUmask() : previous_(umask(0)) {}
NoUmask::~NoUmask() { umask(static_cast<mode_t>(previous_)); }

namespace {

int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int CountThreads() { return CountEntries("/proc/self/task"); }

int CountOpenDescriptors() {
  const int count = CountEntries("/proc/self/fd");
  return count < 0 ? -1 : count - 1;  // the listing's own descriptor
}

bool WaitForThreadsAtMost(int limit, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (CountThreads() > limit) {
    // The deadline is tested after the count, so even a time-out of 0 gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this read; the name is then empty and is skipped
    // below.
    std::string name = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace orv::test
