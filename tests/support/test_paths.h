// Where a test finds the source tree and makes scratch files.
#ifndef ORV_TESTS_SUPPORT_TEST_PATHS_H_
#define ORV_TESTS_SUPPORT_TEST_PATHS_H_

#include <string>
#include <vector>

namespace orv::test {

// The repository root (CTest passes ORV_SOURCE_DIR).
std::string SourceDir();

// A fresh, empty directory for this test, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The permission bits of a file or folder (0644...), -1 when it is missing.
int FileMode(const std::string& path);

// Clears the process's file-creation mask while it lives, so a file's mode
// shows what the code asked for.
class NoUmask {
 public:
  NoUmask();
  ~NoUmask();
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;

 private:
  unsigned previous_;
};

// Number of threads of this process right now (from /proc/self/task).
int CountThreads();

// Waits until CountThreads() is at most `limit` or the time-out passes; true
// when it is. A joined thread can stay listed for a moment after its join
// returns (and one of an earlier test may still be listed when a test counts
// its starting threads), so counts after a release are checked with this.
bool WaitForThreadsAtMost(int limit, int timeout_ms = 5000);

// Number of descriptors this process has open right now (/proc/self/fd).
int CountOpenDescriptors();

// The OS names of this process's threads right now (/proc/self/task/*/comm;
// Linux keeps 15 characters of a name).
std::vector<std::string> ThreadNames();

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_TEST_PATHS_H_
