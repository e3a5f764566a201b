// Files that hold the user's voice, synthesized audio or log lines, and the
// folders they live in: only their owner may read them, and no link planted
// where they are written leads them anywhere else.
//
// Thread-safety: free of shared state.
#ifndef ORV_CORE_PRIVATE_FILE_H_
#define ORV_CORE_PRIVATE_FILE_H_

#include <sys/types.h>

#include <cstdio>
#include <memory>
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
// (a FIFO too, without waiting for a reader) is refused with an error line
// naming the path, and left as it was (a "w" mode truncates only after the
// checks). A file inside a held folder (MakePrivateDir) is opened relative
// to the folder's descriptor.
// Null (errno set) when the file cannot be opened or is refused; "r" modes
// open as fopen.
FILE* OpenPrivateFile(const std::string& path, const char* mode);

// A folder of ours held open. While a handle lives, every file and folder
// the SDK opens or makes inside it (at any depth) is reached through its
// descriptor, one name at a time and never through a link, not through its
// path: the folder renamed away and a link put in its place after its check
// still receives the files (the real folder), and the link's target gets
// nothing. Handles are shared; the descriptor closes with the last one.
class PrivateFolder;
using FolderHandle = std::shared_ptr<const PrivateFolder>;

// Makes the folder `dir` (0700, one level) for files of ours, or takes the
// one already there, and holds it open (O_DIRECTORY | O_NOFOLLOW, a folder of
// this process's user). Null, with an error line under `tag` naming the
// path, when the entry there is a symbolic link, not a folder, another
// user's, or cannot be made.
FolderHandle MakePrivateDir(const std::string& dir, const char* tag);

// Holds the existing folder `dir` that the application named (the debug
// folder): the path up to it may lead through links, as the application
// chose it; the folder itself is opened without following a link at its
// name and must be this process's user's (O_DIRECTORY | O_NOFOLLOW). What the
// SDK makes inside it is then reached through its descriptor. A link there,
// another user's folder or no folder is refused, with an error line under
// `tag` naming the path, and the handle then holds the refusal: while it
// lives nothing below the path is opened or made (EPERM), by its path
// neither. Null when nothing is there or it cannot be opened.
FolderHandle HoldFolder(const std::string& dir, const char* tag);

// The debug folder `dir` (the SDK's default one, the synthesis side's):
// made owner-only (0700, one level) when nothing is there, or the folder
// there taken as it is ("dir existed", info, and a warning when it lets
// others in), then held as HoldFolder holds it. False, with the error line
// "create debug dir failed" under `tag`, when there is no folder and none
// can be made. Whenever no folder is held (none made, or it cannot be
// opened), `held` holds the refusal: while it lives nothing below the path
// is opened or made, so a link put there later leads nowhere.
bool MakeDebugFolder(const std::string& dir, const char* tag, FolderHandle* held);

// Called, when set, after a folder is ready and before a file is opened in
// it, ahead of the folder's lookup (the folder's path and the file's name):
// where tests race the SDK for the folder. Null clears it.
using BeforeFileOpenHook = void (*)(const std::string& folder, const std::string& name);
void SetBeforeFileOpenHook(BeforeFileOpenHook hook);

// Logs a warning under `tag` when the existing folder `dir` lets anyone but
// its owner in; true when it does. The folder looked at is the one files
// under `dir` are written into: below a held folder, the one reached through
// it (a link put at the path since is not followed).
bool WarnIfOpenToOthers(const std::string& dir, const char* tag);

}  // namespace orv

#endif  // ORV_CORE_PRIVATE_FILE_H_
