#include "kestfs/kestfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kest::kestfs {
namespace {

class KestfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(KestfsTest, MkdirPrivateCreatesTreeAndTightensOwnLeaf) {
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
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(MkdirPrivate(shared));
  EXPECT_EQ(modeOf(shared), 01777u);
}

TEST_F(KestfsTest, MkdirPrivateUnderRegularFileFails) {
  ASSERT_TRUE(WritePrivate(dir_ + "/file", "x"));
  auto s = MkdirPrivate(dir_ + "/file/sub");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), std::errc::not_a_directory)) << s.error().message();
  EXPECT_EQ(s.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(KestfsTest, WritePrivateReplacesContentAndMode) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WritePrivate(p, "a much longer original text"));
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivate(p, "new"));
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WritePrivate(p, ""));
  EXPECT_EQ(read(p), "");
}

TEST_F(KestfsTest, WritePrivateRefusesFinalSymlink) {
  std::string target = dir_ + "/target";
  ASSERT_TRUE(WritePrivate(target, "untouched"));
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  auto s = WritePrivate(dir_ + "/link", "evil");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("open " + dir_ + "/link: ", 0), 0u) << s.error().message();
  EXPECT_EQ(read(target), "untouched");
}

TEST(RetryExclusiveCreate, OnlyPassingWindowsConditions) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error("open x: sharing violation", WindowsError(32)).Wrap("acquiring lock"), true},
      {Error("access denied", WindowsError(5)), true},
      {Error("lock violation", WindowsError(33)), true},
      {Error("not found", WindowsError(2)), false},
      {OSError("open", "x", EEXIST), false},
      {Error("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryExclusiveCreate(c.err), c.want) << c.err.message();
  EXPECT_FALSE(RetryExclusiveCreate(Status{}));
}

}  // namespace
}  // namespace kest::kestfs
