/*
 * Builds small transcript trees in a temporary home, runs discover over them and checks the
 * returned files and the report's warnings. The fixture's put writes a file and then sets its
 * time, so a test decides the oldest-first order itself. Between them the tests pin which entries
 * count as transcripts, how links and size limits are handled, how the two environment variables
 * add roots, and what happens at the overall cap. Absent or unsuitable roots must stay silent,
 * while skipped transcripts must produce a warning.
 */
#include "autosync/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "autosync/sync.h"
#include "autosync/test_support.h"

namespace kest::autosync {
namespace {

using testing::ScopedEnv;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

// Every test sees only the roots under its own temporary home.
class Discover : public ::testing::Test {
 protected:
  ScopedEnv qwenHome_{"QWEN_HOME", std::nullopt};
  ScopedEnv qwenRuntime_{"QWEN_RUNTIME_DIR", std::nullopt};
  TempDir home_;

  // The content is three bytes, which is the Size the first test expects. The time is in whole
  // seconds, so 300 becomes a ModifiedNs of 300000000000.
  std::string put(const std::string& rel, long long mtime) {
    std::string p = home_.file(rel);
    writeFile(p, "{}\n");
    setMtime(p, mtime);
    return p;
  }
};

TEST_F(Discover, CollectsEveryRootOldestFirst) {
  const std::string codex = put(".codex/sessions/2025/03/01/rollout-1.jsonl", 300);
  // The upper-case extension must match as well as the lower-case one.
  const std::string claude = put(".claude/projects/-home-dev-api/s1.JSONL", 100);
  const std::string qwenB = put(".qwen/projects/p/chats/b.jsonl", 200);
  const std::string qwenA = put(".qwen/projects/p/chats/a.jsonl", 200);
  // These two carry the oldest time, so either would come first if it were collected. One has the
  // wrong extension, the other lies outside the sessions folder.
  put(".claude/projects/-home-dev-api/notes.json", 50);
  put(".codex/other/ignored.jsonl", 50);

  Report report;
  auto files = discover(home_.path(), report);
  EXPECT_TRUE(report.Warnings.empty());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Path, claude);
  EXPECT_EQ(files[0].Provider, "claude-code");
  EXPECT_EQ(files[0].Reader, &parseClaude);
  EXPECT_EQ(files[1].Path, qwenA);  // equal times: by path
  EXPECT_EQ(files[2].Path, qwenB);
  EXPECT_EQ(files[2].Provider, "qwen-code");
  EXPECT_EQ(files[3].Path, codex);
  EXPECT_EQ(files[3].Provider, "codex");
  EXPECT_EQ(files[3].Reader, &parseCodex);
  EXPECT_EQ(files[3].Size, 3);
  EXPECT_EQ(files[3].ModifiedNs, 300LL * 1000000000);
}

TEST_F(Discover, FollowsNoSymlinkBelowARootButARootMayBeOne) {
  TempDir elsewhere;
  writeFile(elsewhere.file("outside/x.jsonl"), "{}\n");
  put(".codex/sessions/real.jsonl", 10);
  std::filesystem::create_directories(home_.file(".codex/sessions/sub"));
  ASSERT_EQ(::symlink(elsewhere.file("outside").c_str(), home_.file(".codex/sessions/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("outside/x.jsonl").c_str(), home_.file(".codex/sessions/sub/l.jsonl").c_str()),
            0);
  // The pipe has a transcript's name but is not a regular file; it must be passed over without a
  // warning.
  ASSERT_EQ(::mkfifo(home_.file(".codex/sessions/pipe.jsonl").c_str(), 0600), 0);
  // ~/.claude itself a symlink (a dotfiles setup) is still synced.
  writeFile(elsewhere.file("dotclaude/projects/p/s.jsonl"), "{}\n");
  ASSERT_EQ(::symlink(elsewhere.file("dotclaude").c_str(), home_.file(".claude").c_str()), 0);

  Report report;
  auto files = discover(home_.path(), report);
  EXPECT_TRUE(report.Warnings.empty());
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.Path);
  // The file behind the linked root keeps its time of writing, so sorting makes the comparison
  // independent of times.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{home_.file(".claude/projects/p/s.jsonl"),
                                             home_.file(".codex/sessions/real.jsonl")}));
}

TEST_F(Discover, OversizedFileIsWarnedAndSkipped) {
  const std::string big = home_.file(".claude/projects/p/big.jsonl");
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 300LL * 1024 * 1024), 0);  // sparse
  const std::string limit = home_.file(".claude/projects/p/limit.jsonl");
  writeFile(limit, "");
  // Exactly kMaxTranscriptBytes is still accepted: the limit is inclusive.
  ASSERT_EQ(::truncate(limit.c_str(), kMaxTranscriptBytes), 0);

  Report report;
  auto files = discover(home_.path(), report);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, limit);
  EXPECT_EQ(report.Warnings, std::vector<std::string>{"claude-code history file exceeds the 256 MiB safety limit: " + big});
}

TEST_F(Discover, QwenFoldersFromTheEnvironmentAreTakenOnce) {
  put(".qwen/projects/p/chats/a.jsonl", 10);
  TempDir runtime;
  writeFile(runtime.file("projects/r/b.jsonl"), "{}\n");
  // Surrounding spaces and the final slash must be dropped, so that this names the default folder
  // again. Otherwise a.jsonl could be collected twice and the count would be 3 instead of 2.
  ScopedEnv qwenHome("QWEN_HOME", "  " + home_.file(".qwen") + "/ ");
  ScopedEnv qwenRuntime("QWEN_RUNTIME_DIR", runtime.path());

  Report report;
  auto files = discover(home_.path(), report);
  EXPECT_TRUE(report.Warnings.empty());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_EQ(f.Provider, "qwen-code");

  // A value of only spaces counts as unset, which removes the runtime root and leaves just
  // a.jsonl.
  ScopedEnv blank("QWEN_RUNTIME_DIR", "   ");
  Report again;
  EXPECT_EQ(discover(home_.path(), again).size(), 1u);
}

TEST_F(Discover, StopsAtTenThousandTranscriptsWithAWarningPerLaterRoot) {
  // Fills the cap exactly from the first root, 1000 files in each of the folders d0 to d9.
  for (int i = 0; i < 10000; ++i) writeFile(home_.file(".codex/sessions/d" + std::to_string(i / 1000) + "/s" + std::to_string(i) + ".jsonl"), "");
  put(".claude/projects/p/c1.jsonl", 10);
  put(".claude/projects/p/c2.jsonl", 10);
  put(".qwen/projects/p/q.jsonl", 10);

  Report report;
  auto files = discover(home_.path(), report);
  EXPECT_EQ(files.size(), 10000u);
  const std::string warning = "local history contains more than 10000 transcript files; remaining files were skipped";
  // The Codex root reaches the cap without exceeding it and adds no warning. The Claude root gives
  // one warning although it holds two files, and the Qwen root gives the other.
  EXPECT_EQ(report.Warnings, (std::vector<std::string>{warning, warning}));
}

TEST_F(Discover, MissingRootsAreSilent) {
  // A regular file standing where a root folder belongs is treated like a missing root.
  writeFile(home_.file(".codex/sessions"), "a file, not a folder");
  Report report;
  EXPECT_TRUE(discover(home_.path(), report).empty());
  EXPECT_TRUE(report.Warnings.empty());
  EXPECT_TRUE(discover(home_.file("no-such-home"), report).empty());
  EXPECT_TRUE(report.Warnings.empty());
}

}  // namespace
}  // namespace kest::autosync
