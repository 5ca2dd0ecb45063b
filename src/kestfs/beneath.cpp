#include "kestfs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/paths.h"
#include "base/text.h"
#include "kestfs/kestfs.h"

namespace kest::kestfs {
namespace {

Error symlinkRefused(std::string_view path) {
  return Error("open " + std::string(path) + ": is a symbolic link",
               std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

Error notRegular(std::string_view path) {
  return Error("open " + std::string(path) + ": not a regular file",
               std::make_error_code(std::errc::invalid_argument));
}

// Why opening name in dirFd as a folder failed with err: a link is named as one.
Error notAFolder(int dirFd, const std::string& name, const std::string& path, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return symlinkRefused(path);
  }
  return OSError("open", path, err);
}

void tightenPrivate(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 &&
      (st.st_mode & 07777) != 0700) {
    (void)::fchmod(fd, 0700);
  }
}

struct Create {
  mode_t mode;
  bool tighten;
};

// The folder rel beneath baseFd in one call where the kernel can (openat2), through
// no link and never above baseFd; nothing when it cannot or the folder is not
// there as asked, and the walk below then says why.
std::optional<UniqueFd> openAtOnce(int baseFd, std::string_view rel) {
#ifdef SYS_openat2
  for (const std::string& part : Split(rel, "/")) {
    if (part == "..") return std::nullopt;
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  const long fd = ::syscall(SYS_openat2, baseFd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)baseFd;
  (void)rel;
#endif
  return std::nullopt;
}

Result<UniqueFd> walkDirs(int baseFd, std::string_view rel, std::string_view basePath,
                          std::optional<Create> create) {
  if (!create || !create->tighten) {
    if (auto fd = openAtOnce(baseFd, rel)) return std::move(*fd);
  }
  UniqueFd cur(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Fail(OSError("open", basePath, errno));
  std::string path(basePath);
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    path = JoinPath(path, name);
    if (name == "..") return Fail(Error("open " + path + ": \"..\" is not allowed here",
                                        std::make_error_code(std::errc::invalid_argument)));
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), create->mode) != 0 && errno != EEXIST) {
        return Fail(OSError("mkdir", path, errno));
      }
      fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Fail(notAFolder(cur.get(), name, path, errno));
    if (create && create->tighten) tightenPrivate(fd);
    cur.reset(fd);
  }
  return cur;
}

}  // namespace

Result<UniqueFd> OpenDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OSError("open", path, errno));
  return fd;
}

Result<UniqueFd> OpenDirBeneath(int baseFd, std::string_view rel, std::string_view basePath) {
  return walkDirs(baseFd, rel, basePath, std::nullopt);
}

Result<UniqueFd> MakeDirBeneath(int baseFd, std::string_view rel, std::string_view basePath, mode_t mode) {
  return walkDirs(baseFd, rel, basePath, Create{mode, false});
}

Result<UniqueFd> MakePrivateDirBeneath(int baseFd, std::string_view rel, std::string_view basePath) {
  return walkDirs(baseFd, rel, basePath, Create{0700, true});
}

namespace {

// The one way kest opens a file it means to read whole: without blocking (a FIFO
// without a writer would), refusing anything but a regular file on the descriptor
// itself (so swapping the entry cannot race the check). The descriptor stays
// non-blocking: some regular-typed files (/proc/kmsg, sysfs and tracing files)
// wait for data on a read, and a read that would wait must fail rather than hang
// where no cancel or signal reaches it. followLinks says whether a final symbolic
// link is followed or refused.
Result<UniqueFd> openRegular(int dirFd, const std::string& name, std::string_view pathForErrors, struct stat* st,
                             bool followLinks) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dirFd, name.c_str(), flags));
  if (!fd.valid()) {
    const int err = errno;
    struct stat lst;
    if (!followLinks && err == ELOOP && ::fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(lst.st_mode)) {
      return Fail(symlinkRefused(pathForErrors));
    }
    if (err == ENXIO) return Fail(notRegular(pathForErrors));  // a socket
    return Fail(OSError("open", pathForErrors, err));
  }
  struct stat own;
  if (st == nullptr) st = &own;
  if (::fstat(fd.get(), st) != 0) return Fail(OSError("stat", pathForErrors, errno));
  if (S_ISDIR(st->st_mode)) return Fail(OSError("read", pathForErrors, EISDIR));
  if (!S_ISREG(st->st_mode)) return Fail(notRegular(pathForErrors));
  return fd;
}

}  // namespace

Result<UniqueFd> OpenRegularAt(int dirFd, std::string_view name, std::string_view pathForErrors,
                               struct stat* st) {
  return openRegular(dirFd, std::string(name), pathForErrors, st, false);
}

// Declared in kestfs.h: the same open, from the current folder and through links.
Result<UniqueFd> OpenRegular(const std::string& path) {
  return openRegular(AT_FDCWD, path, path, nullptr, true);
}

Result<std::string> ReadRegular(const std::string& path, std::size_t limit) {
  struct stat st;
  auto fd = openRegular(AT_FDCWD, path, path, &st, true);
  if (!fd) return Fail(fd.error());
  std::string data;
  if (st.st_size > 0) data.reserve(std::min(static_cast<std::size_t>(st.st_size), limit) + 1);
  if (auto s = ReadAll(fd->get(), &data, path, limit); !s) return Fail(s.error());
  return data;
}

Status WritePrivateAt(int dirFd, std::string_view name, std::string_view data, std::string_view pathForErrors) {
  const std::string n(name), path(pathForErrors);
  UniqueFd fd(::openat(dirFd, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && ::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(symlinkRefused(path));
    }
    return Fail(OSError("open", path, err));
  }
  if (auto s = WriteAll(fd.get(), data, path); !s) return s;
  (void)::fchmod(fd.get(), 0600);
  if (::close(fd.release()) != 0) return Fail(OSError("close", path, errno));
  return {};
}

}  // namespace kest::kestfs
