/*
 * Checks that joining an untrusted path onto a root folder gives a place inside that root, or a
 * refusal with a fixed wording. The first tests use plain text in an empty folder; the fixture
 * then adds symbolic links and a second folder outside the root that links try to reach. The last
 * test builds random trees, joins random paths through them and compares the results with the
 * kernel's own lookup. Expected values are whole path strings, so roots go through realRoot before
 * they are compared.
 */
#include "pathutil/safe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_util.h"
#include "base/text.h"

namespace kest::pathutil {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;

// The temporary folder with its own links resolved, so results compare as text.
std::string realRoot(const TempDir& dir) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(dir.path().c_str(), buf), nullptr);
  return buf;
}

// The flag ok decides how want is read. An accepted case with an empty want stands for the root
// itself.
struct Case {
  std::string path;
  std::string want;  // relative to the root, or the whole error text
  bool ok;
};

TEST(SafeJoinTest, Table) {
  TempDir tmp;
  const std::string root = realRoot(tmp);
  // Nothing exists below this root, so accepted rows also show that missing components are no
  // error. Refusals quote the path escaped: the input C:\x would appear as "C:\\x". The NUL row
  // passes its length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"src/main.go", "src/main.go", true},
      {"", "", true},
      {".", "", true},
      {"a/..", "", true},
      {"a/../b", "b", true},
      {"./x/./y//z/", "x/y/z", true},
      {"src\\util\\x.go", "src/util/x.go", true},
      {"C:x", "C:x", true},  // no separator after the drive: a plain name here
      {"C:\\Windows\\x", R"(absolute path not allowed: "C:\\Windows\\x")", false},
      {"C:/x", R"(absolute path not allowed: "C:/x")", false},
      {"/etc/passwd", R"(absolute path not allowed: "/etc/passwd")", false},
      {"\\x", R"(absolute path not allowed: "\\x")", false},
      {"\\\\srv\\share", R"(absolute path not allowed: "\\\\srv\\share")", false},
      {"..\\x", R"(path traversal not allowed: "..\\x")", false},
      {"../x", R"(path traversal not allowed: "../x")", false},
      {"./../x", R"(path traversal not allowed: "./../x")", false},
      {"a/../../x", R"(path traversal not allowed: "a/../../x")", false},
      {"..", R"(path traversal not allowed: "..")", false},
      {std::string("a\0b", 3), R"(path validation failed for "a\x00b": path holds a NUL byte)", false},
  };
  for (const auto& c : cases) {
    auto got = SafeJoin(root, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      // An empty want must not leave a trailing slash, so "a/.." expects root and not root + "/".
      EXPECT_EQ(*got, c.want.empty() ? root : root + "/" + c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// RefuseNul gives SafeJoin's own refusal, so every caller words it alike.
TEST(RefuseNulTest, SameTextAsSafeJoin) {
  TempDir tmp;
  // The lengths count the embedded NULs, which a plain literal would lose: ".kest", NUL, "/x", NUL
  // is 5 + 1 + 2 + 1 = 9.
  for (const std::string& p : {std::string("a\0", 2), std::string("\0/b", 3), std::string(".kest\0/x\0", 9)}) {
    Status s = RefuseNul(p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().message(), SafeJoin(tmp.path(), p).error().message());
  }
  EXPECT_TRUE(RefuseNul("a/b"));
  EXPECT_TRUE(RefuseNul(""));
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = realRoot(tmp_);
    outsideDir_ = realRoot(outside_);
    writeFile(root_ + "/src/main.go", "package main");
    writeFile(outsideDir_ + "/secret", "x");
  }
  // The target is stored exactly as given and need not exist, so tests can make dangling links and
  // loops; at is relative to the root, and its parent folders are made first.
  void link(const std::string& target, const std::string& at) {
    auto parent = DirName(root_ + "/" + at);
    std::filesystem::create_directories(parent);
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + at).c_str()), 0) << at;
  }
  // ASSERT macros need a function returning void, so a refusal is recorded with EXPECT and an
  // empty string is returned.
  std::string join(std::string_view p) {
    auto r = SafeJoin(root_, p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().message());
    return r ? *r : "";
  }

  TempDir tmp_, outside_;
  std::string root_, outsideDir_;
};

