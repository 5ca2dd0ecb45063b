/*
 * Checks when the archive cache parses again and when it reuses what it holds, by comparing the
 * store and index pointers of successive loads and the counters in CacheStats. The parameterized
 * cases run once with the change watch and once without it: both runs must hand out the same
 * archives, and only the number of hashes may differ. Each test works in a folder of its own, and
 * a second archiveCache on the same path plays the part of a restarted server.
 */
#include "memorymcp/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "memorymcp/test_util.h"
#include "search/index_disk.h"

namespace kest::memorymcp {
namespace {

using testing::conversation;
using testing::readFile;
using testing::saveArchive;
using testing::TempDir;
using testing::writeFile;

// Overwrites bytes in place, keeping the file's size and modification time.
void patchKeepingTime(const std::string& path, std::string_view from, std::string_view to) {
  // Equal lengths keep the file's size, and writing in place keeps its inode, so size and
  // modification time cannot give the change away.
  ASSERT_EQ(from.size(), to.size());
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string data = readFile(path);
  std::size_t at = data.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
  ::close(fd);
  // The write moved the modification time, so the old one is put back. The status change time
  // cannot be restored this way: utimensat itself advances it.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Proves the setup: if the size or time had changed as well, the test would no longer show that
  // a difference in content alone is enough.
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

std::string firstText(const LoadedArchive& a) { return a.store->Conversations.at(0).Messages.at(0).Text; }

// The parameter becomes archiveCache's watchChanges argument.
class ArchiveCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  bool watch() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(WatchOnAndOff, ArchiveCacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "watch" : "hash"; });

// The first load hashes the file once beside the parse. On the second load the watch vouches for
// the file and the kept digest is used, so the count stays at 1; without the watch the file is
// hashed again, which makes 2, and the equal digest saves the parse.
TEST_P(ArchiveCacheTest, UnchangedFileIsReused) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"alpha deploy", "beta"})});
  archiveCache cache(path, watch());
  auto first = cache.load();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Unrelated files in the same folder change nothing.
  writeFile(dir.file("notes.txt"), "x");
  auto second = cache.load();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->store.get(), second->store.get());
  EXPECT_EQ(first->index.get(), second->index.get());
  CacheStats s = cache.stats();
  EXPECT_EQ(s.parses, 1);
  // With the watch the unchanged file is not even hashed again.
  EXPECT_EQ(s.hashes, watch() ? 1 : 2);
}

// With the watch, the write raises events for the archive's name, so the kept digest is not
// reused; without it, the file is hashed anyway. Either way the new digest is the only compared
// value that differs.
TEST_P(ArchiveCacheTest, ChangeKeepingSizeAndTimeIsSeen) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"alpha deploy", "beta"})});
  archiveCache cache(path, watch());
  auto first = cache.load();
  ASSERT_TRUE(first.has_value());
  patchKeepingTime(path, "alpha deploy", "gamma deploy");
  auto second = cache.load();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->store.get(), second->store.get());
  EXPECT_EQ(firstText(*second), "gamma deploy");
  EXPECT_EQ(firstText(*first), "alpha deploy");  // a handed-out store never changes
  EXPECT_EQ(cache.stats().parses, 2);
  // The kept index was refreshed, not rebuilt.
  EXPECT_EQ(first->index.get(), second->index.get());
  EXPECT_EQ(cache.stats().refreshes, 1);
}

// The load of a missing file still counts as a parse and caches an empty store. The second load
// returns that store early, because the file was missing before and still is, so nothing is hashed
// or parsed.
TEST_P(ArchiveCacheTest, MissingFileIsAnEmptyStoreUntilItAppears) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  archiveCache cache(path, watch());
  auto first = cache.load();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->store->Conversations.empty());
  auto second = cache.load();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->store.get(), second->store.get());
  EXPECT_EQ(cache.stats().parses, 1);
  EXPECT_EQ(cache.stats().hashes, 0);

  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello"})});
  auto third = cache.load();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->store->Conversations.size(), 1u);
  EXPECT_EQ(cache.stats().parses, 2);
}

