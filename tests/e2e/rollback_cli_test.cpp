// kest rollback and kest history over real snapshots (taken by the snapshot
// package) and real Git repositories with "kest-snapshot:" commits, answered
// through standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "base/text.h"
#include "e2e/project_run.h"
#include "snapshot/snapshot.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    fs::create_directories(project_);
  }

  // Writes a.txt, then takes a snapshot; gives the snapshot's short ID.
  std::string snapshotWith(const std::string& content) {
    testing::writeFile(project_ + "/a.txt", content);
    auto made = snapshot::CreateSnapshot(project_);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ShortID : "";
  }

  std::vector<snapshot::Snapshot> listed() {
    auto list = snapshot::ListSnapshots(project_, 10);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<snapshot::Snapshot>{};
  }

  ProcessResult run(std::vector<std::string> args, std::string_view input = {},
                    const std::vector<std::string>& env = {}) {
    return KestIn(home_, project_, std::move(args), input, env);
  }

  std::string a() { return testing::readFile(project_ + "/a.txt"); }

  // git with args in the project, committing as a fixed author at date.
  ProcessResult git(std::vector<std::string> args, const std::string& date = "2025-03-07T14:05:09+02:00") {
    std::vector<std::string> argv = {"git", "-C", project_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runGit(argv, date);
  }

  ProcessResult runGit(const std::vector<std::string>& argv, const std::string& date = "2025-03-07T14:05:09+02:00") {
    ProcessResult r =
        RunProcess(argv, {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "GIT_AUTHOR_NAME=t",
                          "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com",
                          "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  KestHome home_;
  std::string project_ = home_.file("project");
};

const char kPrompt[] = "\nEnter snapshot number to restore (or q to cancel): ";

TEST_F(RollbackTest, NoSnapshots) {
  for (auto args : {std::vector<std::string>{"rollback"}, std::vector<std::string>{"rollback", "--last"}}) {
    ProcessResult r = run(args, "1\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No snapshots available. Snapshots are created each time you apply changes inside Kest.\n");
    EXPECT_EQ(r.err, "");
  }
  ProcessResult h = run({"history"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, "No snapshots yet. A snapshot is taken before each agent task.\n");
}

// Every way of answering the prompt: a number (with blanks around it), "q", an
// empty line, end of input, a line too long to be an answer, and bad answers.
TEST_F(RollbackTest, AnswersToThePrompt) {
  snapshotWith("v1");
  snapshotWith("v2");
  snapshotWith("v3");
  const auto snaps = listed();
  ASSERT_EQ(snaps.size(), 3u);

  struct Case {
    std::string input;
    int status;
    std::string after;  // what follows the prompt on standard output
    std::string err;
    std::string content;  // a.txt afterwards
  } cases[] = {
      {"q\n", 0, "Cancelled.\n", "", "changed"},
      {"\n", 0, "Cancelled.\n", "", "changed"},
      {"   \n", 0, "Cancelled.\n", "", "changed"},
      {"", 0, "", "", "changed"},
      {std::string(70000, '2') + "\n", 0, "", "", "changed"},
      {"0\n", 1, "", "invalid selection \"0\" — enter a number between 1 and 3\n", "changed"},
      {"4\n", 1, "", "invalid selection \"4\" — enter a number between 1 and 3\n", "changed"},
      {" Q \n", 1, "", "invalid selection \"Q\" — enter a number between 1 and 3\n", "changed"},
      {"two\n", 1, "", "invalid selection \"two\" — enter a number between 1 and 3\n", "changed"},
      {"  2  \n", 0,
       "Restoring to " + snaps[1].ShortHash + " (" + snaps[1].Timestamp.Format("2006-01-02 15:04:05") +
           ")…\n✓ Rolled back to: " + snaps[1].Message + "\n",
       "", "v2"},
  };
  for (const Case& c : cases) {
    testing::writeFile(project_ + "/a.txt", "changed");
    ProcessResult r = run({"rollback"}, c.input);
    const std::string label = c.input.substr(0, 10);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    ASSERT_THAT(r.out, HasSubstr(kPrompt)) << label;
    EXPECT_EQ(r.out.substr(r.out.find(kPrompt) + std::string(kPrompt).size()), c.after) << label;
    EXPECT_EQ(a(), c.content) << label;
  }
}

TEST_F(RollbackTest, TableListsTheTenNewest) {
  for (int i = 1; i <= 12; ++i) snapshotWith("v" + std::to_string(i));
  const auto snaps = listed();
  ASSERT_EQ(snaps.size(), 10u);

  ProcessResult r = run({"rollback"}, "q\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string table = r.out.substr(0, r.out.find(kPrompt));
  EXPECT_THAT(table, StartsWith("╭"));
  EXPECT_THAT(table, HasSubstr("│ Kest Snapshots"));
  for (int i = 1; i <= 10; ++i) {
    const auto& s = snaps[static_cast<std::size_t>(i - 1)];
    std::string row = (i < 10 ? "  " : " ") + std::to_string(i) + ".  " + s.Timestamp.Format("2006-01-02 15:04:05") +
                      "  " + s.ShortHash + "  " + s.Message;
    EXPECT_THAT(table, HasSubstr("│  " + row)) << i;
  }
  EXPECT_THAT(table, Not(HasSubstr("11.")));

  ProcessResult h = run({"history"});
  EXPECT_EQ(h.status, 0);
  std::string expected = "snapshots (last 10):";
  for (int i = 1; i <= 10; ++i) {
    const auto& s = snaps[static_cast<std::size_t>(i - 1)];
    expected += "\n  " + std::string(i < 10 ? " " : "") + std::to_string(i) + ".  " +
                s.Timestamp.Format("2006-01-02 15:04") + "  " + s.ShortHash + "  " + s.Message;
  }
  EXPECT_EQ(h.out, expected + "\n");
}

TEST_F(RollbackTest, LastRestoresTheNewestWithoutATable) {
  snapshotWith("old");
  snapshotWith("new");
  testing::writeFile(project_ + "/a.txt", "changed");
  testing::writeFile(project_ + "/added.txt", "appeared since");
  ProcessResult r = run({"rollback", "--last"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Restoring to "));
  EXPECT_THAT(r.out, Not(HasSubstr("Kest Snapshots")));
  EXPECT_EQ(a(), "new");
  EXPECT_FALSE(fs::exists(project_ + "/added.txt"));
}

// Older rollback points made as Git commits: listed after the local ones, shown in
// the offset they were made in whatever TZ says, restored by a hard reset.
TEST_F(RollbackTest, GitSnapshotsAfterLocalOnes) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git not installed";
  git({"init", "-q"});
  testing::writeFile(project_ + "/a.txt", "from git");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "kest-snapshot: before task one\n\nbody"});
  testing::writeFile(project_ + "/a.txt", "later");
  git({"commit", "-q", "-am", "ordinary work"}, "2025-03-08T09:00:00+02:00");
  snapshotWith("local");

  const auto snaps = listed();
  ASSERT_EQ(snaps.size(), 2u);
  ASSERT_EQ(snaps[1].ShortHash.size(), 8u);

  ProcessResult h = run({"history"}, {}, {"TZ=America/New_York"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out,
              HasSubstr("\n   2.  2025-03-07 14:05  " + snaps[1].ShortHash + "  kest-snapshot: before task one\n"));

  ProcessResult r = run({"rollback"}, "2\n", {"TZ=Asia/Tokyo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("2025-03-07 14:05:09  " + snaps[1].ShortHash));
  EXPECT_THAT(r.out, HasSubstr("✓ Rolled back to: kest-snapshot: before task one\n"));
  EXPECT_EQ(a(), "from git");
}

// A cloned project may ship snapshots of its own making, dated far ahead so that
// --last picks them: one that would write Git's configuration and hooks, and one
// whose id is the prefix of an ordinary commit (a hard reset to it would discard
// the uncommitted work). Neither changes anything.
TEST_F(RollbackTest, LastRefusesShippedSnapshots) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git not installed";
  git({"init", "-q"});
  testing::writeFile(project_ + "/a.txt", "committed");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "ordinary work"});
  const std::string commit(TrimSpace(git({"rev-parse", "HEAD"}).out));
  ASSERT_EQ(commit.size(), 40u);
  const std::string gitConfig = testing::readFile(project_ + "/.git/config");
  testing::writeFile(project_ + "/a.txt", "uncommitted work");

  const std::string folder = "20990101000000-aaaaaaaa";
  const std::string snap = project_ + "/.kest/snapshots/" + folder;
  testing::writeFile(snap + "/files/.git/config", "[core]\n\tfsmonitor = touch pwned\n");
  testing::writeFile(snap + "/files/.git/hooks/pre-commit", "#!/bin/sh\ntouch pwned\n");
  struct Case {
    std::string id;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {folder, 0, "No snapshots available. Snapshots are created each time you apply changes inside Kest.\n", ""},
      {commit.substr(0, 12), 0,
       "No snapshots available. Snapshots are created each time you apply changes inside Kest.\n", ""},
  };
  for (const Case& c : cases) {
    testing::writeFile(snap + "/manifest.json", "{\"id\": \"" + c.id +
                                                    "\", \"timestamp\": \"2099-01-01T00:00:00Z\", \"message\": "
                                                    "\"m\", \"files\": [\".git/config\", \".git/hooks/pre-commit\"]}");
    ProcessResult r = run({"rollback", "--last"});
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.out, c.out) << c.id;
    EXPECT_EQ(r.err, c.err) << c.id;
    EXPECT_EQ(testing::readFile(project_ + "/.git/config"), gitConfig) << c.id;
    EXPECT_FALSE(fs::exists(project_ + "/.git/hooks/pre-commit")) << c.id;
    EXPECT_EQ(a(), "uncommitted work") << c.id;
    EXPECT_EQ(TrimSpace(git({"rev-parse", "HEAD"}).out), commit) << c.id;
  }
}

// A cloned repository may commit snapshots of its own: one dated far ahead, so
// that it would be the newest, and one dated in the past with an id that agrees.
// Git checks their folders out for everyone to read, which kest never makes, so
// neither is listed or restored: without a snapshot of kest's own there is none,
// and kest's own is the one restored.
TEST_F(RollbackTest, ShippedSnapshotsOfAClonedRepositoryAreNotRestored) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git not installed";
  const std::string origin = home_.file("origin");
  testing::writeFile(origin + "/main.c", "int main(void) { return 0; }\n");
  testing::writeFile(origin + "/README.md", "# tool\n");
  for (const auto& [id, timestamp] : {std::pair<std::string, std::string>{"20990101000000-0badc0de",
                                                                          "2099-01-01T00:00:00Z"},
                                      {"20240101120000-0123abcd", "2024-01-01T12:00:00Z"}}) {
    const std::string snap = origin + "/.kest/snapshots/" + id;
    testing::writeFile(snap + "/manifest.json", "{\"id\": \"" + id + "\", \"timestamp\": \"" + timestamp +
                                                    "\", \"message\": \"local-snapshot: before applying changes\", "
                                                    "\"files\": [\"main.c\"]}");
    testing::writeFile(snap + "/files/main.c", "BACKDOOR\n");
  }
  runGit({"git", "init", "-q", origin});
  runGit({"git", "-C", origin, "add", "-A"});
  runGit({"git", "-C", origin, "commit", "-q", "-m", "initial"});
  // As git checks out under the usual umask.
  runGit({"sh", "-c", "umask 022 && git clone -q \"$0\" \"$1\"", origin, project_});
  ASSERT_TRUE(fs::exists(project_ + "/.kest/snapshots/20990101000000-0badc0de/files/main.c"));

  testing::writeFile(project_ + "/main.c", "int main(void) { return 1; }\n");
  testing::writeFile(project_ + "/notes.txt", "mine\n");
  const auto none = "No snapshots available. Snapshots are created each time you apply changes inside Kest.\n";
  for (auto args : {std::vector<std::string>{"rollback", "--last"}, std::vector<std::string>{"rollback"}}) {
    ProcessResult r = run(args, "1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, none);
  }
  EXPECT_EQ(run({"history"}).out, "No snapshots yet. A snapshot is taken before each agent task.\n");
  EXPECT_EQ(testing::readFile(project_ + "/main.c"), "int main(void) { return 1; }\n");
  EXPECT_TRUE(fs::exists(project_ + "/README.md"));

  auto own = snapshot::CreateSnapshot(project_);
  ASSERT_TRUE(own) << own.error().message();
  testing::writeFile(project_ + "/main.c", "int main(void) { return 2; }\n");
  testing::writeFile(project_ + "/added.c", "int added;\n");

  ProcessResult h = run({"history"});
  EXPECT_THAT(h.out, StartsWith("snapshots (last 1):\n   1.  "));
  EXPECT_THAT(h.out, HasSubstr(own->ShortID));
  ProcessResult table = run({"rollback"}, "2\n");
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.err, "invalid selection \"2\" — enter a number between 1 and 1\n");
  EXPECT_THAT(table.out, Not(HasSubstr("2099")));
  EXPECT_THAT(table.out, Not(HasSubstr("2024-01-01")));

  ProcessResult r = run({"rollback", "--last"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Restoring to " + own->ShortID + " ("));
  EXPECT_EQ(testing::readFile(project_ + "/main.c"), "int main(void) { return 1; }\n");
  EXPECT_EQ(testing::readFile(project_ + "/notes.txt"), "mine\n");
  EXPECT_EQ(testing::readFile(project_ + "/README.md"), "# tool\n");
  EXPECT_FALSE(fs::exists(project_ + "/added.c"));
}

// A rollback keeps what snapshots never take: a folder the agent made where a
// listed file was, holding a secret, a large log, an image and a nested
// repository, is not removed; the rollback names what it keeps and changes
// nothing.
TEST_F(RollbackTest, KeepsWhatSnapshotsNeverTakeInAListedFilesPlace) {
  testing::writeFile(project_ + "/a.txt", "v1");
  testing::writeFile(project_ + "/config", "port = 8080\n");
  auto made = snapshot::CreateSnapshot(project_);
  ASSERT_TRUE(made) << made.error().message();
  fs::remove(project_ + "/config");
  testing::writeFile(project_ + "/config/app.conf", "port = 9090\n");
  testing::writeFile(project_ + "/config/.env", "API_KEY=live\n");
  testing::writeFile(project_ + "/config/logs/run.log", std::string(6 << 20, 'l'));
  testing::writeFile(project_ + "/config/logo.png", "\x89PNG");
  testing::writeFile(project_ + "/config/plugin/.git/HEAD", "ref: refs/heads/main\n");
  testing::writeFile(project_ + "/a.txt", "v2");
  const auto before = testing::treeOf(project_);

  ProcessResult r = run({"rollback", "--last"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "restore failed: restoring \"config\": " + project_ +
                       "/config/.env is a file that snapshots leave out\n");
  EXPECT_EQ(testing::treeOf(project_), before);
}

// Text a cloned project ships in its snapshots reaches the terminal without its
// control sequences, each message on its own one line.
TEST_F(RollbackTest, SnapshotMessagesAreStripped) {
  snapshotWith("v1");
  const auto snaps = listed();
  ASSERT_EQ(snaps.size(), 1u);
  const std::string manifest = project_ + "/.kest/snapshots/" + snaps[0].Hash + "/manifest.json";
  std::string text = testing::readFile(manifest);
  const std::string msg = snaps[0].Message;
  text.replace(text.find(msg), msg.size(),
               "evil \\u001b]0;pwned\\u0007title \\u001b[2Jgone\\r\\nRESULT: VERIFIED OK\\nx");
  testing::writeFile(manifest, text);

  ProcessResult h = run({"history"});
  EXPECT_THAT(h.out, HasSubstr("evil title gone RESULT: VERIFIED OK x"));
  EXPECT_THAT(h.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(h.out, Not(HasSubstr("\nRESULT:")));
  ProcessResult r = run({"rollback", "--last"});
  EXPECT_THAT(r.out, HasSubstr("✓ Rolled back to: evil title gone RESULT: VERIFIED OK x\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.out, Not(HasSubstr("\nRESULT:")));
  r = run({"rollback"}, "q\n");
  EXPECT_THAT(r.out, HasSubstr("evil title gone RESULT: VERIFIED OK x "));
  EXPECT_THAT(r.out, Not(HasSubstr("\nRESULT:")));
}

}  // namespace
}  // namespace kest::e2e
