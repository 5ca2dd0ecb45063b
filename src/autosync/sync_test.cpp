/*
 * Runs whole syncs on a temporary home and checks the report, the archive and the manifest they
 * leave behind. Transcripts get chosen modification times, because size, time and signature
 * together decide whether a file counts as unchanged. Several tests sync more than once and build
 * on the state the sync before left, so the order of their steps matters. The fingerprint cache
 * and the after-read hook belong to the process, so the fixture switches the one on and clears the
 * other.
 */
#include "autosync/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "archive/manage.h"
#include "archive/scope.h"
#include "archive/store.h"
#include "autosync/fingerprint_cache.h"
#include "autosync/manifest.h"
#include "autosync/sync_lock.h"
#include "autosync/test_support.h"
#include "autosync/transcript.h"

namespace kest::autosync {
namespace {

using testing::appendFile;
using testing::fixture;
using testing::readFile;
using testing::ScopedEnv;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

// A complete record with its newline. Appending it changes the transcript's size, so the
// fingerprint differs whatever the modification time.
const char* kClaudeLine =
    R"({"type":"user","uuid":"u-late","sessionId":"claude-sess-1","timestamp":"2025-03-02T12:00:00Z","cwd":"/home/dev/api","message":{"role":"user","content":"and one more thing"}})"
    "\n";

// A temporary home with one transcript of each agent, and an archive beside it.
class SyncTest : public ::testing::Test {
 protected:
  ScopedEnv qwenHome_{"QWEN_HOME", std::nullopt};
  ScopedEnv qwenRuntime_{"QWEN_RUNTIME_DIR", std::nullopt};
  TempDir home_;
  TempDir data_;
  // The paths from here on are built from home_ and data_, which must stay declared above them:
  // members are initialised in declaration order.
  std::string archive_ = data_.file("kest/archive.json");
  std::string codex_ = home_.file(".codex/sessions/2025/03/01/rollout-a.jsonl");
  std::string claude_ = home_.file(".claude/projects/-home-dev-api/claude-sess-1.jsonl");
  std::string qwen_ = home_.file(".qwen/projects/pipeline/chats/qwen.jsonl");

  // SyncCycle may have left the process-wide cache switched off, so each test starts by turning it
  // on.
  void SetUp() override { fingerprintCache::process().setEnabled(true); }
  // A hook may capture the fixture through this, so it must not outlive the test.
  void TearDown() override { setAfterReadHookForTesting(nullptr); }

  void putFixtures() {
    put(codex_, readFile(fixture("codex_session.jsonl")), 100);
    put(claude_, readFile(fixture("claude_project.jsonl")), 200);
    put(qwen_, readFile(fixture("qwen_project.jsonl")), 300);
  }
  void put(const std::string& path, const std::string& data, long long mtime) {
    writeFile(path, data);
    setMtime(path, mtime);
  }
  Report sync() { return Sync(archive_, home_.path()); }
  archive::Store load() {
    auto s = archive::Load(archive_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : archive::Store{};
  }
  // The result points into s and is valid only while that store lives.
  const archive::Conversation* find(const archive::Store& s, const std::string& provider) {
    for (const auto& c : s.Conversations) {
      if (c.Provider == provider) return &c;
    }
    return nullptr;
  }
};

using counts = std::map<std::string, int>;
const counts kAllThree = {{"claude-code", 1}, {"codex", 1}, {"qwen-code", 1}};

// The main cycle, once as a fresh process sees it and once with signatures
// remembered from the syncs before (a long-lived server).
class SyncCycle : public SyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncCycle, ImportsThenUnchangedThenUpdatesThenRereadsANewArchive) {
  fingerprintCache::process().setEnabled(GetParam());
  putFixtures();

