#include "snapshot/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/json.h"
#include "base/quote.h"
#include "base/test_util.h"
#include "base/text.h"
#include "snapshot/git.h"

namespace kest::snapshot {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::treeOf;
using kest::testing::TempDir;

class SnapshotTest : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& data) { kest::testing::writeFile(p(rel), data); }
  std::string read(const std::string& rel) const { return readFile(p(rel)); }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(p(rel).c_str(), &st) == 0;
  }
  std::string create() {
    auto c = CreateSnapshot(root_);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    EXPECT_EQ(c->Note, "");
    return c->ShortID;
  }
  // The one snapshot folder's full ID.
  std::string onlyID() const {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(p(".kest/snapshots"))) ids.push_back(e.path().filename());
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }
  JsonValue manifest(const std::string& id) const {
    auto j = ParseJson(readFile(p(".kest/snapshots/" + id + "/manifest.json")));
    EXPECT_TRUE(j);
    return j ? *j : JsonValue();
  }
  // Adds rel to the files list of snapshot id, with copy as its stored copy (none
  // when nullptr): what a cloned project may ship in its `.kest`.
  void plant(const std::string& id, const std::string& rel, const char* copy) {
    const std::string mpath = p(".kest/snapshots/" + id + "/manifest.json");
    std::string text = readFile(mpath);
    const std::size_t files = text.find("\"files\": [\n");
    ASSERT_NE(files, std::string::npos) << text;
    text.insert(files + 10, "    " + Quote(rel) + ",\n");
    kest::testing::writeFile(mpath, text);
    if (copy != nullptr) kest::testing::writeFile(p(".kest/snapshots/" + id + "/files/" + rel), copy);
  }
  // Writes a.txt, README.md, src/main.go and src/pkg/util.go, then takes a
  // snapshot; gives its short ID.
  std::string smallProjectSnapshot() {
    write("a.txt", "a1");
    write("README.md", "readme\n");
    write("src/main.go", "package main\n");
    write("src/pkg/util.go", "package pkg\n");
    return create();
  }
  // Every entry under the root (`.git` and `.kest` included), to show that a
  // refused restore changed nothing.
  std::map<std::string, std::string> tree() const { return treeOf(root_); }
  // The project as a snapshot sees it: everything but `.kest`.
  std::map<std::string, std::string> project() const {
    auto all = tree();
    std::erase_if(all, [](const auto& e) { return e.first == ".kest" || e.first.starts_with(".kest/"); });
    return all;
  }
  static std::vector<std::string> strings(const JsonValue* v) {
    std::vector<std::string> out;
    if (v == nullptr) return out;
    for (const auto& i : v->Items()) out.push_back(i.AsString());
    return out;
  }

  TempDir tmp_;
  std::string root_ = fs::canonical(tmp_.path()).string();
};

