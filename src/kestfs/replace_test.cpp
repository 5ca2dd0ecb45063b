/*
 * Checks whole-file replacement against real files in a temporary folder. A typical test sets up
 * what stands at the destination, fills in a ReplaceOptions, runs ReplaceWhole or the Create,
 * Write and Commit steps of PendingFile, then compares content, mode and error text. Many also
 * compare the folder's listing, so a temporary or aside name left behind fails the test even when
 * the content is right. The last test calls RemoveAbandonedTemps on names it makes up, with a
 * forked child supplying the ID of a process that has ended.
 */
#include "kestfs/replace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <vector>

#include "base/test_util.h"

namespace kest::kestfs {
namespace {

using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the entry itself: lstat does not follow a link, so a link still standing at the
// destination cannot pass for the new file by way of its target's bits.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Dot files are listed too, which matters because the default temporary name starts with a dot.
// Iteration order is unspecified, so the names are sorted to compare equal to a literal list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one scope.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  // Runs on an early return from a failed ASSERT as well, so the process-wide mask does not leak
  // into later tests.
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// Under umask 027 a mode of 0644 would shrink to 0640 and 0751 to 0750, so the kept cases pass
// only if the mode is set again after the file is created. The document case is the reverse: 0666
// without the bits of 027 is 0640, left as openat made it.
TEST(ReplaceTest, ModeOfTheNewFile) {
  struct Case {
    const char* name;
    mode_t existing;  // 0: nothing there before
    ReplaceOptions options;
    mode_t want;
  };
  ReplaceOptions privateFile;
  ReplaceOptions kept;
  kept.keepMode = true;
  // Counts only where no regular file passes its bits on, so the same options give 0644 for a new
  // file and 0751 over the old one.
  kept.newMode = 0644;
  ReplaceOptions document;
  document.newMode = 0666;
  document.umask = true;
  const Case cases[] = {
      {"private, new", 0, privateFile, 0600},
      {"private over a 0644 file", 0644, privateFile, 0600},
      {"kept, new: newMode as given despite the umask", 0, kept, 0644},
      {"kept from the old file", 0751, kept, 0751},
      {"document under umask 027", 0, document, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UmaskScope mask(027);
    TempDir dir;
    const std::string path = dir.file("f");
    if (c.existing != 0) {
      writeFile(path, "old");
      // chmod ignores the umask, so the old file gets exactly the bits the case names.
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    auto s = ReplaceWhole(path, "new", c.options);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(modeOf(path), c.want);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  }
}

// Create looks at the destination without following links, finds no regular file and uses newMode,
// 0600; following the link would give 0755. The rename then replaces the link's own entry, so the
// target keeps its content.
TEST(ReplaceTest, LinkAtTheDestinationIsReplacedNotFollowed) {
  TempDir dir;
  writeFile(dir.file("target"), "keep");
  ASSERT_EQ(::chmod(dir.file("target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
  ReplaceOptions options;
  options.keepMode = true;  // a link's target passes nothing on
  ASSERT_TRUE(ReplaceWhole(dir.file("link"), "new", options));
  EXPECT_EQ(readFile(dir.file("target")), "keep");
  EXPECT_EQ(readFile(dir.file("link")), "new");
  EXPECT_EQ(modeOf(dir.file("link")), 0600u);
}

TEST(ReplaceTest, TemporaryNames) {
  TempDir dir;
  struct Case {
    const char* prefix;
    const char* suffix;
    const char* fixed;
  };
  // The cases share one folder: the first commit creates m.json and the later ones replace it.
  for (const Case& c : {Case{".x.tmp-", "", ""}, Case{"m.json.", ".tmp", ""}, Case{"", "", "m.json.tmp"}}) {
    if (*c.fixed != 0) writeFile(dir.file(c.fixed), "leftover");
    ReplaceOptions options;
    options.tmpPrefix = c.prefix;
    options.tmpSuffix = c.suffix;
    options.fixedTmpName = c.fixed;
    auto file = PendingFile::Create(dir.file("m.json"), options);
    ASSERT_TRUE(file) << file.error().message();
    const std::string name = std::filesystem::path(file->tmpPath()).filename();
    EXPECT_EQ(file->tmpPath(), dir.file(name));
    if (*c.fixed != 0) {
      EXPECT_EQ(name, c.fixed);
      EXPECT_EQ(readFile(dir.file(name)), "");  // the leftover is gone
    } else {
      EXPECT_THAT(name, StartsWith(c.prefix));
      EXPECT_TRUE(name.ends_with(c.suffix)) << name;
      // Something must stand between prefix and suffix: the process ID and counter that keep
      // writers' names apart.
      EXPECT_GT(name.size(), std::string(c.prefix).size() + std::string(c.suffix).size());
    }
    ASSERT_TRUE(file->Write("{}"));
    ASSERT_TRUE(file->Commit());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"m.json"});
  }
}

TEST(ReplaceTest, GivingUpRemovesTheTemporary) {
  TempDir dir;
  writeFile(dir.file("f"), "old");
  {
    // Leaving this scope without Commit runs the destructor, which unlinks the temporary. The old
    // file was never opened for writing.
    auto file = PendingFile::Create(dir.file("f"), ReplaceOptions{});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(readFile(dir.file("f")), "old");
}

// A file cannot be renamed over a folder, so the plain rename fails with EISDIR. With an aside
// suffix, d moves to d.aside, the temporary becomes d, and d.aside is removed, which works because
// that folder is empty.
TEST(ReplaceTest, FolderAtTheDestination) {
  struct Case {
    const char* name;
    bool nameTemp;
    const char* aside;
    const char* wantPrefix;  // empty: success
  };
  const Case cases[] = {
      {"plain rename, destination named", false, "", "rename DIR/d: is a directory"},
      {"plain rename, both named", true, "", "rename DIR/.kest-tmp-"},
      {"moved aside", false, ".aside", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
    ReplaceOptions options;
    options.errorsNameTemp = c.nameTemp;
    options.asideSuffix = c.aside;
    auto s = ReplaceWhole(dir.file("d"), "new", options);
    if (*c.wantPrefix == 0) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(readFile(dir.file("d")), "new");
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"d"});
      continue;
    }
    ASSERT_FALSE(s);
    std::string want = c.wantPrefix;
    // When both names are reported, the wanted prefix stops before the process ID and counter,
    // which vary; the rest of the message is matched in pieces below.
    want.replace(want.find("DIR"), 3, dir.path());
    EXPECT_THAT(s.error().message(), StartsWith(want));
    EXPECT_THAT(s.error().message(), HasSubstr(": is a directory"));
    if (c.nameTemp) {
      EXPECT_THAT(s.error().message(), HasSubstr(" " + dir.file("d") + ": "));
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"d"});
  }
}

TEST(ReplaceTest, MissingFolderAndWriteErrors) {
  TempDir dir;
  // The folder is opened before a temporary is made, so the error names the folder and not the
  // file in it.
  auto s = ReplaceWhole(dir.file("no/f"), "x", ReplaceOptions{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + dir.file("no") + ": no such file or directory");

  ReplaceOptions options;
  options.errorsNameTemp = true;
  auto file = PendingFile::Create(dir.file("f"), options);
  ASSERT_TRUE(file);
  // No write fails here: WriteError only words the errno it is given.
  EXPECT_EQ(file->WriteError(EFBIG).message(), "write " + file->tmpPath() + ": file too large");
}

TEST(ReplaceTest, CommitReportsTheFileNowAtTheDestination) {
  TempDir dir;
  for (bool sync : {true, false}) {
    ReplaceOptions options;
    options.sync = sync;
    auto file = PendingFile::Create(dir.file("f"), options);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("abc"));
    struct stat written {};
    ASSERT_TRUE(file->Commit(&written));
    struct stat now {};
    ASSERT_EQ(::stat(dir.file("f").c_str(), &now), 0);
    // A rename keeps the inode, so the status taken from the descriptor before the close still
    // identifies the file at the destination.
    EXPECT_EQ(now.st_ino, written.st_ino);
    EXPECT_EQ(written.st_size, 3);
  }
}

// A named temporary goes straight to the no-replace rename. An unnamed one first tries to link
// itself in as f; if the name is taken it gets a temporary name and fails in that same rename, so
// both report the same error. A dangling link counts as taken, since neither call follows it.
TEST(ReplaceTest, WithoutOverwriteWhatIsThereStays) {
  enum class There { Nothing, File, DanglingLink, Folder };
  struct Case {
    const char* name;
    There there;
  };
  const Case cases[] = {{"nothing there", There::Nothing},
                        {"a file", There::File},
                        {"a link to nowhere", There::DanglingLink},
                        {"a folder", There::Folder}};
  for (const Case& c : cases) {
    for (bool unnamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed temporary" : ", named temporary"));
      TempDir dir;
      switch (c.there) {
        case There::Nothing: break;
        case There::File: writeFile(dir.file("f"), "old"); break;
        case There::DanglingLink: ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("f").c_str()), 0); break;
        case There::Folder: ASSERT_EQ(::mkdir(dir.file("f").c_str(), 0700), 0); break;
      }
      ReplaceOptions options;
      options.overwrite = false;
      options.unnamed = unnamed;
      options.asideSuffix = ".aside";  // never used: nothing is moved aside
      int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(folder, 0);
      auto file = PendingFile::Create(folder, "f", dir.file("f"), options);
      ::close(folder);  // duplicated: the file does not need it
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_TRUE(file->Write("new"));
      auto s = file->Commit();
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
      struct stat st;
      // stat would fail on the link to nowhere.
      ASSERT_EQ(::lstat(dir.file("f").c_str(), &st), 0);
      switch (c.there) {
        case There::Nothing:
          ASSERT_TRUE(s) << s.error().message();
          EXPECT_EQ(readFile(dir.file("f")), "new");
          EXPECT_EQ(modeOf(dir.file("f")), 0600u);
          // Continues the inner for loop, so the successful case skips the failure checks after
          // the switch.
          continue;
        case There::File: EXPECT_EQ(readFile(dir.file("f")), "old"); break;
        case There::DanglingLink: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
        case There::Folder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "rename " + dir.file("f") + ": file exists");
      EXPECT_TRUE(Is(s.error(), std::errc::file_exists));
    }
  }
}

// Relies on a file system that makes unnamed files and on /proc; otherwise Create falls back to a
// named temporary, which would show in the listing taken before Commit.
TEST(ReplaceTest, UnnamedTemporaryIsNeverInTheFolderWhileWritten) {
  struct Case {
    const char* name;
    bool existing;
    const char* aside;
  };
  const Case cases[] = {{"new file", false, ""}, {"over a 0751 file", true, ""}, {"over a folder", false, ".aside"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.existing) {
      writeFile(dir.file("f"), "old");
      ASSERT_EQ(::chmod(dir.file("f").c_str(), 0751), 0);
    }
    if (*c.aside != 0) {
      ASSERT_EQ(::mkdir(dir.file("f").c_str(), 0700), 0);
    }
    const std::vector<std::string> before = namesIn(dir.path());
    ReplaceOptions options;
    options.unnamed = true;
    options.keepMode = true;
    options.newMode = 0644;
    options.asideSuffix = c.aside;
    auto file = PendingFile::Create(dir.file("f"), options);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write("new"));
    // A process killed now leaves the folder as it was.
    EXPECT_EQ(namesIn(dir.path()), before);
    ASSERT_TRUE(file->Commit());
    EXPECT_EQ(readFile(dir.file("f")), "new");
    // A folder is not a regular file, so keepMode takes nothing from its 0700 and newMode applies.
    EXPECT_EQ(modeOf(dir.file("f")), c.existing ? 0751u : 0644u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  }
  // Given up: nothing appears.
  TempDir dir;
  {
    ReplaceOptions options;
    options.unnamed = true;
    auto file = PendingFile::Create(dir.file("g"), options);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  // The temporary never had a name, so closing its descriptor is enough to drop it.
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(ReplaceTest, AbandonedTemporariesOfDeadProcessesAreRemoved) {
  TempDir dir;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // An ended child keeps its ID until it is waited for, and kill with signal 0 would still find
  // it. After this wait the call fails with ESRCH, the sign of an abandoned file.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string mine = std::to_string(::getpid()), gone = std::to_string(dead);
  // Only the first two should go. The others each miss a condition: the process runs, the ID is
  // not a number, no dash follows it, or the prefix differs.
  for (const std::string& name :
       std::vector<std::string>{".kest-write-" + gone + "-3", ".kest-write-" + gone + "-4.tmp",
                                ".kest-write-" + mine + "-3", ".kest-write-x-1", ".kest-write-" + gone,
                                ".kest-other-" + gone + "-1", "main.go"}) {
    writeFile(dir.file(name), "x");
  }
  // The name fits, but only regular files are candidates, so this folder stays.
  ASSERT_EQ(::mkdir(dir.file(".kest-write-" + gone + "-9").c_str(), 0700), 0);
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  RemoveAbandonedTemps(folder, ".kest-write-");
  ::close(folder);
  std::vector<std::string> want = {".kest-other-" + gone + "-1", ".kest-write-" + gone,
                                   ".kest-write-" + gone + "-9", ".kest-write-" + mine + "-3", ".kest-write-x-1",
                                   "main.go"};
  // How the two process IDs sort varies between runs, so the expected names are sorted as namesIn
  // sorts its own.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(dir.path()), want);
}

}  // namespace
}  // namespace kest::kestfs