// An absolute target starts again at the root, as if the root were "/". The outside folder's path
// is thus looked up below the root, where it does not exist, and "/src" means the root's own src.
TEST_F(LinkTest, AbsoluteTargetOutsideStaysInside) {
  link(outsideDir_, "out");
  EXPECT_EQ(join("out"), root_ + outsideDir_);
  EXPECT_EQ(join("out/secret"), root_ + outsideDir_ + "/secret");
  link("/etc/passwd", "passwd");
  EXPECT_EQ(join("passwd"), root_ + "/etc/passwd");
  link("/src", "abs-src");
  EXPECT_EQ(join("abs-src/main.go"), root_ + "/src/main.go");
}

// SafeRel gives what SafeJoin joins, relative to the root and free of links, or
// SafeJoin's own refusal.
TEST_F(LinkTest, SafeRelIsTheJoinedPathBelowTheRoot) {
  link(outsideDir_, "out");
  link("src", "alias");
  link(".", "here");
  // "here/alias" crosses two links: here leads back to the root and alias to src, so the relative
  // result is "src".
  for (std::string_view p : {"out/secret", "alias/main.go", "./src//x/", "here", "", "a/../src", "here/alias"}) {
    auto rel = SafeRel(root_, p);
    ASSERT_TRUE(rel) << p;
    EXPECT_EQ(rel->empty() ? root_ : root_ + "/" + *rel, join(p)) << p;
  }
  EXPECT_EQ(*SafeRel(root_, "alias/main.go"), "src/main.go");
  EXPECT_EQ(*SafeRel(root_, "here"), "");
  auto refused = SafeRel(root_, "a/../../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path traversal not allowed: \"a/../../x\"");
}

// A ".." too many in a link's target stops at the root, while one in the caller's path is refused.
// From src/deep, "../../../etc/passwd" reaches the root after two steps and stays there on the
// third.
TEST_F(LinkTest, ClimbingTargetStopsAtRoot) {
  link("../../../../../../..", "src/up");
  EXPECT_EQ(join("src/up"), root_);
  EXPECT_EQ(join("src/up/src/main.go"), root_ + "/src/main.go");
  link("../../../etc/passwd", "src/deep/pw");
  EXPECT_EQ(join("src/deep/pw"), root_ + "/etc/passwd");
}

// A relative target counts from the folder holding the link: a leads to b, b to c/d, and "../src"
// seen from c is the root's src.
TEST_F(LinkTest, ChainDanglingAndLoop) {
  link("b", "a");
  link("c/d", "b");
  link("../src", "c/d");
  EXPECT_EQ(join("a/main.go"), root_ + "/src/main.go");

  link("no/such/place", "dangling");
  EXPECT_EQ(join("dangling"), root_ + "/no/such/place");
  EXPECT_EQ(join("dangling/new.txt"), root_ + "/no/such/place/new.txt");

  link("loop2", "loop1");
  link("loop1", "loop2");
  auto r = SafeJoin(root_, "loop1/x");
  ASSERT_FALSE(r);
  // Only the start of the message is compared; rfind with position 0 matches nowhere but at the
  // beginning.
  EXPECT_EQ(r.error().message().rfind(R"(path validation failed for "loop1/x": lstat )", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(Is(r.error(), std::errc::too_many_symbolic_link_levels));
  link("self", "self");
  EXPECT_FALSE(SafeJoin(root_, "self"));
}

// Only components below the root are resolved; the root keeps the caller's spelling even when it
// is itself a link.
TEST_F(LinkTest, LinkedRootIsNotResolved) {
  const std::string alias = outsideDir_ + "/alias";
  ASSERT_EQ(::symlink(root_.c_str(), alias.c_str()), 0);
  EXPECT_EQ(*SafeJoin(alias, "src/main.go"), alias + "/src/main.go");
}

// A name one byte over the limit fails with an error other than "not found", and must not pass as
// a missing component.
TEST_F(LinkTest, ComponentThatCannotBeExaminedFails) {
  const std::string longName(NAME_MAX + 1, 'n');
  auto r = SafeJoin(root_, "src/" + longName);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::filename_too_long)) << r.error().message();
}

