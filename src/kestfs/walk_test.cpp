/*
 * Runs the walk and the listing against real temporary trees and compares the collected paths with
 * exact lists. The cases cover order and links, stopping, folders that cannot be opened, and
 * listing one descriptor twice. makeTree builds the tree shared by two of them; its links are
 * there to show that nothing behind them turns up.
 */
#include "kestfs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/test_util.h"
#include "base/unique_fd.h"

namespace kest::kestfs {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;

UniqueFd openFolder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// a/ (b.txt, deep/c.txt), skip/ (hidden.txt), z.txt, link -> a, out -> outside
void makeTree(const TempDir& tmp, const TempDir& outside) {
  writeFile(tmp.file("a/b.txt"), "b");
  writeFile(tmp.file("a/deep/c.txt"), "c");
  writeFile(tmp.file("skip/hidden.txt"), "h");
  writeFile(tmp.file("z.txt"), "z");
  writeFile(outside.file("secret.txt"), "s");
  ASSERT_EQ(::symlink("a", tmp.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.file("out").c_str()), 0);
}

TEST(WalkTest, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir tmp, outside;
  makeTree(tmp, outside);
  auto root = openFolder(tmp.path());
  ASSERT_TRUE(root.valid());
  std::vector<std::string> seen;
  EXPECT_TRUE(Walk(root.get(), [&](const WalkEntry& e) {
    // The suffix shows how the walk classed the entry: @ for a link, / for a folder, nothing for
    // the rest.
    seen.push_back(e.rel + (S_ISLNK(e.st.st_mode) ? "@" : S_ISDIR(e.st.st_mode) ? "/" : ""));
    return e.name == "skip" ? WalkStep::SkipDir : WalkStep::Continue;
  }));
  // No path below link@ or out@ appears, so neither link was entered, and skip/ is listed without
  // hidden.txt because fn answered SkipDir.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/b.txt", "a/deep/", "a/deep/c.txt", "link@", "out@", "skip/",
                                            "z.txt"}));
}

TEST(WalkTest, StopEndsTheWalkAndUnreadableFoldersArePassedOver) {
  // Permission bits do not keep root out, so the closed folder would be readable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir tmp;
  writeFile(tmp.file("a/closed/x.txt"), "x");
  writeFile(tmp.file("b/y.txt"), "y");
  writeFile(tmp.file("c/z.txt"), "z");
  ASSERT_EQ(::chmod(tmp.file("a/closed").c_str(), 0), 0);
  auto root = openFolder(tmp.path());
  std::vector<std::string> seen;
  EXPECT_FALSE(Walk(root.get(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    return e.rel == "b/y.txt" ? WalkStep::Stop : WalkStep::Continue;
  }));
  ::chmod(tmp.file("a/closed").c_str(), 0700);
  // a/closed is handed to fn before the walk tries to open it, so it is seen but its x.txt is not;
  // c is missing because the walk stopped at b/y.txt.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/closed", "b", "b/y.txt"}));
}

// What the walk cannot reach is reported, not passed over in silence: here the
// folders below the depth the open-file limit allows. The walk goes on with the
// rest unless told to stop.
TEST(WalkTest, FoldersItCannotOpenAreReported) {
  TempDir tmp;
  std::string deep = "a";
  for (int i = 0; i < 20; ++i) deep += "/d";
  writeFile(tmp.file(deep + "/x.txt"), "x");
  writeFile(tmp.file("z.txt"), "z");
  auto root = openFolder(tmp.path());
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // The limit is one above the highest number allowed, which leaves root+1 to root+5. Walk's copy
  // of the root takes +1, a +2, a/d +3, a/d/d +4 and a/d/d/d +5, so the copy ForEachEntry needs to
  // list that last folder fails.
  low.rlim_cur = static_cast<rlim_t>(root.get() + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> seen, failed;
  const bool all = Walk(
      root.get(), tmp.path(),
      [&](const WalkEntry& e) {
        if (!S_ISDIR(e.st.st_mode)) seen.push_back(e.rel);
        return WalkStep::Continue;
      },
      [&](const std::string& rel, const Error& err) {
        failed.push_back(rel + ": " + err.message());
        return WalkStep::Continue;
      });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(all);
  // z.txt sorts after a, so it is reached only if the walk goes on after the failure.
  EXPECT_EQ(seen, std::vector<std::string>{"z.txt"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with(": too many open files")) << failed[0];
  const std::string rel = failed[0].substr(0, failed[0].find(':'));
  EXPECT_TRUE(rel.starts_with("a/d")) << failed[0];
  EXPECT_TRUE(failed[0].starts_with(rel + ": open " + tmp.path() + "/" + rel)) << failed[0];
}

TEST(ForEachEntryTest, ListsFromTheStartWithTypesAndStops) {
  TempDir tmp, outside;
  makeTree(tmp, outside);
  auto root = openFolder(tmp.path());
  // A descriptor already read to its end is listed from the start all the same.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    auto s = ForEachEntry(root.get(), tmp.path(), [&](std::string_view name, unsigned char type) {
      seen.push_back(std::string(name) + (type == DT_DIR ? "/" : type == DT_LNK ? "@" : ""));
      return true;
    });
    ASSERT_TRUE(s) << s.error().message();
    // The file system's listing order is not fixed, so the names are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a/", "link@", "out@", "skip/", "z.txt"}));
  }
  int calls = 0;
  // fn returns true on the first call and false on the second, so the listing stops there and
  // still counts as a success.
  ASSERT_TRUE(ForEachEntry(root.get(), tmp.path(), [&](std::string_view, unsigned char) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  auto s = ForEachEntry(-1, "/nowhere", [](std::string_view, unsigned char) { return true; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open /nowhere: bad file descriptor");
}

}  // namespace
}  // namespace kest::kestfs
