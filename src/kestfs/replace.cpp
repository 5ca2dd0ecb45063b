#include "kestfs/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/rename_over.h"
#include "kestfs/walk.h"

namespace kest::kestfs {
namespace {

// Removes a file, or an empty folder left where a file was expected.
void removeAt(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    (void)::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
}

int syncFd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// A fresh name for a temporary: the prefix, this process's ID, "-", a number
// unique in the process, the suffix. RemoveAbandonedTemps reads the ID back.
std::string tempName(std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + std::string(suffix);
}

// Whether an unnamed file can be given a name later: through /proc, which needs no
// privilege (linkInto tries AT_EMPTY_PATH too, which does).
bool unnamedLinkable() { return ::access("/proc/self/fd", X_OK) == 0; }

// Gives the open file fd the name name in dirFd; 0 or the errno (EEXIST when
// something is there already).
int linkInto(int fd, int dirFd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return err;
  if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : err;
}

// The folder part of path as a prefix for the temporary's path ("" for a bare name).
std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash + 1));
}

// Renames tmp to dest in dirFd only when nothing is at dest (EEXIST when
// something is); tmp is left for the caller to remove on failure.
std::optional<RenameFailure> renameNew(int dirFd, const std::string& tmp, const std::string& dest) {
  if (::renameat2(dirFd, tmp.c_str(), dirFd, dest.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return RenameFailure{err, false};
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::linkat(dirFd, tmp.c_str(), dirFd, dest.c_str(), 0) != 0) return RenameFailure{errno, false};
  (void)::unlinkat(dirFd, tmp.c_str(), 0);
  return std::nullopt;
}

}  // namespace

std::optional<RenameFailure> renameOver(int dirFd, const std::string& tmp, const std::string& dest,
                                        const std::string& aside) {
  if (::renameat(dirFd, tmp.c_str(), dirFd, dest.c_str()) == 0) return std::nullopt;
  const int plainErr = errno;
  if (aside.empty() || aside == dest) return RenameFailure{plainErr, false};
  removeAt(dirFd, aside);
  bool movedAside = true;
  if (::renameat(dirFd, dest.c_str(), dirFd, aside.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return RenameFailure{err, true};
    movedAside = false;
  }
  if (::renameat(dirFd, tmp.c_str(), dirFd, dest.c_str()) != 0) {
    const int err = errno;
    if (movedAside) (void)::renameat(dirFd, aside.c_str(), dirFd, dest.c_str());
    return RenameFailure{err, false};
  }
  if (movedAside) removeAt(dirFd, aside);
  return std::nullopt;
}

Result<PendingFile> PendingFile::Create(int dirFd, std::string_view name, std::string_view pathForErrors,
                                        const ReplaceOptions& options) {
  UniqueFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  const std::string destPath(pathForErrors), dest(name);
  if (!dir.valid()) return Fail(OSError("open", destPath, errno));

  mode_t mode = options.newMode;
  bool setMode = !options.umask;
  struct stat st;
  if (options.keepMode && ::fstatat(dir.get(), dest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    setMode = true;
  }

  const std::string folder = folderOf(destPath);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string tmp;
  UniqueFd fd;
  bool unnamed = false;
  if (!options.fixedTmpName.empty()) {
    // A leftover at the fixed name could be a hard link to something else: start afresh.
    tmp = std::string(options.fixedTmpName);
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    fd.reset(::openat(dir.get(), tmp.c_str(), flags, options.umask ? mode : 0600));
  } else {
    if (options.unnamed && unnamedLinkable()) {
      // A file system without unnamed files fails here; a named temporary follows.
      fd.reset(::openat(dir.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, options.umask ? mode : 0600));
      unnamed = fd.valid();
    }
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
      tmp = tempName(options.tmpPrefix, options.tmpSuffix);
      fd.reset(::openat(dir.get(), tmp.c_str(), flags, options.umask ? mode : 0600));
      if (!fd.valid() && errno != EEXIST) break;
    }
  }
  if (!fd.valid()) {
    const int err = errno;
    return Fail(OSError("open", options.errorsNameTemp ? folder + tmp : destPath, err));
  }
  PendingFile file(std::move(dir), std::move(fd), dest, tmp, folder + tmp, destPath, options);
  file.unnamed_ = unnamed;
  if (setMode && ::fchmod(file.fd(), mode) != 0) return Fail(OSError("chmod", file.errorPath(), errno));
  return file;
}

Result<PendingFile> PendingFile::Create(const std::string& path, const ReplaceOptions& options) {
  const std::string folder = DirName(path);
  auto dir = OpenDir(folder);
  if (!dir) return Fail(dir.error());
  return Create(dir->get(), BaseName(path), path, options);
}

PendingFile::PendingFile(UniqueFd dir, UniqueFd fd, std::string name, std::string tmp, std::string tmpPath,
                         std::string destPath, const ReplaceOptions& options)
    : dir_(std::move(dir)),
      fd_(std::move(fd)),
      name_(std::move(name)),
      tmp_(std::move(tmp)),
      tmpPath_(std::move(tmpPath)),
      destPath_(std::move(destPath)),
      aside_(options.asideSuffix.empty() ? std::string() : name_ + std::string(options.asideSuffix)),
      tmpPrefix_(options.tmpPrefix),
      tmpSuffix_(options.tmpSuffix),
      sync_(options.sync),
      overwrite_(options.overwrite),
      errorsNameTemp_(options.errorsNameTemp) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      tmp_(std::move(other.tmp_)),
      tmpPath_(std::move(other.tmpPath_)),
      destPath_(std::move(other.destPath_)),
      aside_(std::move(other.aside_)),
      tmpPrefix_(std::move(other.tmpPrefix_)),
      tmpSuffix_(std::move(other.tmpSuffix_)),
      unnamed_(other.unnamed_),
      sync_(other.sync_),
      overwrite_(other.overwrite_),
      errorsNameTemp_(other.errorsNameTemp_),
      done_(other.done_) {
  other.done_ = true;
}

PendingFile::~PendingFile() {
  if (!done_) discard();
}

std::string PendingFile::errorPath() const { return errorsNameTemp_ && !tmp_.empty() ? tmpPath_ : destPath_; }

void PendingFile::discard() {
  done_ = true;
  fd_.reset();
  if (dir_.valid() && !tmp_.empty()) (void)::unlinkat(dir_.get(), tmp_.c_str(), 0);
}

Status PendingFile::nameTemp() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = tempName(tmpPrefix_, tmpSuffix_);
    const int err = linkInto(fd_.get(), dir_.get(), tmp);
    if (err == 0) {
      tmp_ = std::move(tmp);
      tmpPath_ = folderOf(destPath_) + tmp_;
      unnamed_ = false;
      return {};
    }
    if (err != EEXIST) return Fail(OSError("link", errorPath(), err));
  }
  return Fail(OSError("link", errorPath(), EEXIST));
}