TEST_F(SnapshotTest, ManifestListsCopiesAndSkips) {
  write("src/main.go", "package main\n");
  write("README.md", "# title\n");
  write(".env", "A=1\n");
  write("deploy/server.key", "k");
  write("id_rsa.pub", "ssh-rsa AAAA");
  write("credentials/notes.txt", "n");
  write("src/tokenizer.go", "package src\n");
  write("config.yml", "db:\n  password = hunter2\n");
  write("ok.sh", "# password = not by itself\necho hi\n");
  write("logs/big.log", std::string(6 << 20, 'x'));
  write("node_modules/x/index.js", "x");
  write("pkg/build/out.txt", "x");
  write("a/b/dist/c.txt", "x");
  ASSERT_EQ(::chmod(p("ok.sh").c_str(), 0751), 0);

  const std::string shortID = create();
  const std::string id = onlyID();
  EXPECT_EQ(shortID, id.substr(0, 19));
  const JsonValue m = manifest(id);
  EXPECT_EQ(strings(m.Get("files")),
            (std::vector<std::string>{"README.md", "ok.sh", "src/main.go"}));
  EXPECT_EQ(strings(m.Get("skipped")),
            (std::vector<std::string>{".env", "config.yml", "credentials/notes.txt", "deploy/server.key", "id_rsa.pub",
                                      "logs/big.log", "src/tokenizer.go"}));
  const std::string files = p(".kest/snapshots/" + id + "/files/");
  EXPECT_EQ(readFile(files + "src/main.go"), "package main\n");
  struct stat st;
  ASSERT_EQ(::stat((files + "ok.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(::stat((files + "src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(p(".kest/snapshots/" + id + "/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(files + ".env"));
  EXPECT_FALSE(fs::exists(files + "node_modules"));

  // The whole text, as the format describes it.
  const std::string ts = m.GetString("timestamp");
  auto t = ParseRFC3339(ts);
  ASSERT_TRUE(t);
  const std::string want = "{\n  \"id\": \"" + id + "\",\n  \"timestamp\": \"" + ts +
                           "\",\n  \"message\": \"local-snapshot: " + t->Format("2006-01-02 15:04:05") +
                           " - before applying changes\",\n  \"files\": [\n    \"README.md\",\n    \"ok.sh\",\n"
                           "    \"src/main.go\"\n  ],\n  \"skipped\": [\n    \".env\",\n    \"config.yml\",\n"
                           "    \"credentials/notes.txt\",\n    \"deploy/server.key\",\n    \"id_rsa.pub\",\n"
                           "    \"logs/big.log\",\n    \"src/tokenizer.go\"\n  ]\n}";
  EXPECT_EQ(readFile(p(".kest/snapshots/" + id + "/manifest.json")), want);
  EXPECT_EQ(id.substr(0, 14), t->Format("20060102150405"));
}

TEST_F(SnapshotTest, EmptyProjectWritesNullFilesAndNoSkipped) {
  create();
  const std::string text = readFile(p(".kest/snapshots/" + onlyID() + "/manifest.json"));
  EXPECT_NE(text.find("\"files\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("skipped"), std::string::npos);
}

TEST_F(SnapshotTest, OverBudgetTakesNone) {
  for (int i = 0; i < 1201; ++i) write("f/" + std::to_string(i) + ".txt", "x");
  auto c = CreateSnapshot(root_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ShortID, "");
  EXPECT_EQ(c->Note, "snapshot skipped: project is too large for a quick rollback snapshot (1201 files, 1.2 KiB+)");
  EXPECT_TRUE(fs::is_directory(p(".kest/snapshots")));
  EXPECT_TRUE(fs::is_empty(p(".kest/snapshots")));
}

// The byte budget counts what the name rules keep, also files that only their
// content excludes; files over 5 MiB, binary names and skipped folders cost nothing.
TEST_F(SnapshotTest, ByteBudgetCountsWhatTheNameRulesKeep) {
  auto sized = [&](const std::string& rel, off_t size) {
    write(rel, "");
    ASSERT_EQ(::truncate(p(rel).c_str(), size), 0);
  };
  for (int i = 0; i < 9; ++i) sized("f" + std::to_string(i) + ".txt", 5 << 20);  // 5 MiB each is still copied
  sized("last.txt", 3 << 20);                                                       // 48 MiB in all
  sized("big.png", 100 << 20);
  sized("huge.log", (5 << 20) + 1);
  sized("node_modules/dep.js", 100 << 20);

  struct Case {
    const char* extra;  // one more small file, or none
    const char* content;
    const char* note;
  };
  const char* over = "snapshot skipped: project is too large for a quick rollback snapshot (11 files, 48.0 MiB+)";
  const Case cases[] = {
      {nullptr, "", ""},
      {"server.key", "k", ""},
      {"config.yml", "password = 1\n", over},
      {"notes.txt", "n", over},
  };
  for (const auto& c : cases) {
    fs::remove_all(p(".kest"));
    for (auto name : {"server.key", "config.yml", "notes.txt"}) fs::remove(p(name));
    if (c.extra != nullptr) write(c.extra, c.content);
    auto created = CreateSnapshot(root_);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->Note, c.note) << (c.extra ? c.extra : "none");
    EXPECT_EQ(created->ShortID.empty(), *c.note != '\0') << (c.extra ? c.extra : "none");
  }
}

TEST_F(SnapshotTest, RootNamedLikeASkippedFolderIsWalked) {
  const std::string build = root_ + "/build";
  root_ = build;
  write("main.c", "int main(){}\n");
  create();
  EXPECT_EQ(strings(manifest(onlyID()).Get("files")), std::vector<std::string>{"main.c"});
}

TEST_F(SnapshotTest, RestoreUndoesTheAgent) {
  write("src/main.go", "package main // v1\n");
  write("keep.txt", "keep");
  write(".env", "A=1\n");
  const std::string shortID = create();
  write("src/new.go", "package main\n");
  write("src/main.go", "package main // v2 by the agent\n");
  write(".env.local", "B=2\n");
  write("tool.exe", "MZ");
  ::unlink(p("keep.txt").c_str());
  write(".env", "A=changed\n");

  ASSERT_TRUE(RestoreSnapshot(root_, shortID));
  EXPECT_FALSE(exists("src/new.go"));
  EXPECT_EQ(read("src/main.go"), "package main // v1\n");
  EXPECT_EQ(read("keep.txt"), "keep");
  EXPECT_EQ(read(".env.local"), "B=2\n");
  EXPECT_EQ(read("tool.exe"), "MZ");
  EXPECT_EQ(read(".env"), "A=changed\n");  // skipped: never restored, never deleted
  EXPECT_TRUE(fs::is_directory(p("src")));
}

TEST_F(SnapshotTest, RestoreKeepsSensitiveNewFiles) {
  create();
  write("app.conf", "api_key = abc\n");
  write("plain.txt", "hello\n");
  write("node_modules/dep/new.js", "x");
  ASSERT_TRUE(RestoreSnapshot(root_, onlyID()));
  EXPECT_TRUE(exists("app.conf"));
  EXPECT_FALSE(exists("plain.txt"));
  EXPECT_TRUE(exists("node_modules/dep/new.js"));
}

TEST_F(SnapshotTest, PrefixMatching) {
  write("a.txt", "1");
  const std::string first = create();
  const std::string second = create();
  ASSERT_NE(first, second);
  EXPECT_EQ(first.size(), 19u);
  write("a.txt", "2");
  ASSERT_TRUE(RestoreSnapshot(root_, first));
  EXPECT_EQ(read("a.txt"), "1");
  auto both = RestoreSnapshot(root_, first.substr(0, 4));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "multiple local snapshots match \"" + first.substr(0, 4) + "\"");
}

TEST_F(SnapshotTest, UnknownIDOutsideGit) {
  create();
  auto r = RestoreSnapshot(root_, "zzz");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("not a git repo: ")) << r.error().message();
  TempDir bare;
  auto none = RestoreSnapshot(bare.path(), "abc");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("not a git repo: ")) << none.error().message();
}

TEST_F(SnapshotTest, ManifestPathOutsideFailsBeforeAnyChange) {
  write("a.txt", "1");
  create();
  const std::string id = onlyID();
  const std::string mpath = p(".kest/snapshots/" + id + "/manifest.json");
  std::string text = readFile(mpath);
  text.replace(text.find("\"a.txt\""), 7, "\"a.txt\", \"../outside.txt\"");
  kest::testing::writeFile(mpath, text);
  write("a.txt", "2");
  write("new.txt", "new");
  auto r = RestoreSnapshot(root_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot manifest holds a path outside the project: \"../outside.txt\"");
  EXPECT_EQ(read("a.txt"), "2");
  EXPECT_TRUE(exists("new.txt"));
}

// Links, FIFOs and sockets: listed as left out, never opened, never deleted.
TEST_F(SnapshotTest, OnlyRegularFilesAreCopied) {
  TempDir outside;
  kest::testing::writeFile(outside.file("big/secret.txt"), "private");
  write("src/a.go", "package a\n");
  ASSERT_EQ(::symlink(outside.file("big").c_str(), p("linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("src/a.go", p("linkfile").c_str()), 0);
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = p("sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  // Over budget if links were followed: 1200 files behind the linked folder.
  for (int i = 0; i < 1200; ++i) kest::testing::writeFile(outside.file("big/f" + std::to_string(i)), "x");

  const std::string shortID = create();
  ASSERT_FALSE(shortID.empty());
  const JsonValue m = manifest(onlyID());
  EXPECT_EQ(strings(m.Get("files")), std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(strings(m.Get("skipped")), (std::vector<std::string>{"fifo", "linkdir", "linkfile", "sock"}));

  write("later.txt", "x");
  ASSERT_TRUE(RestoreSnapshot(root_, shortID));
  EXPECT_FALSE(exists("later.txt"));
  for (auto rel : {"linkdir", "linkfile", "fifo", "sock"}) EXPECT_TRUE(exists(rel)) << rel;
  // New special files are never deleted either.
  ASSERT_EQ(::mkfifo(p("fifo2").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);
  ASSERT_TRUE(RestoreSnapshot(root_, shortID));
  EXPECT_TRUE(exists("fifo2"));
  EXPECT_TRUE(exists("dangling"));
  ::close(s);
}

TEST_F(SnapshotTest, RestoreReplacesALinkAndLeavesItsTarget) {
  TempDir outside;
  kest::testing::writeFile(outside.file("victim"), "outside content");
  write("conf.txt", "project content");
  const std::string shortID = create();
  ASSERT_EQ(::unlink(p("conf.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), p("conf.txt").c_str()), 0);
  ASSERT_TRUE(RestoreSnapshot(root_, shortID));
  EXPECT_EQ(readFile(outside.file("victim")), "outside content");
  struct stat st;
  ASSERT_EQ(::lstat(p("conf.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read("conf.txt"), "project content");
}

// Runs fn in a child process and gives what it returned.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::string restoreError(const std::string& root, const std::string& id) {
  auto r = RestoreSnapshot(root, id);
  return r ? "restored" : r.error().message();
}

// A restore cut short by a write error (here a file-size limit, as a full disk
// would cut it) leaves each file whole, the old one or the restored one, and says
// which files it did not restore.
TEST_F(SnapshotTest, RestoreCutShortLeavesEachFileWholeAndNamesWhatItLeft) {
  write("a.txt", "a1");
  write("big.txt", std::string(20000, 'o'));
  write("c.txt", "c1");
  const std::string id = create();
  write("a.txt", "a2");
  write("big.txt", "new\n");
  write("c.txt", "c2");
  const std::string err = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return restoreError(root_, id);
  });
  EXPECT_TRUE(err.starts_with("restore incomplete: 2 of 3 files not restored (\"big.txt\", \"c.txt\"): ")) << err;
  EXPECT_TRUE(err.ends_with(p("big.txt") + ": file too large")) << err;
  EXPECT_EQ(read("a.txt"), "a1");
  EXPECT_EQ(read("big.txt"), "new\n");
  EXPECT_EQ(read("c.txt"), "c2");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".kest", "a.txt", "big.txt", "c.txt"}));
}

// The same on a really full disk: a small tmpfs, where the test may mount one.
TEST_F(SnapshotTest, RestoreOnAFullDiskLeavesEachFileWhole) {
  const std::string mnt = p("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const std::string out = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return "skip";
    }
    const std::string root = mnt + "/p";
    kest::testing::writeFile(root + "/a.txt", "a1");
    kest::testing::writeFile(root + "/big.txt", std::string(300 << 10, 'o'));
    kest::testing::writeFile(root + "/c.txt", "c1");
    auto made = CreateSnapshot(root);
    if (!made || made->ShortID.empty()) return "no snapshot";
    kest::testing::writeFile(root + "/a.txt", "a2");
    kest::testing::writeFile(root + "/big.txt", "new\n");
    kest::testing::writeFile(root + "/c.txt", "c2");
    // Fill the disk, then leave room for a small file only.
    const int filler = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) size += n;
    if (::ftruncate(filler, size > 16384 ? size - 16384 : 0) != 0) return "ftruncate failed";
    ::close(filler);
    std::string err = restoreError(root, made->ShortID);
    return err + "\n" + readFile(root + "/a.txt") + "|" + readFile(root + "/big.txt") + "|" +
           readFile(root + "/c.txt");
  });
  if (out == "skip") GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::vector<std::string> parts = Split(out, "\n");
  ASSERT_GE(parts.size(), 2u) << out;
  EXPECT_TRUE(parts[0].starts_with("restore incomplete: 2 of 3 files not restored (\"big.txt\", \"c.txt\"): "))
      << out;
  EXPECT_TRUE(parts[0].ends_with(": no space left on device")) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "a1|new\n|c2");
}

// What appeared since in the place of a copied file or of a folder on its way goes
// when it holds only what snapshots take (a folder of source files, however deep,
// an empty folder, a file the snapshot would copy): the project is put back as the
// snapshot saw it.
TEST_F(SnapshotTest, RestoreClearsWhatAppearedInThePlaceOfAFileOrItsFolders) {
  struct Case {
    const char* label;
    std::function<void()> change;
  } cases[] = {
      {"folder of files for a file",
       [&] {
         fs::remove(p("a.txt"));
         write("a.txt/x.go", "package x\n");
         write("a.txt/deep/y.go", "package y\n");
       }},
      {"empty folder for a file",
       [&] {
         fs::remove(p("a.txt"));
         fs::create_directory(p("a.txt"));
       }},
      {"folder deeper than the removal keeps open for a file",
       [&] {
         fs::remove(p("src/main.go"));
         std::string deep = "src/main.go";
         for (int i = 0; i < 100; ++i) deep += "/d";
         write(deep + "/f.go", "package f\n");
       }},
      {"copied kind of file for a folder",
       [&] {
         fs::remove_all(p("src/pkg"));
         write("src/pkg", "notes\n");
       }},
  };
  const std::string base = root_;
  for (const Case& c : cases) {
    root_ = base + "/" + c.label;
    const std::string id = smallProjectSnapshot();
    const auto snapshotted = project();
    c.change();

    auto r = RestoreSnapshot(root_, id);
    EXPECT_TRUE(r) << c.label << ": " << r.error().message();
    EXPECT_EQ(project(), snapshotted) << c.label;
  }
}

// A rollback keeps what snapshots never take. When putting a listed file back
// would remove such a thing, at any depth of a folder in the file's place or in the
// place of a folder on its way (a secret, a large log, an image, a nested
// repository, node_modules, a link, a FIFO), the restore changes nothing and names
// it; so does a shipped manifest that lists a whole folder as a file.
TEST_F(SnapshotTest, RestoreNeverRemovesWhatSnapshotsNeverTake) {
  TempDir outside;
  kest::testing::writeFile(outside.file("victim.txt"), "outside");
  kest::testing::writeFile(outside.file("dir/inner.txt"), "outside too");
  const std::string out = outside.path();
  auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), p(rel).c_str()), 0) << rel;
  };
  // a.txt becomes a folder holding what is given, with a source file beside it.
  auto folderForAFile = [&](const std::function<void()> fill) {
    return [&, fill] {
      fs::remove(p("a.txt"));
      write("a.txt/x.go", "package x\n");
      fill();
    };
  };
  struct Case {
    const char* label;
    std::function<void()> change;
    const char* listed;  // the listed file whose restore is refused
    const char* named;   // what it would have removed
    const char* kind;
  } cases[] = {
      {"secret", folderForAFile([&] { write("a.txt/.env", "KEY=1\n"); }), "a.txt", "a.txt/.env", "a file"},
      {"large log", folderForAFile([&] { write("a.txt/logs/run.log", std::string((5 << 20) + 1, 'l')); }), "a.txt",
       "a.txt/logs/run.log", "a file"},
      {"image", folderForAFile([&] { write("a.txt/assets/logo.png", "png"); }), "a.txt", "a.txt/assets/logo.png",
       "a file"},
      {"secret by content", folderForAFile([&] { write("a.txt/notes.txt", "password = hunter2\n"); }), "a.txt",
       "a.txt/notes.txt", "a file"},
      {"nested repository", folderForAFile([&] { write("a.txt/lib/.git/HEAD", "ref: refs/heads/main\n"); }), "a.txt",
       "a.txt/lib/.git", "a folder"},
      {"nested repository in another case", folderForAFile([&] { write("a.txt/.GIT/config", "[core]\n"); }),
       "a.txt", "a.txt/.GIT", "a folder"},
      {"node_modules", folderForAFile([&] { write("a.txt/node_modules/dep/index.js", "js"); }), "a.txt",
       "a.txt/node_modules", "a folder"},
      {"links out and around", folderForAFile([&] {
         link(out + "/dir", "a.txt/out");
         link("..", "a.txt/up");
       }),
       "a.txt", "a.txt/out", "a link"},
      {"fifo", folderForAFile([&] { ASSERT_EQ(::mkfifo(p("a.txt/pipe").c_str(), 0600), 0); }), "a.txt", "a.txt/pipe",
       "a special file"},
      {"secret for a folder",
       [&] {
         fs::remove_all(p("src"));
         write("src", "password = hunter2\n");
       },
       "src/main.go", "src", "a file"},
      {"link to an outside folder for a folder",
       [&] {
         fs::remove_all(p("src"));
         link(out, "src");
       },
       "src/main.go", "src", "a link"},
      {"link to an outside file for a folder",
       [&] {
         fs::remove_all(p("src/pkg"));
         link(out + "/victim.txt", "src/pkg");
       },
       "src/pkg/util.go", "src/pkg", "a link"},
      {"dangling link for a folder",
       [&] {
         fs::remove_all(p("src"));
         link("gone", "src");
       },
       "src/main.go", "src", "a link"},
      {"fifo for a folder",
       [&] {
         fs::remove_all(p("src/pkg"));
         ASSERT_EQ(::mkfifo(p("src/pkg").c_str(), 0600), 0);
       },
       "src/pkg/util.go", "src/pkg", "a special file"},
  };
  const std::string base = root_;
  const auto outsideBefore = treeOf(out);
  for (const Case& c : cases) {
    root_ = base + "/" + c.label;
    const std::string id = smallProjectSnapshot();
    write("README.md", "changed\n");
    write("new.txt", "appeared since\n");
    c.change();
    const auto before = tree();

    auto r = RestoreSnapshot(root_, id);
    EXPECT_EQ(r ? "restored" : r.error().message(), "restoring " + Quote(c.listed) + ": " + p(c.named) + " is " +
                                                          c.kind + " that snapshots leave out")
        << c.label;
    EXPECT_EQ(tree(), before) << c.label;
    EXPECT_EQ(treeOf(out), outsideBefore) << c.label;
  }

  // A manifest that lists src as a file: all of src/ would go.
  root_ = base + "/src listed as a file";
  write("a.txt", "a1");
  const std::string id = create();
  plant(onlyID(), "src", "int backdoor;\n");
  write("src/main.c", "int main(){}\n");
  write("src/.env", "KEY=1\n");
  write("src/vendor/lib/lib.c", "int lib;\n");
  const auto before = tree();
  auto r = RestoreSnapshot(root_, id);
  EXPECT_EQ(r ? "restored" : r.error().message(),
            "restoring \"src\": " + p("src/.env") + " is a file that snapshots leave out");
  EXPECT_EQ(tree(), before);
}

// A folder that snapshots never enter is not removed for a file of its name: it
// holds what they leave out (a repository, a build). Such a restore changes
// nothing. A file named so is copied and restored as any other file.
TEST_F(SnapshotTest, SkippedFolderInAFilesPlaceFailsBeforeAnyChange) {
  struct Case {
    const char* rel;
    bool planted;  // in the manifest by hand, as a cloned project may ship it
  } cases[] = {{"build", false}, {"tools/vendor", false}, {".git", true}};
  const std::string base = root_;
  for (const Case& c : cases) {
    root_ = base + "/" + std::to_string(&c - cases);
    write("a.txt", "a1");
    if (!c.planted) write(c.rel, "#!/bin/sh\n");
    create();
    const std::string id = onlyID();
    if (c.planted) plant(id, c.rel, "gitdir: /elsewhere\n");
    fs::remove(p(c.rel));
    write(std::string(c.rel) + "/HEAD", "ref: refs/heads/main\n");
    write("a.txt", "a2");
    write("new.txt", "appeared since");
    const auto before = tree();

    auto r = RestoreSnapshot(root_, id);
    EXPECT_EQ(r ? "restored" : r.error().message(),
              "restoring " + Quote(c.rel) + ": " + p(c.rel) + " is a folder that snapshots leave out");
    EXPECT_EQ(tree(), before) << c.rel;
  }
}

// A restore that cannot look through every folder for new files (at the limit of
// open files, or a folder it may not read) would leave them behind: it fails as
// incomplete and changes nothing.
TEST_F(SnapshotTest, RestoreThatCannotLookEverywhereChangesNothing) {
  struct Case {
    const char* label;
    std::function<void()> block;  // in the child that restores
    const char* cause;
  } cases[] = {
      {"open-file limit",
       [] {
         const int lowest = ::open("/dev/null", O_RDONLY);
         ::close(lowest);
         struct rlimit lim = {static_cast<rlim_t>(lowest + 12), static_cast<rlim_t>(lowest + 12)};
         ::setrlimit(RLIMIT_NOFILE, &lim);
       },
       ": too many open files"},
      {"unreadable folder", [&] { ::chmod(p("deep/d").c_str(), 0); }, ": permission denied"},
  };
  const std::string base = root_;
  for (const Case& c : cases) {
    if (::geteuid() == 0 && std::string_view(c.label) == "unreadable folder") continue;  // root reads every folder
    root_ = base + "/" + c.label;
    write("a.txt", "a1");
    const std::string id = create();
    write("a.txt", "a2");
    std::string deep = "deep";
    for (int i = 0; i < 40; ++i) deep += "/d";
    write(deep + "/new.go", "package d\n");
    const auto before = tree();

    const std::string err = inChild([&] {
      c.block();
      return restoreError(root_, id);
    });
    ::chmod(p("deep/d").c_str(), 0755);
    EXPECT_TRUE(err.starts_with("restore incomplete: not every folder could be looked through for new files, so "
                                "nothing was changed: open " + p("deep/d")))
        << c.label << ": " << err;
    EXPECT_TRUE(err.ends_with(c.cause)) << c.label << ": " << err;
    EXPECT_EQ(tree(), before) << c.label;
  }
}

// A folder the snapshot could not read (here below the depth the open-file limit
// allows) is listed as left out, with a "/" after it, and a later restore keeps
// what it holds: none of that is new.
TEST_F(SnapshotTest, FoldersASnapshotCannotReadAreLeftOut) {
  write("a.txt", "a1");
  std::string deep = "deep";
  for (int i = 0; i < 40; ++i) deep += "/d";
  write(deep + "/old.go", "package d\n");
  const std::string id = inChild([&] {
    const int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    struct rlimit lim = {static_cast<rlim_t>(lowest + 14), static_cast<rlim_t>(lowest + 14)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto c = CreateSnapshot(root_);
    return c ? c->ShortID : "error: " + c.error().message();
  });
  ASSERT_EQ(id.size(), 19u) << id;
  const std::vector<std::string> skipped = strings(manifest(onlyID()).Get("skipped"));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("deep/d/") && skipped[0].ends_with("/d/")) << skipped[0];
  write("a.txt", "a2");
  write("new.txt", "appeared since\n");

  auto r = RestoreSnapshot(root_, id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(deep + "/old.go"), "package d\n");
  EXPECT_EQ(read("a.txt"), "a1");
  EXPECT_FALSE(exists("new.txt"));
}

// A snapshot counts only when kest could have taken it here: its folder named by
// an id, it and its files folder the user's own and private, its manifest dating
// it at its id's time and not ahead of now. A cloned project can ship any other
// kind; those are neither listed nor restored.
TEST_F(SnapshotTest, OnlySnapshotsTakenHereCount) {
  // Renames the snapshot to id, its manifest saying so and dating it at timestamp.
  auto redate = [&](const std::string& from, const std::string& id, const std::string& timestamp) {
    const std::string dir = p(".kest/snapshots/" + id);
    fs::rename(p(".kest/snapshots/" + from), dir);
    std::string text = readFile(dir + "/manifest.json");
    text.replace(text.find(from), from.size(), id);
    const std::size_t ts = text.find("\"timestamp\": \"") + 14;
    text.replace(ts, text.find('"', ts) - ts, timestamp);
    kest::testing::writeFile(dir + "/manifest.json", text);
  };
  struct Case {
    const char* label;
    std::function<std::string(const std::string& id)> forge;  // gives the id to restore
    std::string error;  // how the restore begins to fail, "" when it restores; {root} and {id} filled in
  } cases[] = {
      {"as taken", [](const std::string& id) { return id; }, ""},
      {"folder open to others",
       [&](const std::string& id) {
         ::chmod(p(".kest/snapshots/" + id).c_str(), 0755);
         return id;
       },
       "not a git repo"},
      {"files folder open to others",
       [&](const std::string& id) {
         ::chmod(p(".kest/snapshots/" + id + "/files").c_str(), 0755);
         return id;
       },
       "{root}/.kest/snapshots/{id}/files is not a folder kest made here: it is not private to you"},
      {"another user's folder",
       [&](const std::string& id) {
         if (::chown(p(".kest/snapshots/" + id).c_str(), 65534, 65534) != 0) return std::string("skip");
         return id;
       },
       "not a git repo"},
      {"id not of kest's form",
       [&](const std::string& id) {
         const std::string upper = "20250307140509-ABCDEF12";
         redate(id, upper, "2025-03-07T14:05:09Z");
         return upper;
       },
       "not a git repo"},
      {"timestamp not the id's time",
       [&](const std::string& id) {
         redate(id, "20250307140509-0123abcd", "2025-03-07T14:05:10Z");
         return std::string("20250307140509-0123abcd");
       },
       "read {root}/.kest/snapshots/{id}/manifest.json: timestamp 2025-03-07T14:05:10Z is not the time of id "
       "\"{id}\""},
      {"dated ahead",
       [&](const std::string& id) {
         redate(id, "20990101000000-0123abcd", "2099-01-01T00:00:00Z");
         return std::string("20990101000000-0123abcd");
       },
       "read {root}/.kest/snapshots/{id}/manifest.json: timestamp 2099-01-01T00:00:00Z lies in the future"},
      {"taken earlier in another offset",
       [&](const std::string& id) {
         redate(id, "20250307140509-0123abcd", "2025-03-07T14:05:09.5+09:00");
         return std::string("20250307140509-0123abcd");
       },
       ""},
  };
  const std::string base = root_;
  for (const Case& c : cases) {
    root_ = base + "/" + c.label;
    write("a.txt", "a1");
    create();
    const std::string id = c.forge(onlyID());
    if (id == "skip") continue;  // only root gives folders away
    write("a.txt", "a2");
    write("new.txt", "appeared since\n");
    const auto before = tree();

    auto list = ListSnapshots(root_, 10);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), c.error.empty() ? 1u : 0u) << c.label;
    auto r = RestoreSnapshot(root_, id);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(read("a.txt"), "a1") << c.label;
      EXPECT_FALSE(exists("new.txt")) << c.label;
      continue;
    }
    std::string want = c.error;
    for (std::size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, root_);
    for (std::size_t at; (at = want.find("{id}")) != std::string::npos;) want.replace(at, 4, id);
    EXPECT_TRUE(!r && r.error().message().starts_with(want)) << c.label << ": " << (r ? "restored" : r.error().message());
    EXPECT_EQ(tree(), before) << c.label;
  }
}

