#include "archive/lock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/hash.h"
#include "base/paths.h"
#include "kestfs/kestfs.h"

namespace kest::archive {
namespace {

constexpr std::size_t kIdentityBytes = 16;

// Holds flock on a directory for the length of a scope. Breaking a stale lock and
// releasing a lock are each a "check, then remove" on the lock file; doing both
// under this kernel lock means two writers can never remove a lock they did not
// examine. The kernel drops it if the process dies. When the directory cannot be
// opened the guard is simply not held and the step runs unguarded.
class DirGuard {
 public:
  explicit DirGuard(const std::string& lockPath) {
    fd_ = ::open(DirName(lockPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DirGuard() {
    if (fd_ >= 0) {
      (void)::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;

 private:
  int fd_ = -1;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool isStale(const struct stat& st) {
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime > kLockStaleAfter;
}

// Removes the lock file when it is still the very file that was seen stale. False
// only when that file is still there because it could not be removed (then the
// caller waits as for a busy lock instead of spinning).
bool breakStale(const std::string& path, const struct stat& seen) {
  DirGuard guard(path);
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) return true;
  if (!sameFile(seen, now) || !isStale(now)) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The lock file's content, or nullopt when it cannot be read. Reads a little more
// than an identity so that a longer file never compares equal.
std::optional<std::string> readLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  Status read = kestfs::ReadAll(fd, &content, path, 4096);
  ::close(fd);
  if (!read) return std::nullopt;
  return content;
}

std::atomic<int> heldLocks{0};

}  // namespace

HeldLock::HeldLock(std::string path, std::string identity)
    : path_(std::move(path)), identity_(std::move(identity)) {
  if (!path_.empty()) heldLocks.fetch_add(1);
}

int HeldLockCount() { return heldLocks.load(); }

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    identity_ = std::move(other.identity_);
    other.path_.clear();
    other.identity_.clear();
  }
  return *this;
}

void HeldLock::Release() {
  if (path_.empty()) return;
  {
    DirGuard guard(path_);
    auto content = readLockFile(path_);
    if (content && *content == identity_) (void)::unlink(path_.c_str());
  }
  heldLocks.fetch_sub(1);
  path_.clear();
  identity_.clear();
}

Result<HeldLock> acquireLock(const std::string& path, const LockMessages& messages) {
  if (auto s = kestfs::MkdirPrivate(DirName(path)); !s) {
    return Fail(s.error().Wrap(messages.mkdir));
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // The random source aborts the process rather than fail, so "creating lock
  // identity" never arises here.
  std::string identity = RandomHex(kIdentityBytes);

  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (auto s = kestfs::WriteAll(fd, identity, path); !s) {
        ::close(fd);
        (void)::unlink(path.c_str());
        return Fail(s.error().Wrap(messages.write));
      }
      if (::close(fd) != 0) {
        Error err = OSError("close", path, errno);
        (void)::unlink(path.c_str());
        return Fail(err.Wrap(messages.close));
      }
      return HeldLock(path, std::move(identity));
    }
    const int createErrno = errno;
    Error createErr = OSError("open", path, createErrno);
    const bool exists = createErrno == EEXIST;
    if (!exists && !kestfs::RetryExclusiveCreate(createErr)) {
      return Fail(createErr.Wrap(messages.lock));
    }

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && isStale(st)) {
      if (lockHookStaleSeen) lockHookStaleSeen();
      if (breakStale(path, st)) continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (exists) return Fail(std::string(messages.busy));
      return Fail(createErr.Wrap(messages.contention));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace kest::archive
