/*
 * Tests the private-file helpers on real files in a temporary directory that the fixture supplies,
 * and the lock retry rule on hand-built errors. The file tests set up a state with plain system
 * calls or with WritePrivate, call one helper, then check contents, modes and exact error texts.
 * Since WritePrivate also serves as setup for other tests, a fault in it can make those fail too.
 */
#include "kestfs/kestfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "base/test_util.h"

namespace kest::kestfs {
namespace {

using kest::testing::readFile;

// Gives each test its own temporary directory, with its path in dir_. gtest builds a new fixture
// object per test, so files left by one test are not seen by another.
class KestfsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test builds paths such as
  // "/f" from an empty dir_.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Reads the entry's own mode without following a link, and keeps the sticky bit, which the
  // shared-directory test compares.
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& p) { return readFile(p); }

  // Must stay declared before dir_, because members are initialised in declaration order and dir_
  // is taken from tmp_.
  kest::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(KestfsTest, MkdirPrivateCreatesTreeAndTightensOwnLeaf) {
  // None of the three levels exists yet, so the parents have to be created as well as the leaf.
  std::string leaf = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirPrivate(leaf));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(leaf), 0700u);

  // An existing wide directory keeps its contents and is tightened.
  ASSERT_EQ(::chmod(leaf.c_str(), 0755), 0);
  ASSERT_TRUE(WritePrivate(leaf + "/keep", "x"));
  ASSERT_TRUE(MkdirPrivate(leaf));
  EXPECT_EQ(modeOf(leaf), 0700u);
  EXPECT_EQ(read(leaf + "/keep"), "x");
}

TEST_F(KestfsTest, MkdirPrivateLeavesStickyDirectoriesAlone) {
  std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask; chmod is not, so this sets exactly 01777.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(MkdirPrivate(shared));
  // The test's user owns the directory, so it is the sticky bit alone that keeps it from being set
  // to 0700.
  EXPECT_EQ(modeOf(shared), 01777u);
}

TEST_F(KestfsTest, MkdirPrivateUnderRegularFileFails) {
  ASSERT_TRUE(WritePrivate(dir_ + "/file", "x"));
  auto s = MkdirPrivate(dir_ + "/file/sub");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), std::errc::not_a_directory)) << s.error().message();
  // The path in the error is the parent that turned out to be a file, not the requested
  // "/file/sub", because the parents are handled first.
  EXPECT_EQ(s.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(KestfsTest, WritePrivateReplacesContentAndMode) {
  std::string p = dir_ + "/f";
  // The first text is longer than the second, so a write without truncation would leave its tail
  // behind "new".
  ASSERT_TRUE(WritePrivate(p, "a much longer original text"));
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivate(p, "new"));
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  // Empty data makes WriteAll write nothing; the file ends up empty through the truncation at
  // open.
  ASSERT_TRUE(WritePrivate(p, ""));
  EXPECT_EQ(read(p), "");
}

TEST_F(KestfsTest, WritePrivateRefusesFinalSymlink) {
  std::string target = dir_ + "/target";
  ASSERT_TRUE(WritePrivate(target, "untouched"));
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  auto s = WritePrivate(dir_ + "/link", "evil");
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this checks the operation and path and
  // leaves the reason open.
  EXPECT_EQ(s.error().message().rfind("open " + dir_ + "/link: ", 0), 0u) << s.error().message();
  EXPECT_EQ(read(target), "untouched");
}

TEST_F(KestfsTest, WriteAllAndReadAllMoveWholeBuffers) {
  const std::string p = dir_ + "/data";
  // 204807 bytes: with a 65536-byte buffer that takes at least three full reads and one of 8199
  // bytes.
  const std::string big(200 * 1024 + 7, 'k');  // more than one read's buffer
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, big, p));
  ::close(fd);

  fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Existing text in the output string shows that ReadAll appends and does not overwrite.
  std::string all = "prefix:";
  ASSERT_TRUE(ReadAll(fd, &all, p));
  ::close(fd);
  EXPECT_EQ(all, "prefix:" + big);

  // A limit stops the read one byte past it, so the caller can tell "too large".
  fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string capped;
  ASSERT_TRUE(ReadAll(fd, &capped, p, 100));
  ::close(fd);
  EXPECT_EQ(capped.size(), 101u);

  // Errors name the operation and the path given.
  fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is open for reading only, so write fails with EBADF whatever the file's
  // permissions are.
  auto w = WriteAll(fd, "x", p);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write " + p + ": bad file descriptor");
  ::close(fd);
  // A directory can be opened read-only, but reading it fails with EISDIR, so the error comes from
  // ReadAll and not from the open.
  fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string none;
  auto r = ReadAll(fd, &none, dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir_ + ": is a directory");
  ::close(fd);
}