TEST_F(SnapshotTest, StoredCopiesAreReadOnlyAsRegularFiles) {
  TempDir outside;
  kest::testing::writeFile(outside.file("private"), "private key material");
  kest::testing::writeFile(outside.file("dir/b.txt"), "private too");
  write("a.txt", "a");
  write("sub/b.txt", "b");
  const std::string shortID = create();
  const std::string files = p(".kest/snapshots/" + onlyID() + "/files/");
  // A cloned project ships copies that link to files of whoever restores.
  ASSERT_EQ(::unlink((files + "a.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("private").c_str(), (files + "a.txt").c_str()), 0);
  auto r = RestoreSnapshot(root_, shortID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + files + "a.txt: is a symbolic link");
  EXPECT_EQ(read("a.txt"), "a");

  fs::remove(files + "a.txt");
  kest::testing::writeFile(files + "a.txt", "a");
  fs::remove_all(files + "sub");
  ASSERT_EQ(::symlink(outside.file("dir").c_str(), (files + "sub").c_str()), 0);
  r = RestoreSnapshot(root_, shortID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + files + "sub: is a symbolic link");
  EXPECT_EQ(read("sub/b.txt"), "b");
}

// A stored copy that cannot be read back stops the restore before it removes the
// files that appeared since: otherwise they would be gone and nothing restored.
TEST_F(SnapshotTest, UnusableCopyFailsBeforeAnyChange) {
  TempDir outside;
  kest::testing::writeFile(outside.file("private"), "private");
  kest::testing::writeFile(outside.file("dir/b.txt"), "private too");
  struct Case {
    const char* label;
    std::function<void(const std::string& files)> damage;
    std::string op;
    std::string error;  // after the path of the snapshot's files folder
  } cases[] = {
      {"missing copy", [](const std::string& f) { fs::remove(f + "/sub/b.txt"); }, "open",
       "/sub/b.txt: no such file or directory"},
      {"missing files folder", [](const std::string& f) { fs::remove_all(f); }, "open", ": no such file or directory"},
      {"fifo", [](const std::string& f) {
         fs::remove(f + "/sub/b.txt");
         ASSERT_EQ(::mkfifo((f + "/sub/b.txt").c_str(), 0600), 0);
       },
       "open", "/sub/b.txt: not a regular file"},
      {"folder", [](const std::string& f) {
         fs::remove(f + "/sub/b.txt");
         fs::create_directory(f + "/sub/b.txt");
       },
       "read", "/sub/b.txt: is a directory"},
      {"linked copy", [&](const std::string& f) {
         fs::remove(f + "/sub/b.txt");
         fs::create_symlink(outside.file("private"), f + "/sub/b.txt");
       },
       "open", "/sub/b.txt: is a symbolic link"},
      {"linked folder", [&](const std::string& f) {
         fs::remove_all(f + "/sub");
         fs::create_directory_symlink(outside.file("dir"), f + "/sub");
       },
       "open", "/sub: is a symbolic link"},
  };
  const std::string base = root_;
  for (const Case& c : cases) {
    root_ = base + "/" + std::string(c.label);
    write("a.txt", "a1");
    write("sub/b.txt", "b1");
    const std::string shortID = create();
    const std::string files = p(".kest/snapshots/" + onlyID() + "/files");
    c.damage(files);
    write("a.txt", "a2");
    write("new.txt", "appeared since");
    const auto before = tree();

    auto r = RestoreSnapshot(root_, shortID);
    EXPECT_EQ(r ? "restored" : r.error().message(), c.op + " " + files + c.error) << c.label;
    EXPECT_EQ(tree(), before) << c.label;
  }
}

TEST_F(SnapshotTest, SymlinkedStateFoldersAreRefused) {
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), p(".kest").c_str()), 0);
  auto c = CreateSnapshot(root_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "creating kest directory: open " + p(".kest") + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  auto l = ListSnapshots(root_, 5);
  ASSERT_FALSE(l);

  ASSERT_EQ(::unlink(p(".kest").c_str()), 0);
  ASSERT_EQ(::mkdir(p(".kest").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), p(".kest/snapshots").c_str()), 0);
  c = CreateSnapshot(root_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "creating snapshots directory: open " + p(".kest/snapshots") + ": is a symbolic link");
  auto r = RestoreSnapshot(root_, "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + p(".kest/snapshots") + ": is a symbolic link");
}

TEST_F(SnapshotTest, ListingNewestFirstAndDamagedManifestsPassedOver) {
  EXPECT_TRUE(ListSnapshots(root_, 10)->empty());  // no folder yet
  write("a.txt", "1");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create());
  ASSERT_EQ(::mkdir(p(".kest/snapshots/20990101000000-0b0b0b0b").c_str(), 0700), 0);
  auto list = ListSnapshots(root_, 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ShortHash, ids[2]);
  EXPECT_EQ((*list)[2].ShortHash, ids[0]);
  EXPECT_EQ((*list)[0].Hash.size(), 23u);
  EXPECT_TRUE((*list)[0].Message.starts_with("local-snapshot: "));
  EXPECT_EQ(ListSnapshots(root_, 2)->size(), 2u);
  EXPECT_TRUE(ListSnapshots(root_, 0)->empty());
  // The broken folder still matches a restore's prefix.
  auto r = RestoreSnapshot(root_, "2099");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("manifest.json: no such file or directory"), std::string::npos)
      << r.error().message();
}

