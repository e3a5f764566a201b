#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"

namespace orv {

FILE* OpenPrivateFile(const std::string& path, const char* mode) {
  if (mode == nullptr || (mode[0] != 'w' && mode[0] != 'a')) return std::fopen(path.c_str(), mode);
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC;
  flags |= mode[0] == 'w' ? O_TRUNC : O_APPEND;
  const int fd = open(path.c_str(), flags, kPrivateFileMode);
  if (fd < 0) return nullptr;
  // An older file may have been made with wider rights; ours hold voice or log
  // lines, so they are narrowed. Only regular files: a device or a pipe
  // given as the path keeps its rights.
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) != kPrivateFileMode) {
    fchmod(fd, kPrivateFileMode);
  }
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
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