// The oracle for paths that exist: the kernel's own resolution inside a root.
std::optional<ino_t> kernelInRoot(int rootFd, const std::string& path) {
  struct open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // The kernel treats rootFd as "/" for absolute links and for "..", the same rule the joins
  // follow.
  how.resolve = RESOLVE_IN_ROOT;
  long fd = ::syscall(SYS_openat2, rootFd, path.empty() ? "." : path.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<ino_t> ino;
  if (::fstat(static_cast<int>(fd), &st) == 0) ino = st.st_ino;
  ::close(static_cast<int>(fd));
  return ino;
}

// Random trees of folders, files and links (relative, absolute, climbing, dangling,
// looping), and random paths with "." and ".." through them: every result lies
// inside the root, holds no link in its existing part, and where the whole path
// exists it names what the kernel finds resolving inside the root.
TEST(ScopedJoinTest, RandomTreesNeverLeaveTheRoot) {
  // A fixed seed gives the same sequence each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto randomPath = [&](int maxLen) {
    std::string p;
    int n = 1 + static_cast<int>(rng() % maxLen);
    for (int i = 0; i < n; ++i) {
      if (!p.empty()) p += "/";
      // Of ten values, 0 and 1 give "..", 2 gives "." and the other seven a name.
      int k = static_cast<int>(rng() % 10);
      p += k < 2 ? ".." : k < 3 ? "." : pick(names);
    }
    return p;
  };
  int compared = 0;
  for (int tree = 0; tree < 40; ++tree) {
    TempDir tmp;
    const std::string root = realRoot(tmp);
    TempDir outsideTmp;
    const std::string outside = realRoot(outsideTmp);
    // Gives links to the outside folder something real to hit, such as a/b.
    writeFile(outside + "/a/b", "outside");
    for (int i = 0; i < 30; ++i) {
      std::string rel = randomPath(3);
      auto at = SafeJoin(root, rel);  // only places inside, never through links
      if (!at || *at == root) continue;
      struct stat st;
      if (::lstat(at->c_str(), &st) == 0) continue;
      std::error_code ec;
      // Errors are ignored here and below: where a parent cannot be made, the entry is simply not
      // created, and any resulting tree will do.
      std::filesystem::create_directories(DirName(*at), ec);
      switch (rng() % 6) {
        case 0: ::mkdir(at->c_str(), 0700); break;
        case 1: {
          int fd = ::open(at->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
          break;
        }
        case 2: ::symlink(randomPath(4).c_str(), at->c_str()); break;
        case 3: ::symlink(("/" + randomPath(3)).c_str(), at->c_str()); break;
        case 4: ::symlink((outside + "/" + randomPath(2)).c_str(), at->c_str()); break;
        default: ::symlink("../../../../..", at->c_str()); break;
      }
    }
    int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    for (int i = 0; i < 200; ++i) {
      const std::string p = randomPath(6);
      auto got = ScopedJoin(root, p);
      if (!got) {
        // Climbing is no error for ScopedJoin, so a link loop is the one accepted failure.
        EXPECT_TRUE(Is(got.error(), std::errc::too_many_symbolic_link_levels)) << got.error().message();
        continue;
      }
      // The added slash keeps a sibling whose name merely begins with the root's from counting as
      // inside.
      ASSERT_TRUE(*got == root || got->rfind(root + "/", 0) == 0) << p << " -> " << *got;
      // Its existing part holds no link; once a component is missing, the rest are.
      std::string walk = root;
      bool missing = false;
      bool exists = true;
      for (const auto& comp : Split(got->substr(root.size()), "/")) {
        if (comp.empty()) continue;
        ASSERT_NE(comp, "..");
        walk += "/" + comp;
        struct stat st;
        if (::lstat(walk.c_str(), &st) != 0) {
          missing = true;
          exists = false;
          continue;
        }
        ASSERT_FALSE(missing) << p << " -> " << *got;
        ASSERT_FALSE(S_ISLNK(st.st_mode)) << p << " -> " << *got << " at " << walk;
      }
      if (exists) {
        auto ino = kernelInRoot(rootFd, p);
        // For a regular file a, the kernel refuses "a/..", which leaves no inode to compare.
        if (!ino) continue;  // openat2 unavailable, or a path through a file
        struct stat st;
        ASSERT_EQ(::stat(got->c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, *ino) << p << " -> " << *got;
        ++compared;
      }
    }
    ::close(rootFd);
  }
  std::printf("compared %d resolutions with the kernel's\n", compared);
}

}  // namespace
}  // namespace kest::pathutil
