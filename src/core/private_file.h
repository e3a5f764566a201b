// Files that hold the user's voice, synthesized audio or log lines, and the
// folders they live in: only their owner may read them, and no link planted
// where they are written leads them anywhere else.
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
// An "x" in the mode (as in "wbx") makes a fresh file only: an entry already
// there under that name is refused.
// Nothing is opened through a symbolic link, and only a regular file of this
// process's user with no other name (no hard link) is written: anything else
// is refused with an error line naming the path, and left as it was (a "w"
// mode truncates only after the checks).
// Null (errno set) when the file cannot be opened or is refused; "r" modes
// open as fopen.
FILE* OpenPrivateFile(const std::string& path, const char* mode);

// Makes the folder `dir` (0700, one level) for files of ours; a folder
// already there is used. False, with an error line under `tag` naming the
// path, when the entry there is a symbolic link or not a folder, or when
// the folder cannot be made.
bool MakePrivateDir(const std::string& dir, const char* tag);

// True, with an error line under `tag` naming the path, when there is an
// entry at `dir` that is a symbolic link or not a folder (nothing is to be
// written into it); false when `dir` is a folder or nothing is there.
bool RefusedAsFolder(const std::string& dir, const char* tag);

// Logs a warning under `tag` when the existing folder `dir` lets anyone but
// its owner in; true when it does.
bool WarnIfOpenToOthers(const std::string& dir, const char* tag);

}  // namespace orv

#endif  // ORV_CORE_PRIVATE_FILE_H_
