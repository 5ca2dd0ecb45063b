// A search under a limit on the user's processes: pthread_create fails once the
// limit is reached, and every thread the index's build, save, load and search
// would start must then be done by the threads already running. And under a limit
// on the address space: an allocation that fails on any of those threads fails
// the work it was part of, on the caller's thread, and nothing else.
#include <gtest/gtest.h>

#include <bit>
#include <new>
#include <random>

#include "search/index_disk.h"
#include "search/search_test_util.h"
#include "allocfail/alloc_fail.h"
#include "threadlimit/thread_limit.h"

namespace kest::search {
namespace {

using testing::conv;
using testing::scopeOf;
using testing::storeOf;
using testing::TempDir;

using ThreadLimit = kest::testing::ThreadLimit;

// Enough text (over a megabyte) and postings (several blocks of the cache) for the
// build, the save and the load to spread their work over threads.
std::shared_ptr<const archive::Store> sizeableStore() {
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(rng() % 100000));
  std::vector<archive::Conversation> conversations;
  for (int c = 0; c < 300; ++c) {
    std::vector<std::string> texts;
    for (int m = 0; m < 10; ++m) {
      std::string t;
      for (int w = 0; w < 120; ++w) t += words[rng() % words.size()] + " ";
      texts.push_back(t);
    }
    conversations.push_back(conv("c" + std::to_string(c), texts, Time::FromUnix(1700000000 + c)));
  }
  return storeOf(conversations);
}

// Every result of a few queries, as text: conversation, message, score bits, terms.
std::string resultsOf(const SearchIndex& index, const std::vector<std::string>& queries) {
  std::string out;
  for (const std::string& q : queries) {
    for (const SearchResult& r : index.Search(q, scopeOf(20))) {
      out += r.Conversation->ID + " " + std::to_string(r.MessageIndex) + " " +
             std::to_string(std::bit_cast<std::uint64_t>(r.Score));
      for (const std::string& t : r.MatchedTerms) out += " " + t;
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// Builds, saves and loads the index in every way, and searches each one.
std::vector<std::string> searchEveryWay(const std::shared_ptr<const archive::Store>& store,
                                        const std::string& archive, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  auto built = NewSearchIndex(store);
  out.push_back(resultsOf(*built, queries));
  EXPECT_TRUE(built->Save(archive));
  for (CachePostings postings : {CachePostings::kDecoded, CachePostings::kOnDemand}) {
    PendingSearchIndex pending(archive, postings);
    auto loaded = pending.Bind(store);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    out.push_back(loaded ? resultsOf(**loaded, queries) : "");
  }
  return out;
}

TEST(ThreadLimit, SearchesGiveTheSameResultsWhenThreadsCannotBeStarted) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  auto store = sizeableStore();
  std::vector<std::string> queries;
  for (const auto& m : store->Conversations[3].Messages) queries.push_back(m.Text.substr(0, 20));

  long unlimited = 0;
  std::vector<std::string> want;
  {
    ThreadLimit none(-1);
    want = searchEveryWay(store, archive, queries);
    unlimited = none.asked();
  }
  ASSERT_GT(unlimited, 3) << "the work is too small to start threads";
  for (long k : {0L, 1L, 2L, 3L, 5L, 8L, unlimited / 2, unlimited - 1}) {
    ThreadLimit limit(k);
    EXPECT_EQ(searchEveryWay(store, archive, queries), want) << k << " starts of " << unlimited;
  }
}

// One allocation on a helper thread fails, at places spread over all the helpers'
// allocations: the build, save or load it was part of throws std::bad_alloc on
// this thread (nothing hangs or aborts), unless the allocation had a way around
// it, and every way done again answers as before.
TEST(AllocationFailure, AHelpersFailedAllocationFailsItsWorkOnTheCaller) {
  TempDir dir;
  const std::string archive = dir.file("archive.json");
  auto store = sizeableStore();
  std::vector<std::string> queries;
  for (const auto& m : store->Conversations[3].Messages) queries.push_back(m.Text.substr(0, 20));

  long helperAllocations = 0;
  std::vector<std::string> want;
  {
    kest::testing::HelperAllocationFailure none(-1);
    want = searchEveryWay(store, archive, queries);
    helperAllocations = none.allocations();
  }
  ASSERT_GT(helperAllocations, 100) << "the helpers allocate too little to fail";
  std::vector<long> places = {0, 1, 2, 3, 5, 8, helperAllocations - 1};
  for (long k = 13; k < helperAllocations; k = k * 3 / 2) places.push_back(k);
  int failures = 0;
  for (long k : places) {
    {
      kest::testing::HelperAllocationFailure limit(k);
      try {
        EXPECT_EQ(searchEveryWay(store, archive, queries), want) << "allocation " << k << " of " << helperAllocations;
      } catch (const std::bad_alloc&) {
        ++failures;
        EXPECT_TRUE(limit.failed());
      }
    }
    EXPECT_EQ(searchEveryWay(store, archive, queries), want) << "after allocation " << k << " failed";
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace kest::search
