#include "kestfs/kestfs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::kestfs {
namespace {

// mkdir -p with the semantics of a recursive create: an existing directory is fine,
// an existing non-directory is ENOTDIR for the requested path.
Status mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, ENOTDIR));
  }
  // Create the parent first.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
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
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", path, err));
  }
  return {};
}

}  // namespace

Status MkdirPrivate(const std::string& dir) {
  if (auto s = mkdirAll(dir); !s) return s;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & S_ISVTX) == 0 && (st.st_mode & 07777) != 0700) {
    (void)::chmod(dir.c_str(), 0700);
  }
  return {};
}

Status WritePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OSError("open", path, errno));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(OSError("write", path, err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, 0600);
  if (::close(fd) != 0) return Fail(OSError("close", path, errno));
  return {};
}

bool RetryExclusiveCreate(const Error& err) {
  auto code = err.code();
  if (code.category() != WindowsCategory()) return false;
  return code.value() == 5 || code.value() == 32 || code.value() == 33;
}

bool RetryExclusiveCreate(const Status& status) { return !status && RetryExclusiveCreate(status.error()); }

}  // namespace kest::kestfs