TEST_F(KestfsTest, ReplaceFileMovesAsideAndBack) {
  const std::string dest = dir_ + "/dest";
  // A folder cannot be renamed over; it is moved aside and removed once empty.
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  // Occupies the aside name beforehand, so the replacement has to clear it before the folder can
  // be moved there.
  ASSERT_TRUE(WritePrivate(dest + ".aside", "leftover"));
  ASSERT_TRUE(WritePrivate(dir_ + "/new", "new"));
  ASSERT_TRUE(ReplaceFile(dir_ + "/new", dest, ".aside"));
  EXPECT_EQ(read(dest), "new");
  // Neither the aside name nor the temporary name may remain after a successful replacement.
  EXPECT_NE(::access((dest + ".aside").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir_ + "/new").c_str(), F_OK), 0);

  // A failed move puts the old file back.
  auto s = ReplaceFile(dir_ + "/gone", dest, ".aside");
  ASSERT_FALSE(s);
  // The error names the move of the new file onto dest, not a step that involves the aside name.
  EXPECT_EQ(s.error().message(), "rename " + dir_ + "/gone " + dest + ": no such file or directory");
  EXPECT_EQ(read(dest), "new");
  EXPECT_NE(::access((dest + ".aside").c_str(), F_OK), 0);

  EXPECT_TRUE(SyncDir(dir_));
  EXPECT_FALSE(SyncDir(dir_ + "/missing"));
}

// Covers the three codes that mean "try again", another Windows code, an errno error and an error
// without a code.
TEST(RetryExclusiveCreate, OnlyPassingWindowsConditions) {
  struct Case {
    Error err;
    bool want;
  };
  // The first case is wrapped in further context, so the code must still be found beneath it. The
  // EEXIST case shows that an ordinary "already exists" does not count as a passing condition.
  const Case cases[] = {
      {Error("open x: sharing violation", WindowsError(32)).Wrap("acquiring lock"), true},
      {Error("access denied", WindowsError(5)), true},
      {Error("lock violation", WindowsError(33)), true},
      {Error("not found", WindowsError(2)), false},
      {OSError("open", "x", EEXIST), false},
      {Error("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryExclusiveCreate(c.err), c.want) << c.err.message();
  // A default Status is a success and gives nothing to retry.
  EXPECT_FALSE(RetryExclusiveCreate(Status{}));
}

// A FIFO, a directory or a device at a path we read must neither block nor pass
// for a file.
TEST_F(KestfsTest, OpenRegularRefusesEverythingButAFile) {
  const std::string file = dir_ + "/f";
  ASSERT_TRUE(WritePrivate(file, "abc"));
  auto fd = OpenRegular(file);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  // Close-on-exec is a descriptor flag read with F_GETFD, whereas O_NONBLOCK is a status flag read
  // with F_GETFL, hence the two calls.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  std::string data;
  ASSERT_TRUE(ReadAll(fd->get(), &data, file));
  EXPECT_EQ(data, "abc");

  // Some regular-typed files wait for data (/proc/kmsg, tracing pipes): on the
  // non-blocking descriptor such a read fails at once. A pipe whose writer says
  // nothing stands for one here.
  int quiet[2];
  // Both ends stay open until after the read. With the write end closed, the read would return end
  // of file and ReadAll would succeed.
  ASSERT_EQ(::pipe2(quiet, O_CLOEXEC | O_NONBLOCK), 0);
  std::string none;
  // The path is used only in the error text; the bytes would come from the pipe.
  auto waited = ReadAll(quiet[0], &none, "/proc/kmsg");
  ::close(quiet[0]);
  ::close(quiet[1]);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "read /proc/kmsg: resource temporarily unavailable");

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {dir_, "read " + dir_ + ": is a directory"},
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory"},
  };
  // The FIFO has no writer, so a blocking open would hang in the first round of this loop.
  for (const Case& c : cases) {
    auto r = OpenRegular(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // A socket cannot even be opened; it is named for what it is not.
  const std::string sock = dir_ + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit with its terminating zero, which comes from the zero-initialised addr.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  auto sk = OpenRegular(sock);
  ::close(s);
  ASSERT_FALSE(sk);
  EXPECT_EQ(sk.error().message(), "open " + sock + ": not a regular file");

  // A link is followed to its file.
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  // Unlike OpenRegularAt, which refuses a final link, OpenRegular accepts one when its target is a
  // regular file.
  auto linked = OpenRegular(dir_ + "/link");
  ASSERT_TRUE(linked) << linked.error().message();
}

TEST_F(KestfsTest, ReadRegularReadsUpToOneBytePastTheLimit) {
  const std::string file = dir_ + "/f";
  ASSERT_TRUE(WritePrivate(file, "abcdef"));
  auto whole = ReadRegular(file);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "abcdef");
  // A limit equal to the file's size is not exceeded: up to 7 bytes are requested, 6 arrive, and
  // the next read finds the end.
  EXPECT_EQ(ReadRegular(file, 6).value(), "abcdef");
  // With limit 4 the read asks for 5 bytes, and the fifth, "e", is the sign that the file is
  // larger.
  EXPECT_EQ(ReadRegular(file, 4).value(), "abcde");  // longer than the limit: too large
  ASSERT_TRUE(WritePrivate(dir_ + "/empty", ""));
  // Even with limit 0 one byte is requested, so an empty file gives an empty result and any other
  // file a result of one byte.
  EXPECT_EQ(ReadRegular(dir_ + "/empty", 0).value(), "");

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The errors of the open come through unchanged, so the texts match those of OpenRegular for the
  // same kinds of file.
  auto r = ReadRegular(fifo, 10);  // must not block
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + fifo + ": not a regular file");
  r = ReadRegular(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace kest::kestfs
