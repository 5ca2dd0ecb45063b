// The memory server's reads under a limit on the user's processes: once no
// thread can be started, a search and a context load that read the archive
// answer exactly as they do without the limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "memorymcp/tool_harness.h"
#include "threadlimit/thread_limit.h"

namespace kest::memorymcp::testing {
namespace {

using kest::testing::ThreadLimit;

// Text enough (about a megabyte) for the loads and the index to spread their
// work over threads; every conversation in the current workspace.
void saveSizeableArchive(const std::string& path) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) words.push_back("w" + std::to_string(rng() % 100000));
  std::vector<archive::Conversation> conversations;
  for (int c = 0; c < 200; ++c) {
    std::vector<std::string> texts;
    for (int m = 0; m < 8; ++m) {
      std::string t;
      for (int w = 0; w < 100; ++w) t += words[rng() % words.size()] + " ";
      texts.push_back(t);
    }
    conversations.push_back(conversation("c" + std::to_string(c), "codex", "app", archive::WorkspaceID(kAppPath),
                                         std::move(texts), c % 60));
  }
  saveArchive(path, std::move(conversations));
}

TEST_F(MemoryServerTest, ReadsAnswerTheSameWhenThreadsCannotBeStarted) {
  saveSizeableArchive(state_->archivePath);
  const std::string query = stored().Conversations[7].Messages[2].Text.substr(0, 40);
  const std::string indexCache = state_->archivePath + ".search-index";
  // A server's first answers, from a cold start with or without the index's
  // cache file, as text.
  auto firstAnswers = [&](bool withIndexCache) {
    if (!withIndexCache) std::filesystem::remove(indexCache);
    state_->cache = newArchiveCache(state_->archivePath);
    std::string out = WriteJson(call("kest_search_memory", JsonValue::Object().Set("query", query)));
    // A changed archive is read again before the next answer.
    state_->cache->invalidate();
    out += "\n" + WriteJson(call("kest_get_context", JsonValue::Object().Set("query", query)));
    return out;
  };

  long unlimited = 0;
  std::string want[2];
  {
    ThreadLimit none(-1);
    want[0] = firstAnswers(false);
    want[1] = firstAnswers(true);
    unlimited = none.asked();
  }
  ASSERT_EQ(errorText(call("kest_search_memory", JsonValue::Object().Set("query", query))), "");
  ASSERT_GT(unlimited, 3) << "the work is too small to start threads";
  for (long k : {0L, 1L, 2L, 3L, 5L, unlimited / 2, unlimited - 1}) {
    for (bool withIndexCache : {false, true}) {
      ThreadLimit limit(k);
      EXPECT_EQ(firstAnswers(withIndexCache), want[withIndexCache]) << k << " starts of " << unlimited;
    }
  }
}

}  // namespace
}  // namespace kest::memorymcp::testing
