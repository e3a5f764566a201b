#include "core/write_failure.h"

#include <cerrno>
#include <cstring>

namespace orv {

namespace {

// A failure the system gave no reason for still has one to tell.
int Reason() { return errno != 0 ? errno : EIO; }

}  // namespace

int WriteToFile(FILE* file, const void* data, size_t size, bool flush) {
  if (file == nullptr) return EBADF;
  errno = 0;
  if (size > 0 && std::fwrite(data, 1, size, file) != size) return Reason();
  return flush ? FlushFile(file) : 0;
}

int FlushFile(FILE* file) {
  if (file == nullptr) return EBADF;
  errno = 0;
  return std::fflush(file) == 0 ? 0 : Reason();
}

int CloseFile(FILE* file) {
  if (file == nullptr) return 0;
  errno = 0;
  return std::fclose(file) == 0 ? 0 : Reason();
}

std::string WriteFailureText(const std::string& path, int error) {
  return "write " + path + " failed: " + std::strerror(error) + "; going on without it";
}

}  // namespace orv
