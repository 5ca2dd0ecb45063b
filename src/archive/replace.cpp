#include "archive/replace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::archive {
namespace {

Error renameError(const std::string& from, const std::string& to, int err) {
  return OSError("rename", from + " " + to, err);
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Status replaceFile(const std::string& tmp, const std::string& dest) {
  if (::rename(tmp.c_str(), dest.c_str()) == 0) return {};

  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    Error err = OSError("stat", dest, errno);
    removeQuietly(tmp);
    return Fail(err);
  }
  const std::string backup = dest + ".bak";
  removeQuietly(backup);
  if (::rename(dest.c_str(), backup.c_str()) != 0) {
    Error err = renameError(dest, backup, errno);
    removeQuietly(tmp);
    return Fail(err);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    Error err = renameError(tmp, dest, errno);
    (void)::rename(backup.c_str(), dest.c_str());
    removeQuietly(tmp);
    return Fail(err);
  }
  removeQuietly(backup);
  return {};
}

Status syncParentDir(const std::string& path) {
  const std::string dir = parentDir(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", dir, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems (and some FUSE mounts) do not sync directories at all.
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EROFS) {
    return Fail(OSError("sync", dir, err));
  }
  return {};
}

}  // namespace kest::archive
