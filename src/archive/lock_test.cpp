#include "archive/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "archive/store.h"
#include "archive/test_util.h"

namespace kest::archive {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Sets a file's modification time to the given age.
void age(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Lock, HoldsIdentityAndReleases) {
  TempDir dir;
  const std::string path = dir.file("sub/archive.json.lock");
  auto lock = acquireLock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  const std::string id = readFile(path);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, lock->identity());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HeldLock moved = std::move(*lock);
  EXPECT_FALSE(lock->held());
  moved.Release();
  EXPECT_FALSE(exists(path));
  moved.Release();  // a second release does nothing

  auto again = acquireLock(path);
  ASSERT_TRUE(again);
  EXPECT_NE(again->identity(), id);
}

TEST(Lock, ReleaseLeavesASuccessorsLock) {
  TempDir dir;
  const std::string path = dir.file("a.lock");
  auto lock = acquireLock(path);
  ASSERT_TRUE(lock);
  // Another writer broke this lock as stale and took it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeFile(path, "ffffffffffffffffffffffffffffffff");
  lock->Release();
  EXPECT_EQ(readFile(path), "ffffffffffffffffffffffffffffffff");
  // Nor does a lock whose file starts with the identity but holds more.
  auto other = acquireLock(dir.file("b.lock"));
  ASSERT_TRUE(other);
  writeFile(dir.file("b.lock"), other->identity() + "\n");
  other->Release();
  EXPECT_TRUE(exists(dir.file("b.lock")));
}

TEST(Lock, StaleLockIsTakenAtOnce) {
  TempDir dir;
  const std::string path = dir.file("a.lock");
  writeFile(path, "0123456789abcdef0123456789abcdef");
  age(path, std::chrono::minutes(11));
  const auto start = std::chrono::steady_clock::now();
  auto lock = acquireLock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(readFile(path), lock->identity());
}

TEST(Lock, BusyLockFailsAfterAboutThreeSeconds) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  writeFile(archive + ".lock", "0123456789abcdef0123456789abcdef");
  age(archive + ".lock", std::chrono::minutes(5));
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  auto s = Update(archive, [&](Store&) -> Status {
    called = true;
    return {};
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "memory store is busy; another import may be running");
  EXPECT_FALSE(called);
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  EXPECT_EQ(readFile(archive + ".lock"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(exists(archive));
}

TEST(Lock, OtherCreateErrorsFailAtOnce) {
  TempDir dir;
  writeFile(dir.file("file"), "x");
  auto lock = acquireLock(dir.file("file/sub/a.lock"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message().rfind("creating memory directory: ", 0), 0u)
      << lock.error().message();

  // Any error other than an existing lock fails at once, without waiting.
  const auto start = std::chrono::steady_clock::now();
  lock = acquireLock(dir.file(std::string(300, 'x')));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "locking memory store: open " + dir.file(std::string(300, 'x')) +
                ": file name too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Many writers that all see the same stale lock at the same moment: exactly one
// may hold it at any time. Breaking by path without a guard let a slow waiter
// remove the fresh lock of the writer that had already replaced the stale one.
TEST(Lock, StaleBreakHasOneWinner) {
  TempDir dir;
  const std::string path = dir.file("a.lock");
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);  // holders now
  new (&shared[1]) std::atomic<int>(0);  // overlaps seen

  for (int round = 0; round < 5; ++round) {
    writeFile(path, "0123456789abcdef0123456789abcdef");
    age(path, std::chrono::minutes(11));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together when the pipe closes
        lockHookStaleSeen = [] { ::usleep(3000); };
        auto lock = acquireLock(path);
        if (!lock) ::_exit(2);
        if (shared[0].fetch_add(1) != 0) shared[1].fetch_add(1);
        ::usleep(10000);
        shared[0].fetch_sub(1);
        lock->Release();
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  EXPECT_EQ(shared[1].load(), 0);
  EXPECT_FALSE(exists(path));
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace kest::archive
