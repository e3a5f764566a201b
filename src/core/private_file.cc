#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/thread_safety.h"

namespace orv {

// A held folder, or (fd -1) a refused one: while its handle lives nothing
// below its path is opened, so that a link there is not written through by
// its path either.
class PrivateFolder {
 public:
  PrivateFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PrivateFolder() {
    if (fd_ >= 0) close(fd_);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool refused() const { return fd_ < 0; }

 private:
  const std::string path_;
  const int fd_;
};

namespace {

constexpr const char* kTag = "PrivateFile";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<BeforeFileOpenHook> g_before_open{nullptr};

// The held folders by path, oldest first: both sides of the SDK may hold
// the same debug folder, and the one released first must not leave the
// other's unfound. Entries whose last handle is gone are dropped when the
// next one is added.
struct Folders {
  Mutex mutex;
  std::map<std::string, std::vector<std::weak_ptr<const PrivateFolder>>> by_path GUARDED_BY(mutex);

  static Folders& Get() {
    static Folders* folders = new Folders;
    return *folders;
  }
};

// `path` without doubled or trailing slashes ("/d//a/" -> "/d/a").
std::string Normalised(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void Register(const FolderHandle& folder) {
  Folders& folders = Folders::Get();
  MutexLock lock(folders.mutex);
  for (auto it = folders.by_path.begin(); it != folders.by_path.end();) {
    auto& held = it->second;
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& weak) { return weak.expired(); }),
               held.end());
    it = held.empty() ? folders.by_path.erase(it) : std::next(it);
  }
  folders.by_path[folder->path()].push_back(folder);
}

// The held folder that is `dir` or holds it deepest, or null. At one path
// a folder held open wins over a refusal: what is reached through its
// descriptor is the real folder, whatever its name leads to now.
FolderHandle HeldAbove(const std::string& dir) {
  Folders& folders = Folders::Get();
  MutexLock lock(folders.mutex);
  std::string at = dir;
  while (!at.empty()) {
    auto it = folders.by_path.find(at);
    if (it != folders.by_path.end()) {
      FolderHandle refusal;
      for (const auto& weak : it->second) {
        FolderHandle held = weak.lock();
        if (held != nullptr && !held->refused()) return held;
        if (refusal == nullptr) refusal = std::move(held);
      }
      if (refusal != nullptr) return refusal;
    }
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || at == "/") break;
    at.resize(slash == 0 ? 1 : slash);
  }
  return nullptr;
}

// The error line of a refused open; errno is kept for the caller.
void LogRefused(const std::string& path, const char* why) {
  const int saved = errno;
  LogE(kTag, "refused to write %s: %s", path.c_str(), why);
  errno = saved;
}

void LogRefusedFolder(const char* tag, const std::string& path, const char* why) {
  const int saved = errno;
  LogE(tag, "refused to write into %s: %s", path.c_str(), why);
  errno = saved;
}

bool IsLinkAt(int dir_fd, const std::string& name) {
  struct stat info {};
  return fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Why the open folder at `fd` is not one of ours to write into, or null.
const char* UnfitFolder(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return "it cannot be examined";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != geteuid()) return "it belongs to another user";
  return nullptr;
}

