// Files that hold the user's voice, synthesized audio or log lines, and the
// folders they live in: only their owner may read them.
//
// Thread-safety: free of shared state.
#ifndef ORV_CORE_PRIVATE_FILE_H_
#define ORV_CORE_PRIVATE_FILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace orv {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

// std::fopen for writing ("w", "wb", "w+", "a", "a+", "ab+"...), except that
// a new file is created 0600 and an existing one of ours is narrowed to 0600.
// Null (errno set) when the file cannot be opened; "r" modes open as fopen.
FILE* OpenPrivateFile(const std::string& path, const char* mode);

// Logs a warning under `tag` when the existing folder `dir` lets anyone but
// its owner in; true when it does.
bool WarnIfOpenToOthers(const std::string& dir, const char* tag);

}  // namespace orv

#endif  // ORV_CORE_PRIVATE_FILE_H_
