/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the operation and the
 * path. MkdirPrivate creates parents before children and then tightens the leaf, while
 * WritePrivate sends its data through WriteAll and sets the mode on the same descriptor.
 * ReplaceFile leaves the renaming to renameOver and turns its result into an error. Where another
 * system call comes before the error is built, errno is saved first, since that call may overwrite
 * it.
 */
#include "kestfs/kestfs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestfs/rename_over.h"

namespace kest::kestfs {
namespace {

// mkdir -p with the semantics of a recursive create: an existing directory is fine,
// an existing non-directory is ENOTDIR for the requested path.
Status mkdirAll(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory here.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // The search starts before any trailing slashes, so the leaf is not mistaken for an empty name.
  // For "a//b/", end is 4, the slash found is at 2, and the parent "a/" is trimmed to "a".
  std::string::size_type slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (auto s = mkdirAll(parent); !s) return s;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // mkdir also fails when another process created the directory after the stat above; that
    // counts as success. err keeps mkdir's errno, which lstat may overwrite.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, err));
  }
  return {};
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return OSError("rename", from + " " + to, err);
}

}  // namespace

Status MkdirPrivate(const std::string& dir) {
  if (auto s = mkdirAll(dir); !s) return s;
  struct stat st;
  // lstat keeps the chmod away from a leaf that is a link, although mkdirAll accepts a link to a
  // directory.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 07777) != 0700) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return {};
}

Status WritePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OSError("open", path, errno));
  if (auto s = WriteAll(fd, data, path); !s) {
    ::close(fd);
    return s;
  }
  (void)::fchmod(fd, 0600);
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return Fail(OSError("close", path, errno));
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& pathForErrors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", pathForErrors, errno));
    }
    // A short write drops only the bytes taken; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ReadAll(int fd, std::string* out, const std::string& pathForErrors, std::size_t limit) {
  // The limit counts only bytes appended by this call, not what out already held.
  const std::size_t start = out->size();
  char buf[64 * 1024];
  while (out->size() - start <= limit) {
    std::size_t want = sizeof buf;
    // One byte more than the remaining allowance is requested, so going over the limit is
    // noticeable: with limit 100 and nothing read yet, want is 101. The 1 is added only when the
    // remainder is smaller than the buffer, so the largest possible limit cannot overflow.
    if (limit - (out->size() - start) < want) want = limit - (out->size() - start) + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", pathForErrors, errno));
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

Status ReplaceFile(const std::string& tmp, const std::string& dest, std::string_view asideSuffix) {
  const std::string aside = dest + std::string(asideSuffix);
  auto failed = renameOver(AT_FDCWD, tmp, dest, aside);
  if (!failed) return {};
  (void)::unlink(tmp.c_str());
  // movingAside tells which of the two renames failed, so that the error names the right pair of
  // paths.
  if (failed->movingAside) return Fail(renameError(dest, aside, failed->err));
  return Fail(renameError(tmp, dest, failed->err));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", dir, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may change errno.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems (and some FUSE mounts) do not sync directories at all.
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EROFS) {
    return Fail(OSError("sync", dir, err));
  }
  return {};
}

bool RetryExclusiveCreate(const Error& err) {
  auto code = err.code();
  // The numbers are compared only within the Windows category, since the same values mean other
  // things as errno codes.
  if (code.category() != WindowsCategory()) return false;
  return code.value() == 5 || code.value() == 32 || code.value() == 33;
}

// A successful status has no error to look at, so it is tested first and yields false.
bool RetryExclusiveCreate(const Status& status) { return !status && RetryExclusiveCreate(status.error()); }

}  // namespace kest::kestfs
