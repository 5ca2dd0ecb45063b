/*
 * Checks the path names, the private modes and the refusal of links, using real folders in
 * temporary directories. Modes are read back from disk, and an outside folder that must stay empty
 * shows that no link was followed.
 */
#include "project/layout.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace kest::project {
namespace {

namespace fs = std::filesystem;
using kest::testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself, not its target. A failed call gives 0, which no expected mode
  // equals.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LayoutTest, Names) {
  struct Case {
    std::string_view projectDir, sub, path, rel;
  };
  const Case cases[] = {
      {"/p", "", "/p/.kest", ".kest"},
      {"/p/", "runs", "/p/.kest/runs", ".kest/runs"},
      {"", "contracts", ".kest/contracts", ".kest/contracts"},
      {"/p", "learnings/a", "/p/.kest/learnings/a", ".kest/learnings/a"},
  };
  // A trailing slash on the project is not doubled, and an empty project leaves a relative path.
  for (const Case& c : cases) {
    EXPECT_EQ(KestPath(c.projectDir, c.sub), c.path) << c.projectDir << " " << c.sub;
    EXPECT_EQ(KestRel(c.sub), c.rel) << c.sub;
  }
}

TEST(LayoutTest, MakeCreatesPrivateFoldersAndOpenFindsThem) {
  TempDir project;
  EXPECT_EQ(OpenKest(project.path()).error().message(),
            "open " + project.file(".kest") + ": no such file or directory");

  // One call makes both levels, and each must be private.
  ASSERT_TRUE(MakeKest(project.path(), kRunsDir));
  EXPECT_EQ(modeOf(project.file(".kest")), 0700u);
  EXPECT_EQ(modeOf(project.file(".kest/runs")), 0700u);
  EXPECT_TRUE(OpenKest(project.path(), kRunsDir));

  // A folder the user owns is tightened again on the way.
  ASSERT_EQ(::chmod(project.file(".kest").c_str(), 0755), 0);
  ASSERT_TRUE(MakeKest(project.path(), kContractsDir));
  EXPECT_EQ(modeOf(project.file(".kest")), 0700u);
}

TEST(LayoutTest, NoLinkIsFollowedOnTheWay) {
  TempDir project, outside;
  fs::create_directory_symlink(outside.path(), project.file(".kest"));
  // With an empty sub the link is the last component; with "runs" it lies on the way. Both must be
  // refused.
  for (std::string_view sub : {std::string_view(), kRunsDir}) {
    auto opened = OpenKest(project.path(), sub);
    ASSERT_FALSE(opened) << sub;
    EXPECT_EQ(opened.error().message(), "open " + project.file(".kest") + ": is a symbolic link");
    EXPECT_FALSE(MakeKest(project.path(), sub)) << sub;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link below a real `.kest` is refused just the same.
  fs::remove(project.file(".kest"));
  fs::create_directory(project.file(".kest"));
  fs::create_directory_symlink(outside.path(), project.file(".kest/runs"));
  EXPECT_FALSE(OpenKest(project.path(), kRunsDir));
  // Here the link is in the middle of the path, so following it would create x in the outside
  // folder.
  EXPECT_FALSE(MakeKest(project.path(), "runs/x"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace kest::project