Status PendingFile::Write(std::string_view data) { return WriteAll(fd_.get(), data, errorPath()); }

Error PendingFile::WriteError(int err) const { return OSError("write", errorPath(), err); }

Status PendingFile::finishWriting(struct stat* written, bool& placed) {
  auto failed = [&](Error e) {
    discard();
    return Fail(std::move(e));
  };
  if (done_ || !fd_.valid()) return Fail(OSError("close", errorPath(), EBADF));
  if (sync_) {
    if (int err = syncFd(fd_.get()); err != 0) return failed(OSError("sync", errorPath(), err));
  }
  if (written != nullptr && ::fstat(fd_.get(), written) != 0) return failed(OSError("stat", errorPath(), errno));
  if (unnamed_) {
    // Where nothing is at the destination yet, the file appears there whole and
    // never under another name; else it is named for the rename.
    if (linkInto(fd_.get(), dir_.get(), name_) == 0) {
      placed = true;
    } else if (auto s = nameTemp(); !s) {
      return failed(s.error());
    }
  }
  if (::close(fd_.release()) != 0) {
    const int err = errno;
    if (placed) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
    return failed(OSError("close", errorPath(), err));
  }
  return {};
}

Status PendingFile::Commit(struct stat* written) {
  auto failed = [&](Error e) {
    discard();
    return Fail(std::move(e));
  };
  bool placed = false;
  if (auto s = finishWriting(written, placed); !s) return s;
  std::optional<RenameFailure> bad;
  if (!placed) bad = overwrite_ ? renameOver(dir_.get(), tmp_, name_, aside_) : renameNew(dir_.get(), tmp_, name_);
  if (bad) {
    if (!errorsNameTemp_) return failed(OSError("rename", destPath_, bad->err));
    if (bad->movingAside) {
      return failed(OSError("rename", destPath_ + " " + folderOf(destPath_) + aside_, bad->err));
    }
    return failed(OSError("rename", tmpPath_ + " " + destPath_, bad->err));
  }
  done_ = true;
  if (sync_) (void)syncFd(dir_.get());
  return {};
}

void RemoveAbandonedTemps(int dirFd, std::string_view tmpPrefix) {
  std::vector<std::string> abandoned;
  (void)ForEachEntry(dirFd, "", [&](std::string_view name, unsigned char type) {
    if (type != DT_REG || !name.starts_with(tmpPrefix)) return true;
    std::string_view rest = name.substr(tmpPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) return true;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1000000000) return true;
      pid = pid * 10 + (c - '0');
    }
    // A process that runs (or that we may not signal) may still be writing it.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) abandoned.emplace_back(name);
    return true;
  });
  for (const std::string& name : abandoned) (void)::unlinkat(dirFd, name.c_str(), 0);
}

Status ReplaceAt(int dirFd, std::string_view name, std::string_view data, std::string_view pathForErrors,
                 const ReplaceOptions& options) {
  auto file = PendingFile::Create(dirFd, name, pathForErrors, options);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  return file->Commit();
}

Status ReplaceWhole(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  auto file = PendingFile::Create(path, options);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  return file->Commit();
}

}  // namespace kest::kestfs
