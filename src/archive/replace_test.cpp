#include "archive/replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/test_util.h"

namespace kest::archive {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(ReplaceFile, MovesTheNewVersionIn) {
  TempDir dir;
  const std::string dest = dir.file("a.json");
  writeFile(dest + ".tmp", "one");
  ASSERT_TRUE(replaceFile(dest + ".tmp", dest));
  writeFile(dest + ".tmp", "two");
  ASSERT_TRUE(replaceFile(dest + ".tmp", dest));
  EXPECT_EQ(readFile(dest), "two");
  EXPECT_FALSE(exists(dest + ".tmp"));
  EXPECT_FALSE(exists(dest + ".bak"));
  EXPECT_TRUE(syncParentDir(dest));
}

TEST(ReplaceFile, FailureKeepsTheOldVersion) {
  TempDir dir;
  const std::string dest = dir.file("a.json");
  writeFile(dest, "old");
  // The temporary file vanished: the fallback moves the old file aside, fails to
  // move the new one in, and puts the old one back.
  auto s = replaceFile(dest + ".tmp", dest);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "rename " + dest + ".tmp " + dest + ": no such file or directory");
  EXPECT_EQ(readFile(dest), "old");
  EXPECT_FALSE(exists(dest + ".bak"));

  // Neither exists: the look-up error of the destination.
  s = replaceFile(dir.file("x.tmp"), dir.file("none/y"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stat " + dir.file("none/y") + ": no such file or directory");
}

TEST(ReplaceFile, ParentDir) {
  EXPECT_EQ(parentDir("a.json"), ".");
  EXPECT_EQ(parentDir("/a.json"), "/");
  EXPECT_EQ(parentDir("/x//y/a.json"), "/x//y");
  EXPECT_EQ(parentDir("x//a.json"), "x");
}

}  // namespace
}  // namespace kest::archive
