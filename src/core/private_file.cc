#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace orv {

namespace {

constexpr const char* kTag = "PrivateFile";

// Why the open file at `fd` (reached without following a link) is not one
// of ours to write, or null when it is (then narrowed to 0600).
const char* Unfit(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return "it cannot be examined";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != geteuid()) return "it belongs to another user";
  if (info.st_nlink > 1) return "it has another name (a hard link)";
  // An older file may have been made with wider rights; ours hold voice or
  // log lines, so they are narrowed.
  if ((info.st_mode & 0777) != kPrivateFileMode) fchmod(fd, kPrivateFileMode);
  return nullptr;
}

// The error line of a refused open; errno is kept for the caller.
void LogRefused(const std::string& path, const char* why) {
  const int saved = errno;
  LogE(kTag, "refused to write %s: %s", path.c_str(), why);
  errno = saved;
}

bool IsLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

FILE* OpenPrivateFile(const std::string& path, const char* mode) {
  if (mode == nullptr || (mode[0] != 'w' && mode[0] != 'a')) return std::fopen(path.c_str(), mode);
  const bool update = std::strchr(mode, '+') != nullptr;
  const bool fresh = std::strchr(mode, 'x') != nullptr;
  const bool truncate = mode[0] == 'w';
  // No O_TRUNC here: a file is emptied only once it is known to be ours. Not
  // blocking, so that a pipe planted under the name cannot hold the open.
  int flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (fresh) flags |= O_EXCL;
  if (!truncate) flags |= O_APPEND;
  const int fd = open(path.c_str(), flags, kPrivateFileMode);
  if (fd < 0) {
    if (errno == ELOOP || (errno == EEXIST && IsLink(path))) {
      LogRefused(path, "it is a symbolic link");
    } else if (errno == EEXIST) {
      LogRefused(path, "a fresh file was wanted and the name is taken");
    } else if (errno == EISDIR) {
      LogRefused(path, "it is not a regular file");
    }
    return nullptr;
  }
  if (const char* why = Unfit(fd)) {
    LogRefused(path, why);
    close(fd);
    errno = EPERM;
    return nullptr;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (truncate && ftruncate(fd, 0) != 0)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  // fdopen takes the mode without its "x" (already applied above).
  std::string stream_mode;
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c != 'x') stream_mode.push_back(*c);
  }
  FILE* file = fdopen(fd, stream_mode.c_str());
  if (file == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

bool RefusedAsFolder(const std::string& dir, const char* tag) {
  // "d/" would name what a link "d" leads to.
  std::string entry(dir);
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  struct stat info {};
  if (lstat(entry.c_str(), &info) != 0 || (S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))) return false;
  LogE(tag, "refused to write into %s: %s", entry.c_str(),
       S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a folder");
  return true;
}

bool MakePrivateDir(const std::string& dir, const char* tag) {
  if (mkdir(dir.c_str(), kPrivateDirMode) == 0) return true;
  const int saved = errno;
  if (saved == EEXIST) return !RefusedAsFolder(dir, tag);
  char text[128] = {};
  LogE(tag, "cannot make the folder %s: %s", dir.c_str(), strerror_r(saved, text, sizeof(text)));
  return false;
}

bool WarnIfOpenToOthers(const std::string& dir, const char* tag) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return false;
  LogW(tag, "%s is open to other users (mode %03o); the dumps in it hold voice or audio", dir.c_str(),
       static_cast<unsigned>(info.st_mode & 0777));
  return true;
}

}  // namespace orv
