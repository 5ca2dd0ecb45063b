#include "autosync/fingerprint_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "autosync/fingerprint.h"
#include "autosync/sync.h"
#include "autosync/test_support.h"

namespace kest::autosync {
namespace {

using testing::ScopedEnv;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

class FingerprintCacheTest : public ::testing::Test {
 protected:
  ScopedEnv qwenHome_{"QWEN_HOME", std::nullopt};
  ScopedEnv qwenRuntime_{"QWEN_RUNTIME_DIR", std::nullopt};
  TempDir home_;
  fingerprintCache cache_;
  std::string path_ = home_.file(".claude/projects/p/s.jsonl");

  sourceFile discoverOne() {
    Report report;
    auto files = discover(home_.path(), report);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? sourceFile{} : files[0];
  }
  // What a sync does for one file: watch, then hash and remember.
  std::string hashAndRemember(const sourceFile& f) {
    FileIdentity id;
    auto fp = fingerprintFile(f.Path, f.Size, f.ModifiedNs, &id);
    EXPECT_TRUE(fp);
    cache_.remember(f, id, fp->Signature);
    return fp->Signature;
  }
  std::optional<std::string> nextSyncLookup() {
    sourceFile f = discoverOne();
    cache_.prepare({f});
    return cache_.lookup(f);
  }
};

TEST_F(FingerprintCacheTest, RemembersOnlyWhatProvablyDidNotChange) {
  writeFile(path_, "line one\n");
  setMtime(path_, 100);
  sourceFile f = discoverOne();
  cache_.prepare({f});
  EXPECT_FALSE(cache_.lookup(f));
  const std::string sig = hashAndRemember(f);
  EXPECT_EQ(nextSyncLookup(), sig);
  EXPECT_EQ(nextSyncLookup(), sig);

  // Rewritten in place with the same size and the old time put back.
  writeFile(path_, "line two\n");
  setMtime(path_, 100);
  EXPECT_FALSE(nextSyncLookup());
  hashAndRemember(discoverOne());
  ASSERT_TRUE(nextSyncLookup());

  // Replaced by another file of the same size and time.
  const std::string other = home_.file(".claude/projects/p/other.tmp");
  writeFile(other, "line two\n");
  setMtime(other, 100);
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(nextSyncLookup());
  hashAndRemember(discoverOne());
  ASSERT_TRUE(nextSyncLookup());

  // Only the file's own directory events count: a sibling leaves it alone.
  writeFile(home_.file(".claude/projects/p/notes.txt"), "x");
  EXPECT_TRUE(nextSyncLookup());

  cache_.setEnabled(false);
  EXPECT_FALSE(nextSyncLookup());
}

TEST_F(FingerprintCacheTest, SignatureTakenFromAnotherSizeIsNotRemembered) {
  writeFile(path_, "abc\n");
  sourceFile f = discoverOne();
  cache_.prepare({f});
  FileIdentity id;
  auto fp = fingerprintFile(f.Path, f.Size, f.ModifiedNs, &id);
  ASSERT_TRUE(fp);
  id.Size += 1;  // the file grew between discovery and the hash
  cache_.remember(f, id, fp->Signature);
  EXPECT_EQ(cache_.size(), 0u);
}

}  // namespace
}  // namespace kest::autosync