// Opens the folder `name` in `dir_fd` (or a path, with AT_FDCWD) without
// following a link at that name, when it is a folder of ours. Else -1 with
// errno set, and `why` names the refusal when something else is there (null
// when nothing is, or it cannot be reached).
int OpenOwnFolderAt(int dir_fd, const std::string& name, const char** why) {
  *why = nullptr;
  const int fd = openat(dir_fd, name.c_str(), kFolderFlags);
  if (fd < 0) {
    const int saved = errno;
    if (saved == ELOOP || IsLinkAt(dir_fd, name)) {
      *why = "it is a symbolic link";
    } else if (saved == ENOTDIR) {
      *why = "it is not a folder";
    }
    errno = saved;
    return -1;
  }
  if ((*why = UnfitFolder(fd)) != nullptr) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// A descriptor of the folder `dir` (normalised) to open names in, owned by
// the caller, or -1 (errno set; a refused step logged under `tag`). Below a
// held folder each further name is opened through the one before it, never
// through a link; below a refused one nothing is (EPERM, its refusal was
// logged at the hold); a folder nobody holds is opened by its path, as given.
// A null `tag` logs no refusal (a look, not a write).
int OpenFolderOf(const std::string& dir, const char* tag) {
  const FolderHandle held = HeldAbove(dir);
  if (held == nullptr) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }
  if (held->refused()) {
    errno = EPERM;
    return -1;
  }
  int fd = fcntl(held->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  size_t at = held->path().size();
  while (at < dir.size()) {
    if (dir[at] == '/') ++at;
    const size_t end = std::min(dir.find('/', at), dir.size());
    const std::string name = dir.substr(at, end - at);
    at = end;
    if (name.empty() || name == ".") continue;
    const char* why = nullptr;
    const int next = OpenOwnFolderAt(fd, name, &why);
    const int saved = errno;
    close(fd);
    if (next < 0) {
      if (why != nullptr && tag != nullptr) LogRefusedFolder(tag, dir.substr(0, end), why);
      errno = saved;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Splits the normalised `path` into its folder and its last name.
void Split(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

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


}  // namespace

void SetBeforeFileOpenHook(BeforeFileOpenHook hook) { g_before_open.store(hook); }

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
  std::string dir;
  std::string name;
  Split(Normalised(path), &dir, &name);
  // Ahead of the folder's lookup: a folder nobody holds is opened by its
  // path there, which is the window a swap for a link aims at.
  if (BeforeFileOpenHook hook = g_before_open.load()) hook(dir, name);
  const int dir_fd = OpenFolderOf(dir, kTag);
  if (dir_fd < 0) return nullptr;
  const int fd = openat(dir_fd, name.c_str(), flags, kPrivateFileMode);
  if (fd < 0) {
    if (errno == ELOOP || (errno == EEXIST && IsLinkAt(dir_fd, name))) {
      LogRefused(path, "it is a symbolic link");
    } else if (errno == EEXIST) {
      LogRefused(path, "a fresh file was wanted and the name is taken");
    } else if (errno == EISDIR || errno == ENXIO) {
      // ENXIO: a FIFO that nobody reads (opened without waiting).
      LogRefused(path, "it is not a regular file");
    }
    const int saved = errno;
    close(dir_fd);
    errno = saved;
    return nullptr;
  }
  close(dir_fd);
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

FolderHandle MakePrivateDir(const std::string& dir, const char* tag) {
  const std::string path = Normalised(dir);
  std::string parent;
  std::string name;
  Split(path, &parent, &name);
  const int parent_fd = OpenFolderOf(parent, tag);
  if (parent_fd < 0) {
    char text[128] = {};
    LogE(tag, "cannot make the folder %s: %s", path.c_str(), strerror_r(errno, text, sizeof(text)));
    return nullptr;
  }
  if (mkdirat(parent_fd, name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    const int saved = errno;
    close(parent_fd);
    char text[128] = {};
    LogE(tag, "cannot make the folder %s: %s", path.c_str(), strerror_r(saved, text, sizeof(text)));
    return nullptr;
  }
  const char* why = nullptr;
  const int fd = OpenOwnFolderAt(parent_fd, name, &why);
  close(parent_fd);
  if (fd < 0) {
    LogRefusedFolder(tag, path, why != nullptr ? why : "it is not a folder");
    return nullptr;
  }
  auto folder = std::make_shared<const PrivateFolder>(path, fd);
  Register(folder);
  return folder;
}

FolderHandle HoldFolder(const std::string& dir, const char* tag) {
  const std::string path = Normalised(dir);
  const char* why = nullptr;
  // Only the folder's own name is not followed: the path up to it is the
  // application's, and may run through a link of its own.
  const int fd = OpenOwnFolderAt(AT_FDCWD, path, &why);
  if (fd < 0 && why == nullptr) return nullptr;
  if (why != nullptr) LogRefusedFolder(tag, path, why);
  // Refused, the entry stays registered: a folder nobody held would be
  // written by its path, through the link.
  auto folder = std::make_shared<const PrivateFolder>(path, fd);
  Register(folder);
  return folder;
}

bool MakeDebugFolder(const std::string& dir, const char* tag, FolderHandle* held) {
  const auto refuse = [&] {
    auto refusal = std::make_shared<const PrivateFolder>(Normalised(dir), -1);
    Register(refusal);
    *held = std::move(refusal);
  };
  const bool existed = mkdir(dir.c_str(), kPrivateDirMode) != 0;
  if (existed) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      LogE(tag, "create debug dir failed");
      refuse();
      return false;
    }
    LogI(tag, "dir existed");
  }
  // A link or another user's folder here (swapped in since the check, say)
  // is refused by the hold.
  *held = HoldFolder(dir, tag);
  if (*held == nullptr) {
    // Gone since, or not to be opened: nothing is written there by its path.
    LogRefusedFolder(tag, Normalised(dir), "it cannot be opened");
    refuse();
  } else if (existed) {
    // Of the folder held (a refused one is written into by nobody).
    WarnIfOpenToOthers(dir, tag);
  }
  return true;
}

bool WarnIfOpenToOthers(const std::string& dir, const char* tag) {
  // The folder the files are written into: below a held folder the one
  // reached through it (whatever a link at the path leads to now), else the
  // one the path leads to. A folder refused is written into by nobody.
  if (dir.empty()) return false;
  const int fd = OpenFolderOf(Normalised(dir), nullptr);
  if (fd < 0) return false;
  struct stat info {};
  const bool examined = fstat(fd, &info) == 0;
  close(fd);
  if (!examined || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return false;
  LogW(tag, "%s is open to other users (mode %03o); the dumps in it hold voice or audio", dir.c_str(),
       static_cast<unsigned>(info.st_mode & 0777));
  return true;
}

}  // namespace orv
