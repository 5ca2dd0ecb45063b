#include "kestfs/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/test_util.h"
#include "base/unique_fd.h"

namespace kest::kestfs {
namespace {

namespace fs = std::filesystem;
using kest::testing::treeOf;
using kest::testing::TempDir;
using kest::testing::writeFile;

// A chain of depth folders below dir/top, each holding a file, made from
// descriptors so that no path grows long.
void makeChain(const std::string& dir, int depth) {
  UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const char* name = "top";
  for (int i = 0; i <= depth; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), name, 0700), 0) << i;
    cur.reset(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur.valid()) << i;
    UniqueFd f(::openat(cur.get(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid()) << i;
    name = "d";
  }
}

// Whatever stands at the name goes, with all it holds; links go as links, so what
// they point to (outside, or elsewhere in the folder) stays; the rest of the folder
// stays.
TEST(RemoveTreeAtTest, RemovesWhatStandsAtTheNameAndNothingElse) {
  struct Case {
    const char* label;
    std::function<void(const std::string& top, const std::string& outside)> make;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"file", [](const std::string& top, const std::string&) { writeFile(top, "x"); }},
      {"fifo", [](const std::string& top, const std::string&) { ASSERT_EQ(::mkfifo(top.c_str(), 0600), 0); }},
      {"link to an outside folder",
       [](const std::string& top, const std::string& out) { fs::create_directory_symlink(out, top); }},
      {"dangling link", [](const std::string& top, const std::string&) { fs::create_symlink("nowhere", top); }},
      {"empty folder", [](const std::string& top, const std::string&) { fs::create_directory(top); }},
      {"folder tree with links out and around",
       [](const std::string& top, const std::string& out) {
         writeFile(top + "/a.txt", "a");
         writeFile(top + "/sub/deeper/b.txt", "b");
         writeFile(top + "/.hidden/.env", "A=1");
         fs::create_directory_symlink(out, top + "/sub/out");
         fs::create_symlink(out + "/keep.txt", top + "/sub/deeper/keep");
         fs::create_directory_symlink("..", top + "/sub/deeper/up");
         fs::create_directory_symlink("../../stays", top + "/sub/sibling");
         ASSERT_EQ(::mkfifo((top + "/sub/fifo").c_str(), 0600), 0);
       }},
      {"folders the owner shut",
       [](const std::string& top, const std::string&) {
         writeFile(top + "/ro/x.txt", "x");
         writeFile(top + "/closed/y.txt", "y");
         fs::create_directory(top + "/closed/inner");
         ASSERT_EQ(::chmod((top + "/closed/inner").c_str(), 0), 0);
         ASSERT_EQ(::chmod((top + "/closed").c_str(), 0), 0);
         ASSERT_EQ(::chmod((top + "/ro").c_str(), 0500), 0);
         ASSERT_EQ(::chmod(top.c_str(), 0500), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir, outside;
    writeFile(outside.file("keep.txt"), "outside");
    writeFile(outside.file("inner/more.txt"), "outside too");
    writeFile(dir.file("stays/s.txt"), "s");
    writeFile(dir.file("z.txt"), "z");
    c.make(dir.file("top"), outside.path());
    const auto outsideBefore = treeOf(outside.path());

    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto s = RemoveTreeAt(fd.get(), "top", dir.file("top"));
    EXPECT_TRUE(s) << c.label << ": " << s.error().message();
    EXPECT_EQ(treeOf(dir.path()), (std::map<std::string, std::string>{
                                      {"stays", "dir"}, {"stays/s.txt", "file s"}, {"z.txt", "file z"}}))
        << c.label;
    EXPECT_EQ(treeOf(outside.path()), outsideBefore) << c.label;
  }
}

// However deep a tree is, the removal keeps few folders open: with the descriptors
// the process may open cut to a handful more than that, a chain far deeper goes.
TEST(RemoveTreeAtTest, DeepTreeTakesFewDescriptors) {
  TempDir dir;
  makeChain(dir.path(), 1000);
  writeFile(dir.file("z.txt"), "z");
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(fd.get() + kMaxRemoveLevels + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = RemoveTreeAt(fd.get(), "top", dir.file("top"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(treeOf(dir.path()), (std::map<std::string, std::string>{{"z.txt", "file z"}}));
}

// A removal the system refuses (here the last one, in a folder that is not part of
// the tree) fails naming that entry; what went before stays removed.
TEST(RemoveTreeAtTest, RefusedRemovalNamesTheEntry) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes from every folder";
  TempDir dir;
  writeFile(dir.file("top/a/x.txt"), "x");
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto s = RemoveTreeAt(fd.get(), "top", dir.file("top"));
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "remove " + dir.file("top") + ": permission denied");
  EXPECT_FALSE(fs::exists(dir.file("top/a")));
}

}  // namespace
}  // namespace kest::kestfs