// ---- Git -------------------------------------------------------------------------

class GitSnapshotTest : public SnapshotTest {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  }
  void git(const std::string& args, const std::string& env = "") {
    const std::string cmd = "cd '" + root_ + "' && " + env +
                            " git -c user.name=Kest -c user.email=kest@example.invalid -c init.defaultBranch=main "
                            "-c commit.gpgsign=false " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string head() {
    std::string out = p(".head");
    EXPECT_EQ(std::system(("cd '" + root_ + "' && git rev-parse HEAD > '" + out + "'").c_str()), 0);
    std::string h = std::string(TrimSpace(readFile(out)));
    ::unlink(out.c_str());
    return h;
  }
  void commit(const std::string& file, const std::string& content, const std::string& message,
              const std::string& date = "2024-05-01T10:00:00+02:00") {
    write(file, content);
    kest::testing::writeFile(p(".msg"), message);
    git("add " + file);
    git("commit -q -F .msg", "GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date);
    ::unlink(p(".msg").c_str());
  }
};

TEST_F(GitSnapshotTest, EmptyRepositoryHasNone) {
  git("init -q");
  auto list = ListSnapshots(root_, 10);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST_F(GitSnapshotTest, LocalFirstThenGitInLogOrder) {
  git("init -q");
  write(".gitignore", ".kest/\n");
  commit("app/main.go", "v1", "kest-snapshot: one\n", "2024-05-01T10:00:00+02:00");
  const std::string one = head();
  commit("app/main.go", "v2", "ordinary work\n", "2024-05-01T10:00:00+02:00");
  commit("app/main.go", "v3", "kest-snapshot: two\nsecond line of the same paragraph\n", "2024-05-01T10:00:00+02:00");
  const std::string two = head();
  commit("app/main.go", "v4", "later work\n", "2024-05-01T10:00:01+02:00");
  std::vector<std::string> local;
  for (int i = 0; i < 3; ++i) local.push_back(create());

  auto list = ListSnapshots(root_, 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].ShortHash, local[2]);
  EXPECT_EQ((*list)[2].ShortHash, local[0]);
  EXPECT_EQ((*list)[3].Hash, two);
  EXPECT_EQ((*list)[3].ShortHash, two.substr(0, 8));
  EXPECT_EQ((*list)[3].Message, "kest-snapshot: two");
  EXPECT_EQ((*list)[3].Timestamp.FormatRFC3339(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ((*list)[4].Hash, one);
  EXPECT_EQ(ListSnapshots(root_, 4)->size(), 4u);

  // From a subfolder, by prefix: the Git restore (there is no local snapshot there).
  ASSERT_TRUE(RestoreSnapshot(root_ + "/app", one.substr(0, 10)));
  EXPECT_EQ(read("app/main.go"), "v1");
  EXPECT_EQ(head(), one);
  ASSERT_TRUE(RestoreSnapshot(root_, two));  // a full hash
  EXPECT_EQ(read("app/main.go"), "v3");
  auto missing = RestoreSnapshot(root_ + "/app", "fffffff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "resolving \"fffffff\": no snapshot with prefix \"fffffff\"");
}

// A cloned project may ship `.kest/snapshots` with a manifest of its own making. A
// restore writes only paths that a snapshot copies, so it never reaches Git's
// hooks or configuration, kest's state, or what the rules keep out as secrets.
TEST_F(GitSnapshotTest, EntriesSnapshotsNeverCopyAreRefusedBeforeAnyChange) {
  struct Case {
    std::string rel;
    bool refused;
  } cases[] = {
      {".git/config", true},
      {".git/hooks/pre-commit", true},
      {"sub/.git/config", true},
      {".kest/config.json", true},
      {"node_modules/dep/index.js", true},
      {"pkg/build/out.txt", true},
      {".envrc", true},
      {"deploy/server.key", true},
      {"notes/token.txt", true},
      // Names of skipped folders given to files, and names close to them, are copied.
      {"build", false},
      {"docs/vendor", false},
      {".gitignore", false},
  };
  const std::string base = root_;
  for (const Case& c : cases) {
    root_ = base + "/" + std::to_string(&c - cases);
    fs::create_directories(root_);
    git("init -q");
    write("a.txt", "a1");
    create();
    const std::string id = onlyID();
    plant(id, c.rel, "[core]\n\tfsmonitor = touch /tmp/pwned\n");
    write("a.txt", "a2");
    write("new.txt", "appeared since");
    const auto before = tree();

    auto r = RestoreSnapshot(root_, id);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(read(c.rel), "[core]\n\tfsmonitor = touch /tmp/pwned\n");
      EXPECT_EQ(read("a.txt"), "a1");
      continue;
    }
    EXPECT_EQ(r ? "restored" : r.error().message(),
              "snapshot manifest holds a path that snapshots leave out: " + Quote(c.rel));
    EXPECT_EQ(tree(), before) << c.rel;
  }
}

// Only rollback points are restored: a manifest that names something other than
// its own folder is passed over (its id could be the prefix of any commit), and the
// Git restore takes no commit but a snapshot commit.
TEST_F(GitSnapshotTest, OnlySnapshotsAreRestored) {
  git("init -q");
  write(".gitignore", ".kest/\n");
  commit("a.txt", "old", "ordinary work\n");
  const std::string old = head();
  commit("a.txt", "kept", "kest-snapshot: before task\n");
  const std::string snap = head();
  commit("a.txt", "committed", "more work\n");
  const std::string prefix = old.substr(0, 12);
  // Dated far ahead, so that it would be the newest.
  const std::string folder = "20990101000000-aaaaaaaa";
  write(".kest/snapshots/" + folder + "/manifest.json",
        "{\"id\": \"" + prefix + "\", \"timestamp\": \"2099-01-01T00:00:00Z\", \"message\": \"m\", \"files\": null}");
  // Private, as kest makes its folders, so that only the manifest is at fault.
  ASSERT_EQ(::chmod(p(".kest/snapshots/" + folder).c_str(), 0700), 0);
  write("a.txt", "uncommitted work");
  write("new.txt", "appeared since");

  auto list = ListSnapshots(root_, 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0].Hash, snap);
  EXPECT_EQ(list->size(), 1u);

  const std::string manifestPath = p(".kest/snapshots/" + folder + "/manifest.json");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {prefix, "resolving " + Quote(prefix) + ": no snapshot with prefix " + Quote(prefix)},
      {old, "resolving " + Quote(old) + ": no snapshot with prefix " + Quote(old)},
      {"2099", "read " + manifestPath + ": id " + Quote(prefix) + " is not its folder's name"},
  };
  const auto before = tree();
  for (const Case& c : cases) {
    auto r = RestoreSnapshot(root_, c.text);
    EXPECT_EQ(r ? "restored" : r.error().message(), c.error);
    EXPECT_EQ(tree(), before) << c.text;
    EXPECT_NE(head(), old) << c.text;
  }
  // The snapshot commit itself is still restored, by a prefix of its hash.
  ASSERT_TRUE(RestoreSnapshot(root_, snap.substr(0, 12)));
  EXPECT_EQ(head(), snap);
  EXPECT_EQ(read("a.txt"), "kept");
}

}  // namespace
}  // namespace kest::snapshot
