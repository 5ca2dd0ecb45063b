/*
 * Checks the path functions by tables of inputs and expected results where they work on text
 * alone, and against real directories, files and environment variables where they ask the system.
 * The working directory and the environment belong to the whole process. Tests that call chdir
 * therefore end by moving out of their temporary directory, and variables are set through
 * ScopedEnv objects confined to a block or test.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/test_util.h"

namespace kest {
namespace {

using kest::testing::ScopedEnv;

struct PathCase {
  const char* in;
  const char* want;
};

TEST(PathsTest, CleanPathMatchesGo) {
  // A ".." with nothing left to remove stays in a relative path and shields itself from later
  // ones. In "abc/def/../../../ghi/jkl/../../../mno" the first two empty the output and the third
  // stays; ghi and jkl then come and go, the last ".." is added after the kept one, and the result
  // is "../../mno". A rooted path drops such elements instead.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"../../abc", "../../abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {".abc/..x", ".abc/..x"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a\\b/../c", "c"},  // backslash is an ordinary byte here
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathsTest, CleanWindowsPath) {
  // The volume is split off first and only the rest is cleaned, so a separator right after the
  // drive decides what ".." does: "C:\\.." has a rooted rest and drops it, while "C:..\\a" has a
  // relative rest and keeps it.
  const PathCase cases[] = {
      {"C:/Work/Proj/", "C:\\Work\\Proj"},
      {"C:\\Work\\.\\Proj", "C:\\Work\\Proj"},
      {"C:\\Users\\ME\\", "C:\\Users\\ME"},  // case is the caller's business
      {"C:\\a\\\\b//\\c\\", "C:\\a\\b\\c"},
      {"C:\\Work\\Proj\\..\\..\\..\\x", "C:\\x"},
      {"C:\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"C:..\\a", "C:..\\a"},  // relative to the drive's current directory
      {"/home/u/p", "\\home\\u\\p"},
      {"\\", "\\"},
      {"", "."},
      {".", "."},
      {"a\\..", "."},
      {"a/../..", ".."},
      {"../../a/b/../c", "..\\..\\a\\c"},
      {"\\\\srv\\share\\x\\..", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/x", "\\\\srv\\share\\x"},
      {"\\\\srv\\share\\..\\..", "\\\\srv\\share\\"},  // cannot climb out of a share
      {"\\\\?\\C:\\x\\..", "\\\\?\\C:\\"},
      {"\\\\.\\UNC\\srv\\share\\x\\..\\y", "\\\\.\\UNC\\srv\\share\\y"},
      // Cleaning never makes a relative path look like a drive or device path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanWindowsPath(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath("a", "b", "c"), "a/b/c");
  EXPECT_EQ(JoinPath("a//b/"), "a/b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "a"), "a");
  // Empty elements are skipped before cleaning, so nothing at all gives "" and not the "." that
  // CleanPath makes of an empty path.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  // The pieces first become "a//../b"; cleaning then lets ".." remove a.
  EXPECT_EQ(JoinPath("a/", "../b"), "b");
  EXPECT_EQ(JoinPath(std::string("/x"), std::string_view("y/")), "/x/y");

  // BaseName strips trailing slashes but does not clean, so "a/b/.." gives ".." and not "a".
  const PathCase bases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b", "b"}, {"a/b/", "b"}, {"b", "b"}, {"/a", "a"}, {"a/b/..", ".."},
  };
  for (const auto& c : bases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;

  // The cut comes after the last slash, so a trailing slash means an empty last element: "x/"
  // gives "x", where BaseName would also give "x".
  const PathCase dirs[] = {
      {"", "."},       {".", "."},         {"/.", "/"},           {"/", "/"},       {"////", "/"},
      {"foo", "."},    {"x/", "x"},        {"abc/def", "abc"},    {"a/b/.x", "a/b"}, {"a/b/c/.", "a/b/c"},
      {"/a/b/", "/a/b"}, {"a//b", "a"},
  };
  for (const auto& c : dirs) EXPECT_EQ(DirName(c.in), c.want) << c.in;
}

TEST(PathsTest, AbsPath) {
  // With no buffer given, getcwd allocates one that the caller must free, hence the copy into wd
  // first.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string wd = cwd;
  std::free(cwd);
  EXPECT_EQ(AbsPath("x/../y").value(), JoinPath(wd, "y"));
  // JoinPath skips the empty element, which leaves the working directory itself.
  EXPECT_EQ(AbsPath("").value(), CleanPath(wd));
  EXPECT_EQ(AbsPath("/a/./b/").value(), "/a/b");
}

// Deeper than PATH_MAX, and gone.
TEST(PathsTest, WorkingDirOfAnyLength) {
  kest::testing::TempDir dir;
  auto start = WorkingDir();
  ASSERT_TRUE(start) << start.error().message();
  // The tree is entered, built and removed by short relative steps, since system calls reject a
  // single path longer than PATH_MAX.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string name(200, 'd');
  // getcwd reports a path without symbolic links, so the comparison below needs dir.path() to
  // contain none.
  std::string want = dir.path();
  constexpr int kDepth = 25;  // 5,000 bytes and more
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
    want += "/" + name;
  }
  auto deep = WorkingDir();
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(*deep, want);
  EXPECT_EQ(AbsPath("x").value(), want + "/x");
  // Stepping up first leaves the directory just left empty, so it can be removed from its parent.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(name.c_str()), 0);
  }

  // Linux lets an empty directory be removed while a process stands in it; getcwd then fails with
  // ENOENT, whose text the message must carry.
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
  auto gone = WorkingDir();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "getwd: no such file or directory");
  ASSERT_EQ(::chdir(start->c_str()), 0);
}

TEST(PathsTest, HomeAndConfigDirs) {
  {
    ScopedEnv home("HOME", "/tmp/kest-home");
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(HomeDir().value(), "/tmp/kest-home");
    EXPECT_EQ(ConfigDir().value(), "/tmp/kest-home/.config");
  }
  {
    ScopedEnv home("HOME", "/tmp/kest-home");
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(ConfigDir().value(), "/tmp/kest-home/.config");
  }
  {
    // HOME is not set here because an absolute XDG_CONFIG_HOME is returned before HomeDir is
    // called.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg");
    EXPECT_EQ(ConfigDir().value(), "/tmp/xdg");
  }
  {
    // An empty $HOME falls back to the user database.
    ScopedEnv home("HOME", "");
    // The value depends on the account running the test, so only its presence is checked; that
    // account needs an entry with a home directory.
    auto dir = HomeDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_FALSE(dir->empty());
  }
}

TEST(PathsTest, LookPathTakesAbsoluteEntriesOnly) {
  kest::testing::TempDir dir;
  const std::string tool = dir.file("bin/kest-tool");
  kest::testing::writeFile(tool, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  kest::testing::writeFile(dir.file("plain/kest-tool"), "not executable");
  kest::testing::writeFile(dir.file("rel/kest-tool"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("rel/kest-tool").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  // Each entry before the last must be passed over for its own reason: "rel" is relative though
  // its file is executable and reachable from here, the next is empty, and "plain" holds a file
  // without execute permission.
  ScopedEnv path("PATH", ("rel::" + dir.file("plain") + ":" + dir.file("bin")).c_str());
  EXPECT_EQ(LookPath("kest-tool"), tool);
  EXPECT_EQ(LookPath("missing-tool"), "");
  EXPECT_EQ(LookPath(""), "");
  EXPECT_EQ(LookPath(tool), tool);  // a name with a slash is taken as it is
  EXPECT_EQ(LookPath(dir.file("plain/kest-tool")), "");
  ScopedEnv none("PATH", std::nullopt);
  // Without PATH there is no built-in list of folders to fall back on.
  EXPECT_EQ(LookPath("kest-tool"), "");
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace kest
