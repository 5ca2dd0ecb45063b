/*
 * Runs the beneath-folder functions against real temporary directories and checks the file system
 * afterwards. Each test opens a TempDir as the base, passes its descriptor with a relative path or
 * a name, then compares modes, contents and exact error texts. The cases about links that lead out
 * of the base use a second TempDir as the target, so anything that got through the link would show
 * up there.
 */
#include "kestfs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/test_util.h"

namespace kest::kestfs {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type but keeps the setuid, setgid and sticky bits, so an exact comparison also notices
// those.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// `.kest` exists beforehand with wider bits and `snapshots` is missing, so one call covers both
// tightening an existing folder and creating a new one.
TEST(BeneathTest, MakePrivateCreatesAndTightensEachFolder) {
  TempDir tmp;
  auto root = OpenDir(tmp.path());
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(::mkdir(tmp.file(".kest").c_str(), 0755), 0);
  auto dir = MakePrivateDirBeneath(root->get(), ".kest/snapshots", tmp.path());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(modeOf(tmp.file(".kest")), 0700u);
  EXPECT_EQ(modeOf(tmp.file(".kest/snapshots")), 0700u);
  // The descriptor is the innermost folder.
  ASSERT_EQ(::mkdirat(dir->get(), "x", 0700), 0);
  // Looking up x by its full path proves that the returned descriptor refers to `.kest/snapshots`
  // and not to a folder further up.
  struct stat st;
  EXPECT_EQ(::stat(tmp.file(".kest/snapshots/x").c_str(), &st), 0);
}

// The link is placed first at a middle component and then at the last one. Both must be refused,
// with the error naming the component that is the link and not the whole path asked for.
TEST(BeneathTest, SymlinkedStateFolderIsRefusedAndNothingIsWrittenThrough) {
  TempDir tmp, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.file(".kest").c_str()), 0);
  auto root = OpenDir(tmp.path());
  ASSERT_TRUE(root);
  auto dir = MakePrivateDirBeneath(root->get(), ".kest/snapshots", tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + tmp.file(".kest") + ": is a symbolic link");
  EXPECT_TRUE(Is(dir.error(), std::errc::too_many_symbolic_link_levels));
  struct stat st;
  // Had the link been followed, `snapshots` would now exist in the outside folder.
  EXPECT_NE(::stat((outside.path() + "/snapshots").c_str(), &st), 0);

  // The same one level down.
  ASSERT_EQ(::unlink(tmp.file(".kest").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.file(".kest").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.file(".kest/snapshots").c_str()), 0);
  dir = MakePrivateDirBeneath(root->get(), ".kest/snapshots", tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + tmp.file(".kest/snapshots") + ": is a symbolic link");
  EXPECT_EQ(modeOf(outside.path()), 0700u);  // TempDir's own mode, untouched
}

TEST(BeneathTest, OpenWithoutCreateAndOtherRefusals) {
  TempDir tmp;
  auto root = OpenDir(tmp.path());
  ASSERT_TRUE(root);
  // Both a and a/b are missing; the error names a, the first component that could not be opened.
  auto missing = OpenDirBeneath(root->get(), "a/b", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tmp.file("a") + ": no such file or directory");
  writeFile(tmp.file("f"), "x");
  auto file = OpenDirBeneath(root->get(), "f/g", tmp.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + tmp.file("f") + ": not a directory");
  // Only the refusal is checked here, not its wording.
  auto up = MakeDirBeneath(root->get(), "a/../b", tmp.path(), 0755);
  ASSERT_FALSE(up);
  // The "." and the empty components from "//" and the trailing slash are skipped, which leaves a
  // and then b to create.
  auto made = MakeDirBeneath(root->get(), "./a//b/", tmp.path(), 0755);
  ASSERT_TRUE(made) << made.error().message();
  // Only the owner bits are compared, because the umask may take group and other bits away from
  // 0755.
  EXPECT_EQ(modeOf(tmp.file("a/b")) & 0700, 0700u);
  EXPECT_TRUE(OpenDirBeneath(root->get(), "", tmp.path()));  // the base itself
}

TEST(BeneathTest, OpenRegularAtTakesRegularFilesOnly) {
  TempDir tmp;
  auto root = OpenDir(tmp.path());
  ASSERT_TRUE(root);
  writeFile(tmp.file("plain"), "data");
  struct stat st;
  auto fd = OpenRegularAt(root->get(), "plain", tmp.file("plain"), &st);
  ASSERT_TRUE(fd) << fd.error().message();
  // The four bytes of "data" show that st was filled from the opened file.
  EXPECT_EQ(st.st_size, 4);
  // Still non-blocking: a regular-typed file that waits for data fails the read.
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);

  // The link points at a regular file that was just opened successfully, so the refusal can only
  // come from the link itself.
  ASSERT_EQ(::symlink("plain", tmp.file("link").c_str()), 0);
  auto link = OpenRegularAt(root->get(), "link", tmp.file("link"), nullptr);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + tmp.file("link") + ": is a symbolic link");

  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  auto fifo = OpenRegularAt(root->get(), "fifo", tmp.file("fifo"), nullptr);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + tmp.file("fifo") + ": not a regular file");

  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = tmp.file("sock");
  // Strictly less leaves room for the terminating zero, which the zero-initialised addr already
  // holds after the copied path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  auto sk = OpenRegularAt(root->get(), "sock", sock, nullptr);
  ::close(s);
  ASSERT_FALSE(sk);
  EXPECT_EQ(sk.error().message(), "open " + sock + ": not a regular file");

  ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0700), 0);
  auto dir = OpenRegularAt(root->get(), "d", tmp.file("d"), nullptr);
  ASSERT_FALSE(dir);
  // A directory has its own wording, with "read" as the operation, unlike the "not a regular file"
  // given for the FIFO and the socket.
  EXPECT_EQ(dir.error().message(), "read " + tmp.file("d") + ": is a directory");
}

TEST(BeneathTest, WritePrivateAtNeverWritesThroughALink) {
  TempDir tmp, outside;
  auto root = OpenDir(tmp.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(WritePrivateAt(root->get(), "m.json", "{}", tmp.file("m.json")));
  EXPECT_EQ(kest::testing::readFile(tmp.file("m.json")), "{}");
  EXPECT_EQ(modeOf(tmp.file("m.json")), 0600u);
  writeFile(outside.file("target"), "keep");
  ASSERT_EQ(::symlink(outside.file("target").c_str(), tmp.file("link").c_str()), 0);
  // The link's target exists and is writable, so a write that followed the link would succeed and
  // replace "keep".
  auto s = WritePrivateAt(root->get(), "link", "x", tmp.file("link"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + tmp.file("link") + ": is a symbolic link");
  EXPECT_EQ(kest::testing::readFile(outside.file("target")), "keep");
}

}  // namespace
}  // namespace kest::kestfs
