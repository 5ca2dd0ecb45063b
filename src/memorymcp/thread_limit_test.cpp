// The memory server's reads under a limit on the user's processes: once no
// thread can be started, a search and a context load that read the archive
// answer exactly as they do without the limit. And under a limit on the address
// space: an allocation that fails on a thread a call started fails that call
// alone, and the server answers the next as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "memorymcp/tool_harness.h"
#include "allocfail/alloc_fail.h"
#include "base/test_util.h"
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

// A Codex session of four turns in home, made of the archive's words.
void writeCodexSession(const std::string& home, int n, const std::string& words) {
  const std::string id = "session-" + std::to_string(n);
  std::string body = R"({"timestamp":"2025-04-01T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
                     R"(","cwd":"/work/app"}})" "\n";
  for (int turn = 0; turn < 4; ++turn) {
    body += R"({"timestamp":"2025-04-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":")";
    body += turn % 2 == 0 ? R"(user","content":[{"type":"input_text")" : R"(assistant","content":[{"type":"output_text")";
    body += R"(,"text":")" + words + " " + std::to_string(n * 10 + turn) + R"("}]}})" "\n";
  }
  kest::testing::writeFile(home + "/.codex/sessions/2025/04/rollout-" + std::to_string(n) + ".jsonl", body);
}

TEST_F(MemoryServerTest, AFailedAllocationOnAHelperFailsItsCallAlone) {
  const std::string original = dir_.file("original.json");
  saveSizeableArchive(original);
  const std::string home = dir_.file("home");
  const std::string query = archive::Load(original)->Conversations[7].Messages[2].Text.substr(0, 40);
  for (int n = 0; n < 16; ++n) writeCodexSession(home, n, query);
  int runs = 0;
  // A server started on a copy of the original archive, with or without its
  // index cache, whose searches first take in the home's sessions.
  auto start = [&](bool withIndexCache) {
    const std::string path = dir_.file("run-" + std::to_string(runs++) + ".json");
    std::filesystem::copy_file(original, path);
    if (withIndexCache) std::filesystem::copy_file(original + ".search-index", path + ".search-index");
    state_->archivePath = path;
    state_->cache = newArchiveCache(path);
    state_->sync = makeSyncStep(path, home, state_->cache.get());
    return path;
  };
  auto search = [&] { return call("kest_search_memory", JsonValue::Object().Set("query", query).Set("all_projects", true)); };
  auto results = [&](const JsonValue& r) {
    const JsonValue out = structured(r);
    const JsonValue* found = out.FindExact("results");
    return found != nullptr ? WriteJson(*found) : std::string("none");
  };

  // The first search syncs, parses and indexes; the second reads what changed.
  std::string want[2];
  long helperAllocations = 0;
  {
    kest::testing::HelperAllocationFailure none(-1);
    const std::string path = start(false);
    want[0] = results(search());
    std::filesystem::copy_file(path + ".search-index", original + ".search-index");
    want[1] = results(search());
    helperAllocations = none.allocations();
  }
  ASSERT_NE(want[0].find(query.substr(0, 10)), std::string::npos) << want[0].substr(0, 300);
  ASSERT_GT(helperAllocations, 100) << "the helpers allocate too little to fail";
  std::vector<long> places = {0, 1, 2, 3, 5, 8, helperAllocations - 1};
  for (long k = 13; k < helperAllocations; k = k * 2) places.push_back(k);
  int failures = 0;
  for (long k : places) {
    for (bool withIndexCache : {false, true}) {
      start(withIndexCache);
      for (int i = 0; i < 2; ++i) {
        JsonValue r;
        bool failed = false;
        {
          kest::testing::HelperAllocationFailure limit(k);
          r = search();
          failed = limit.failed();
        }
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(helperAllocations) + ", search " +
                     std::to_string(i) + (withIndexCache ? ", index cache" : ""));
        // An allocation with a way around it (a buffer asked for without
        // exceptions) may leave the call to answer.
        if (failed && errorText(r) != "") {
          ++failures;
          EXPECT_EQ(errorText(r), "out of memory");
          // The server goes on: the same search again answers.
          r = search();
        }
        EXPECT_EQ(errorText(r), "");
        EXPECT_EQ(results(r), want[i]);
      }
    }
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace kest::memorymcp::testing