// Invalidation drops the store but not the index, so the next load takes the refresh branch of
// installIndex. Comparing the counters before and after shows that it neither read the index from
// disk nor built a new one.
TEST_P(ArchiveCacheTest, InvalidateReloadsAndRefreshesTheKeptIndex) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello"})});
  archiveCache cache(path, watch());
  auto first = cache.load();
  ASSERT_TRUE(first.has_value());
  CacheStats before = cache.stats();
  cache.invalidate();
  auto second = cache.load();
  ASSERT_TRUE(second.has_value());
  CacheStats after = cache.stats();
  EXPECT_NE(first->store.get(), second->store.get());
  EXPECT_EQ(first->index.get(), second->index.get());
  EXPECT_EQ(after.parses, before.parses + 1);
  EXPECT_EQ(after.refreshes, before.refreshes + 1);
  EXPECT_EQ(after.diskIndexReads, before.diskIndexReads);
  EXPECT_EQ(after.builds, before.builds);
}

// Four caches in turn meet the index file in different states: absent, so it is built and saved;
// valid, so it is read; cut in half, so it is built and saved again; and valid once more.
TEST_P(ArchiveCacheTest, DiskIndexIsUsedWhenValidAndRebuiltWhenDamaged) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  std::string indexPath = search::SearchIndexPath(path);
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello world", "deploy plan"})});
  {
    archiveCache cache(path, watch());
    ASSERT_TRUE(cache.load().has_value());
    EXPECT_EQ(cache.stats().builds, 1);
    EXPECT_EQ(cache.stats().diskIndexReads, 0);
  }
  std::string saved = readFile(indexPath);
  ASSERT_FALSE(saved.empty());
  struct stat st1;
  ASSERT_EQ(::stat(indexPath.c_str(), &st1), 0);
  {
    archiveCache cache(path, watch());
    auto got = cache.load();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(cache.stats().builds, 0);
    EXPECT_EQ(cache.stats().diskIndexReads, 1);
    // The single conversation has two messages, and each is a document of its own.
    EXPECT_EQ(got->index->documentCount(), 2u);
  }
  struct stat st2;
  ASSERT_EQ(::stat(indexPath.c_str(), &st2), 0);
  // Replacing the file would give it another inode, and rewriting it in place would move its
  // modification time.
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // read, not written back
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

  writeFile(indexPath, saved.substr(0, saved.size() / 2));
  {
    archiveCache cache(path, watch());
    auto got = cache.load();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(cache.stats().builds, 1);
    EXPECT_EQ(got->index->documentCount(), 2u);
  }
  {
    archiveCache cache(path, watch());
    ASSERT_TRUE(cache.load().has_value());
    EXPECT_EQ(cache.stats().diskIndexReads, 1);  // the rebuilt index was saved
  }
}

// A failed load returns before it stores a digest or marks the watch. The watch therefore stays
// dirty after the first failure, and the second load hashes the broken file again instead of
// taking the old digest and handing out the old store.
TEST_P(ArchiveCacheTest, FailedLoadKeepsFailingUntilTheFileIsFixed) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello"})});
  archiveCache cache(path, watch());
  auto good = cache.load();
  ASSERT_TRUE(good.has_value());
  writeFile(path, "{ not json");
  EXPECT_FALSE(cache.load().has_value());
  // The broken file must not be mistaken for the one cached before.
  EXPECT_FALSE(cache.load().has_value());
  saveArchive(path, {conversation("c2", "claude", "app", "", {"again"})});
  auto fixed = cache.load();
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
  EXPECT_EQ(fixed->store->Conversations.at(0).ID, "c2");
}

// A load holds the cache's mutex from start to end, so the first thread to get it parses and the
// other seven find the file unchanged.
TEST(ArchiveCache, ConcurrentLoadsShareOneParse) {
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello"})});
  archiveCache cache(path);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own element and needs no lock. The
  // raw pointers stay valid after got is gone because the cache still holds the store.
  std::vector<const archive::Store*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = cache.load();
      seen[i] = got ? got->store.get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.stats().parses, 1);
  for (const archive::Store* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(ArchiveCache, UnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.file("archive.json");
  saveArchive(path, {conversation("c1", "chatgpt", "app", "", {"hello"})});
  // Taking away the file's permissions does not stop stat, so the load gets past the identity
  // check and fails when the file is opened.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  archiveCache cache(path);
  auto got = cache.load();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace kest::memorymcp