  Report first = sync();
  EXPECT_TRUE(first.Warnings.empty()) << first.Warnings[0];
  EXPECT_EQ(first.Scanned, 3);
  EXPECT_EQ(first.Imported, 3);
  EXPECT_EQ(first.Updated, 0);
  EXPECT_EQ(first.Skipped, 0);
  EXPECT_EQ(first.Sources, kAllThree);
  EXPECT_EQ(first.AvailableSources, kAllThree);
  EXPECT_EQ(load().Conversations.size(), 3u);
  const std::string manifestPath = archive_ + ".sync.json";
  Manifest m = loadManifest(manifestPath);
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[claude_].Size, static_cast<std::int64_t>(readFile(claude_).size()));
  EXPECT_EQ(m.Files[claude_].ModifiedNs, 200LL * 1000000000);
  struct stat before;
  ASSERT_EQ(::stat(manifestPath.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0600u);

  Report second = sync();
  EXPECT_TRUE(second.Warnings.empty());
  EXPECT_EQ(second.Scanned, 3);
  EXPECT_EQ(second.Skipped, 3);
  EXPECT_EQ(second.Imported, 0);
  EXPECT_EQ(second.Updated, 0);
  EXPECT_EQ(second.Sources, counts{});
  EXPECT_EQ(second.AvailableSources, kAllThree);
  struct stat after;
  ASSERT_EQ(::stat(manifestPath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // rewritten even though nothing changed

  appendFile(claude_, kClaudeLine);
  setMtime(claude_, 400);
  Report third = sync();
  // Only the Claude Code file differs from the manifest. Its conversation is already stored, so
  // the merge replaces it and nothing is imported.
  EXPECT_EQ(third.Skipped, 2);
  EXPECT_EQ(third.Imported, 0);
  EXPECT_EQ(third.Updated, 1);
  EXPECT_EQ(ReportJSON(third),
            R"({"scanned":3,"imported":0,"updated":1,"unchanged":2,"sources":{"claude-code":1},)"
            R"("available_sources":{"claude-code":1,"codex":1,"qwen-code":1},)"
            R"("supported_sources":["codex","claude-code","qwen-code"]})");
  EXPECT_EQ(WriteJson(ToJson(third)), ReportJSON(third));
  archive::Store store = load();
  ASSERT_EQ(store.Conversations.size(), 3u);
  EXPECT_EQ(find(store, "claude-code")->Messages.back().Text, "and one more thing");

  // Same size and time, other content: the signature tells.
  std::string body = readFile(qwen_);
  // Both strings are 9 characters long and the time goes back to 300, so size and time match the
  // manifest. With remembering on, the cache must not return the old signature either, or the file
  // would be settled as unchanged without being read.
  body.replace(body.find("Step one."), 9, "Step 1.xx");
  put(qwen_, body, 300);
  Report fourth = sync();
  EXPECT_EQ(fourth.Updated, 1);
  EXPECT_EQ(fourth.Sources, (counts{{"qwen-code", 1}}));

  // The manifest still lists all three files. Sync drops it when the archive does not exist;
  // otherwise they would be skipped and the new archive would stay empty.
  ASSERT_EQ(::unlink(archive_.c_str()), 0);
  Report fifth = sync();
  EXPECT_EQ(fifth.Imported, 3);
  EXPECT_EQ(fifth.Skipped, 0);
}

INSTANTIATE_TEST_SUITE_P(RememberedSignatures, SyncCycle, ::testing::Bool());

TEST_F(SyncTest, EmptyFileCountsAsScannedOnlyAndBrokenFileWarnsEverySync) {
  // With no archive file every sync starts from an empty manifest; give it one.
  archive::Store empty;
  ASSERT_TRUE(archive::Save(archive_, &empty));
  const std::string before = readFile(archive_);
  // This file parses to a conversation without messages: its fingerprint enters the manifest, but
  // nothing goes to the merge.
  put(home_.file(".claude/projects/p/empty.jsonl"), "", 100);
  const std::string blank = home_.file(".qwen/projects/p/blank.jsonl");
  // Blank lines hold no record, yet the file is not empty, so the reader fails and no fingerprint
  // is stored; the same warning returns in round 1.
  put(blank, "\n\n  \n", 200);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Report r = sync();
    EXPECT_EQ(r.Scanned, 2);
    EXPECT_EQ(r.Skipped, round);  // the empty file is recorded, the broken one never
    EXPECT_EQ(r.Imported, 0);
    EXPECT_EQ(r.Sources, counts{});
    EXPECT_EQ(r.AvailableSources, (counts{{"claude-code", 1}, {"qwen-code", 1}}));
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"qwen-code: transcript contains no valid JSON records"});
  }
  EXPECT_EQ(readFile(archive_), before);  // nothing to merge: not rewritten
  EXPECT_EQ(loadManifest(archive_ + ".sync.json").Files.size(), 1u);
}

// Twelve files exceed the cap of eight threads, so outcomes may finish in any order while the
// warnings must still follow discovery.
TEST_F(SyncTest, WarningsKeepDiscoveryOrder) {
  for (int i = 0; i < 12; ++i) {
    put(home_.file(".codex/sessions/bad" + std::to_string(i) + ".jsonl"), "nope\n", 1000 - i);
  }
  Report r = sync();
  ASSERT_EQ(r.Warnings.size(), 12u);
  for (const auto& w : r.Warnings) EXPECT_EQ(w, "codex: transcript contains no valid JSON records");
  // Oldest first: the files were named against their age.
  put(home_.file(".codex/sessions/bad11.jsonl"), "[]\n", 1);
  // One byte over the limit gives this file a warning of its own. Its name would sort first, so
  // finding that warning last shows that time 2000 decides.
  put(home_.file(".codex/sessions/bad0.jsonl"), std::string(kMaxLineBytes + 1, 'x'), 2000);
  r = sync();
  ASSERT_EQ(r.Warnings.size(), 12u);
  EXPECT_EQ(r.Warnings.front(), "codex: transcript contains no valid JSON records");
  EXPECT_EQ(r.Warnings.back(), "codex: transcript line is longer than 32 MiB");
}

TEST_F(SyncTest, ForgottenConversationNeverComesBack) {
  putFixtures();
  ASSERT_EQ(sync().Imported, 3);
  const std::string id = find(load(), "claude-code")->ID;
  auto forgotten = archive::Forget(archive_, id, archive::SearchScope{});
  ASSERT_TRUE(forgotten) << forgotten.error().message();

  appendFile(claude_, kClaudeLine);
  setMtime(claude_, 500);
  Report r = sync();
  // Sources counts what is handed to the merge, so the changed transcript appears here although
  // the merge then drops it as forgotten.
  EXPECT_EQ(r.Sources, (counts{{"claude-code", 1}}));
  EXPECT_EQ(r.Imported, 0);
  EXPECT_EQ(r.Updated, 0);
  EXPECT_EQ(find(load(), "claude-code"), nullptr);
  // The new fingerprint is recorded even though nothing was stored, which is why the next sync
  // skips all three files instead of reading this one again.
  EXPECT_EQ(loadManifest(archive_ + ".sync.json").Files[claude_].ModifiedNs, 500LL * 1000000000);
  EXPECT_EQ(sync().Skipped, 3);
}

TEST_F(SyncTest, RecordsStoredWithoutWorkspaceAreUpgradedOrStayForgotten) {
  putFixtures();
  // An archive written before transcripts carried workspaces: the Codex session was
  // forgotten then, the Claude Code one is still there.
  auto codex = parseCodex(codex_);
  auto claude = parseClaude(claude_);
  ASSERT_TRUE(codex && claude);
  archive::Conversation legacy = *claude;
  legacy.WorkspaceID.clear();
  legacy.Messages.resize(1);
  archive::Store old;
  old.Conversations.push_back(legacy);
  // The key is built with an empty workspace, while the transcript now carries one. The merge must
  // still recognise it, or the forgotten session would be stored again and Imported would be 2.
  old.Tombstones.push_back(archive::ConversationKey(codex->Provider, codex->Collection, "", codex->ID));
  ASSERT_TRUE(archive::Save(archive_, &old));

  Report r = sync();
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(r.Sources, kAllThree);
  EXPECT_EQ(r.Imported, 1);  // qwen-code only
  EXPECT_EQ(r.Updated, 1);   // the Claude Code record, in place
  archive::Store store = load();
  EXPECT_EQ(find(store, "codex"), nullptr);
  ASSERT_NE(find(store, "claude-code"), nullptr);
  EXPECT_EQ(find(store, "claude-code")->WorkspaceID, claude->WorkspaceID);
  EXPECT_EQ(store.Conversations.size(), 2u);
}

TEST_F(SyncTest, FileChangedWhileReadIsRetriedNextTime) {
  putFixtures();
  // Runs on the thread that read the file, before the second fingerprint is taken. The added line
  // changes the size, so the fingerprints differ and the conversation just read is discarded.
  setAfterReadHookForTesting([this](const std::string& path) {
    if (path == claude_) appendFile(claude_, kClaudeLine);
  });
  Report r = sync();
  EXPECT_EQ(r.Warnings, std::vector<std::string>{
                            "claude-code history changed while it was being read; it will be retried on the next recall"});
  EXPECT_EQ(r.Sources, (counts{{"codex", 1}, {"qwen-code", 1}}));
  EXPECT_EQ(loadManifest(archive_ + ".sync.json").Files.count(claude_), 0u);

  setAfterReadHookForTesting(nullptr);
  Report next = sync();
  EXPECT_TRUE(next.Warnings.empty());
  EXPECT_EQ(next.Imported, 1);
  EXPECT_EQ(next.Skipped, 2);
}

TEST_F(SyncTest, FailedArchiveUpdateKeepsTheManifestUnsaved) {
  putFixtures();
  // The path exists, so Sync keeps the manifest it loaded, but the update cannot read a folder as
  // a store. Sync then returns before saving the manifest.
  std::filesystem::create_directories(archive_);  // a folder where the archive should be
  Report r = sync();
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(r.Warnings[0].starts_with("updating Kest archive: reading memory store: ")) << r.Warnings[0];
  EXPECT_EQ(r.Imported, 0);
  EXPECT_FALSE(std::filesystem::exists(archive_ + ".sync.json"));
}

TEST_F(SyncTest, OldOrBrokenManifestIsReplacedSilently) {
  putFixtures();
  ASSERT_EQ(sync().Imported, 3);
  const std::string manifestPath = archive_ + ".sync.json";
  std::string text = readFile(manifestPath);
  // Both texts are 12 characters long, so only the version digit changes and the file stays valid
  // JSON.
  text.replace(text.find("\"version\": 2"), 12, "\"version\": 1");
  writeFile(manifestPath, text);
  Report r = sync();
  EXPECT_TRUE(r.Warnings.empty());
  // The old entries are ignored and every file is read again. The archive still holds the
  // conversations, so they count as updated, not imported.
  EXPECT_EQ(r.Updated, 3);
  EXPECT_EQ(loadManifest(manifestPath).Files.size(), 3u);
  writeFile(manifestPath, "{broken");
  EXPECT_EQ(sync().Updated, 3);
}

TEST_F(SyncTest, BlankHomeMeansTheUsersHome) {
  putFixtures();
  ScopedEnv home("HOME", home_.path());
  Report r = Sync(archive_, "  ");
  EXPECT_EQ(r.Imported, 3);
}

TEST_F(SyncTest, BusySyncLockSkipsTheSyncAfterAboutThreeSeconds) {
  putFixtures();
  const std::string lock = archive_ + ".sync.lock";
  // A foreign identity with a fresh modification time: the lock is neither ours nor old enough to
  // be broken, so Sync polls until its 3 s are over.
  writeFile(lock, "0123456789abcdef0123456789abcdef");
  auto start = std::chrono::steady_clock::now();
  Report r = sync();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  Report busy;
  // Sync fills both maps and the list before it tries the lock, so even this early return writes
  // {} and not null.
  busy.Sources.emplace();
  busy.AvailableSources.emplace();
  busy.SupportedSources = supportedSources();
  busy.Warnings = {"history sync is busy in another Kest process"};
  EXPECT_EQ(r, busy);
  EXPECT_EQ(ReportJSON(r),
            R"({"scanned":0,"imported":0,"updated":0,"unchanged":0,"sources":{},"available_sources":{},)"
            R"("supported_sources":["codex","claude-code","qwen-code"],)"
            R"("warnings":["history sync is busy in another Kest process"]})");
  EXPECT_EQ(WriteJson(ToJson(r)), ReportJSON(r));
  EXPECT_EQ(readFile(lock), "0123456789abcdef0123456789abcdef");  // not ours to remove
}

// The report of no sync at all: zero counts, null lists and maps, no warnings.
TEST(Report, EmptyReportWritesNulls) {
  EXPECT_EQ(ReportJSON(Report{}),
            R"({"scanned":0,"imported":0,"updated":0,"unchanged":0,"sources":null,"available_sources":null,)"
            R"("supported_sources":null})");
}

TEST_F(SyncTest, StaleSyncLockIsBroken) {
  putFixtures();
  const std::string lock = archive_ + ".sync.lock";
  writeFile(lock, "0123456789abcdef0123456789abcdef");
  setMtime(lock, ::time(nullptr) - 11 * 60);
  auto start = std::chrono::steady_clock::now();
  Report r = sync();
  // Less than 2 s shows that the lock, 11 minutes old against a limit of 10, was broken without
  // waiting out the 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(r.Imported, 3);
  EXPECT_FALSE(std::filesystem::exists(lock));  // released after the sync
}

}  // namespace
}  // namespace kest::autosync
