/*
 * Checks the two name tests on plain strings, then the listing against small folder trees built on
 * disk. The expected listings are whole strings, so order, indentation, left-out names and "..."
 * markers are checked together. Most files are written empty because the walk looks at names and
 * entry types, not at contents.
 */
#include "agent/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/test_util.h"

namespace kest::agent {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;

TEST(TreeNamesTest, SkipDirAndBinaryNames) {
  for (const char* name : {".git", "dist", ".kest", "build", "vendor", ".wrangler", "__pycache__", "node_modules"}) {
    EXPECT_TRUE(skipDir(name)) << name;
  }
  // Names match whole and with case: "Build" differs from "build", and ".github" only begins like
  // ".git".
  for (const char* name : {"src", "Build", ".github", "builds", ""}) EXPECT_FALSE(skipDir(name)) << name;

  struct Case {
    const char* name;
    bool binary;
  };
  // The directory part is cut off before the last dot is sought, so "dir.png/file" has no
  // extension, while ".gz" is all extension.
  const Case cases[] = {
      {"logo.png", true},        {"LOGO.PNG", true},     {"a/b/font.woff2", true}, {"data.sqlite", true},
      {"archive.tar.gz", true},  {"app.exe", true},      {"main.go", false},       {"Makefile", false},
      {"png", false},            {"dir.png/file", false}, {"notes.pdf.txt", false}, {".gz", true},
      {"x.jpeg", true},          {"x.jpg2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBinaryName(c.name), c.binary) << c.name;
}

TEST(ProjectTreeTest, OrderAndWhatIsLeftOut) {
  TempDir d;
  writeFile(d.file("b.go"), "");
  writeFile(d.file("a.txt"), "");
  writeFile(d.file(".env"), "");
  writeFile(d.file("logo.PNG"), "");
  writeFile(d.file("z/inner.go"), "");
  writeFile(d.file("a/x.md"), "");
  writeFile(d.file("B/y.md"), "");
  writeFile(d.file(".hidden/secret"), "");
  writeFile(d.file("node_modules/pkg/index.js"), "");
  // build is skipped inside sub, so sub/ is still named but has no lines below it.
  writeFile(d.file("sub/build/out.o"), "");
  // Links are listed like files and never followed, also to a folder.
  std::filesystem::create_directory_symlink(d.file("a"), d.file("link"));
  std::filesystem::create_symlink("/nonexistent", d.file("dangling"));

  // Byte order puts "B" before "a" and ".env" before the letters.
  EXPECT_EQ(ProjectTree(d.path(), 100),
            "B/\n"
            "  y.md\n"
            "a/\n"
            "  x.md\n"
            "sub/\n"
            "z/\n"
            "  inner.go\n"
            ".env\n"
            "a.txt\n"
            "b.go\n"
            "dangling\n"
            "link\n");
}

TEST(ProjectTreeTest, DepthFiveIsNamedNotOpened) {
  TempDir d;
  // The root's entries are at depth 0, so f is at depth 5: it is printed, then passed over before
  // being opened, and g.txt leaves no marker.
  writeFile(d.file("a/b/c/d/e/f/g.txt"), "");
  EXPECT_EQ(ProjectTree(d.path(), 100),
            "a/\n"
            "  b/\n"
            "    c/\n"
            "      d/\n"
            "        e/\n"
            "          f/\n");
}

TEST(ProjectTreeTest, BudgetEndsEachOpenLevel) {
  TempDir d;
  writeFile(d.file("d1/x1"), "");
  writeFile(d.file("d1/x2"), "");
  writeFile(d.file("d1/x3"), "");
  writeFile(d.file("d2/y1"), "");
  writeFile(d.file("f1"), "");
  struct Case {
    int max;
    std::string want;
  };
  // With 3, d1/, x1 and x2 spend the budget; x3 then ends d1 with an indented marker, and d2 ends
  // the root with another. Markers don't count as entries.
  const Case cases[] = {
      {0, ""},
      // The folder is named with the last line and lists nothing; the root ends.
      {1, "d1/\n...\n"},
      {3, "d1/\n  x1\n  x2\n  ...\n...\n"},
      {4, "d1/\n  x1\n  x2\n  x3\n...\n"},
      {6, "d1/\n  x1\n  x2\n  x3\nd2/\n  y1\n...\n"},
      // Exactly enough: no marker anywhere.
      {7, "d1/\n  x1\n  x2\n  x3\nd2/\n  y1\nf1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectTree(d.path(), c.max), c.want) << "max " << c.max;
}

TEST(ProjectTreeTest, MarkerOnlyBeforeAnEntryThatWouldBeListed) {
  TempDir d;
  writeFile(d.file("a/x"), "");
  writeFile(d.file("logo.png"), "");
  writeFile(d.file(".git/HEAD"), "");
  writeFile(d.file(".cache/y"), "");
  // Everything after a/ is left out anyway, so the full budget ends nothing.
  EXPECT_EQ(ProjectTree(d.path(), 2), "a/\n  x\n");
}

TEST(ProjectTreeTest, LargeFolderListsTheFirstNamesInOrder) {
  TempDir d;
  // big/ takes one of the five lines, so only the four smallest names are sorted to the front. The
  // fifth merely triggers the marker, so its place doesn't matter.
  for (int i = 999; i >= 0; --i) writeFile(d.file("big/f" + std::to_string(1000 + i)), "");
  std::string want = "big/\n";
  for (int i = 0; i < 4; ++i) want += "  f" + std::to_string(1000 + i) + "\n";
  want += "  ...\n";
  EXPECT_EQ(ProjectTree(d.path(), 5), want);
}

TEST(ProjectTreeTest, MissingOrUnreadableFoldersGiveNothing) {
  TempDir d;
  EXPECT_EQ(ProjectTree(d.path(), 10), "");
  EXPECT_EQ(ProjectTree(d.file("missing"), 10), "");
  // O_DIRECTORY makes opening a regular file fail, which gives an empty listing.
  writeFile(d.file("plain"), "x");
  EXPECT_EQ(ProjectTree(d.file("plain"), 10), "");
  if (::geteuid() == 0) GTEST_SKIP() << "root reads folders regardless of their mode";
  writeFile(d.file("locked/x"), "");
  ::chmod(d.file("locked").c_str(), 0);
  // A folder's line is written before it is opened, so locked/ appears although its contents can't
  // be read, and the walk goes on to plain.
  EXPECT_EQ(ProjectTree(d.path(), 10), "locked/\nplain\n");
  ::chmod(d.file("locked").c_str(), 0700);
}

}  // namespace
}  // namespace kest::agent
