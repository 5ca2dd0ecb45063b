/*
 * Checks replaceFile and writeConfig on real files in a temporary home, including the failure
 * paths. The replaceFile tests cover a source that does not exist and a target that a plain rename
 * cannot replace. The writeConfig tests cover the backup, the modes of files and folders, and a
 * target that cannot be read. The tests also look for helper files left beside the target.
 */
#include "connect/files.h"

#include <gtest/gtest.h>

#include "connect/test_home.h"

namespace kest::connect {
namespace {

using testing::TempHome;

TEST(ReplaceFile, FailedMoveLeavesOldFileInPlace) {
  TempHome home;
  const std::string dst = home.at("config.json");
  TempHome::write(dst, "old");
  auto s = replaceFile(home.at("missing.tmp"), dst);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "rename " + home.at("missing.tmp") + " " + dst + ": no such file or directory");
  EXPECT_EQ(TempHome::read(dst), "old");
  EXPECT_FALSE(TempHome::exists(dst + ".kest-replace"));
}

TEST(ReplaceFile, MovesAsideWhenPlainRenameFails) {
  TempHome home;
  const std::string dst = home.at("settings.json");
  // A rename cannot put a file over a folder; the folder is moved aside instead.
  std::filesystem::create_directories(dst);
  // The aside name is already taken here. The replacement must succeed despite the leftover and
  // free that name again.
  TempHome::write(dst + ".kest-replace", "leftover");
  TempHome::write(home.at("new.tmp"), "new");
  auto s = replaceFile(home.at("new.tmp"), dst);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(TempHome::read(dst), "new");
  EXPECT_FALSE(TempHome::exists(dst + ".kest-replace"));
  EXPECT_FALSE(TempHome::exists(home.at("new.tmp")));
}

TEST(WriteConfig, BackupIsWrittenOnceAndHoldsTheOriginal) {
  TempHome home;
  const std::string path = home.at("a/b/client.json");
  auto backup = writeConfig(path, "first");
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_EQ(*backup, "");  // nothing existed to back up
  EXPECT_EQ(TempHome::mode(home.at("a/b")), 0700u);

  // The explicit length of 12 keeps the NUL byte, which would otherwise end the string after
  // "user": 4 + 1 + 5 + 2 bytes.
  TempHome::write(path, std::string("user\0bytes\r\n", 12));
  ::chmod(path.c_str(), 0644);
  // Two writes are needed: the second finds "second" in the file and must not copy it over the
  // backup of the user's bytes.
  for (const char* content : {"second", "third"}) {
    backup = writeConfig(path, content);
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(*backup, path + ".kest-backup");
    EXPECT_EQ(TempHome::read(path), content);
  }
  EXPECT_EQ(TempHome::read(path + ".kest-backup"), std::string("user\0bytes\r\n", 12));
  EXPECT_EQ(TempHome::mode(path), 0600u);
  EXPECT_EQ(TempHome::mode(path + ".kest-backup"), 0600u);
  EXPECT_FALSE(TempHome::exists(path + ".kest-tmp"));
}

TEST(WriteConfig, ExistingFolderModesAreLeftAlone) {
  TempHome home;
  std::filesystem::create_directories(home.at(".cursor"));
  ::chmod(home.at(".cursor").c_str(), 0755);
  ASSERT_TRUE(writeConfig(home.at(".cursor/mcp.json"), "{}"));
  EXPECT_EQ(TempHome::mode(home.at(".cursor")), 0755u);
}

TEST(WriteConfig, ReadFailureWritesNothing) {
  TempHome home;
  const std::string path = home.at("dir.json");
  // A folder at the target path makes the read fail, which must stop the call before it creates a
  // temporary or backup file.
  std::filesystem::create_directories(path);
  auto backup = writeConfig(path, "x");
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().message(), "read " + path + ": is a directory");
  EXPECT_FALSE(TempHome::exists(path + ".kest-tmp"));
  EXPECT_FALSE(TempHome::exists(path + ".kest-backup"));
}

}  // namespace
}  // namespace kest::connect
