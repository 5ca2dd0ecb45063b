#include "kestfs/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/paths.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/rename_over.h"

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

// The folder part of path as a prefix for the temporary's path ("" for a bare name).
std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash + 1));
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
  static std::atomic<unsigned> counter{0};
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
  if (!options.fixedTmpName.empty()) {
    // A leftover at the fixed name could be a hard link to something else: start afresh.
    tmp = std::string(options.fixedTmpName);
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    fd.reset(::openat(dir.get(), tmp.c_str(), flags, options.umask ? mode : 0600));
  } else {
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
      tmp = std::string(options.tmpPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
            std::string(options.tmpSuffix);
      fd.reset(::openat(dir.get(), tmp.c_str(), flags, options.umask ? mode : 0600));
      if (!fd.valid() && errno != EEXIST) break;
    }
  }
  if (!fd.valid()) {
    const int err = errno;
    return Fail(OSError("open", options.errorsNameTemp ? folder + tmp : destPath, err));
  }
  PendingFile file(std::move(dir), std::move(fd), dest, tmp, folder + tmp, destPath, options);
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
      sync_(options.sync),
      errorsNameTemp_(options.errorsNameTemp) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      tmp_(std::move(other.tmp_)),
      tmpPath_(std::move(other.tmpPath_)),
      destPath_(std::move(other.destPath_)),
      aside_(std::move(other.aside_)),
      sync_(other.sync_),
      errorsNameTemp_(other.errorsNameTemp_),
      done_(other.done_) {
  other.done_ = true;
}

PendingFile::~PendingFile() {
  if (!done_) discard();
}

std::string PendingFile::errorPath() const { return errorsNameTemp_ ? tmpPath_ : destPath_; }

void PendingFile::discard() {
  done_ = true;
  fd_.reset();
  if (dir_.valid()) (void)::unlinkat(dir_.get(), tmp_.c_str(), 0);
}

Status PendingFile::Write(std::string_view data) { return WriteAll(fd_.get(), data, errorPath()); }

Error PendingFile::WriteError(int err) const { return OSError("write", errorPath(), err); }

Status PendingFile::finishWriting(struct stat* written) {
  auto failed = [&](Error e) {
    discard();
    return Fail(std::move(e));
  };
  if (done_ || !fd_.valid()) return Fail(OSError("close", errorPath(), EBADF));
  if (sync_) {
    if (int err = syncFd(fd_.get()); err != 0) return failed(OSError("sync", errorPath(), err));
  }
  if (written != nullptr && ::fstat(fd_.get(), written) != 0) return failed(OSError("stat", errorPath(), errno));
  if (::close(fd_.release()) != 0) return failed(OSError("close", errorPath(), errno));
  return {};
}

Status PendingFile::Commit(struct stat* written) {
  auto failed = [&](Error e) {
    discard();
    return Fail(std::move(e));
  };
  if (auto s = finishWriting(written); !s) return s;
  if (auto bad = renameOver(dir_.get(), tmp_, name_, aside_)) {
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

Result<std::string> PendingFile::Release() {
  if (auto s = finishWriting(nullptr); !s) return Fail(s.error());
  done_ = true;
  return tmp_;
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
