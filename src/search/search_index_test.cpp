/*
 * Pins down how the search index numbers, keeps and drops message documents as its store changes.
 * The first tests fix the signature, the hash that decides whether a conversation counts as
 * unchanged. The others build an index over a small store, hand it another store through Refresh,
 * and read back document numbers, active flags and hits. A document holds positions into the
 * index's current store, so Refresh must correct those positions as well as the postings. The last
 * tests run searches beside refreshes and check the cached per-scope counts.
 */
#include "search/search_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archive/test_util.h"
#include "base/hash.h"
#include "search/search_test_util.h"

namespace kest::search {

using archive::Conversation;
using archive::SearchScope;
using archive::ConversationKey;

namespace {

using testing::conv;
using testing::day;
using testing::msg;
using testing::scopeOf;
using testing::storeOf;

// The expected value is rebuilt by hand: each field is followed by a NUL byte, and times are
// written as UTC digits with trailing zeros of the fraction dropped. An empty text still adds its
// NUL, and an unset time becomes year 1.
TEST(ConversationSignature, HashesFieldsAndUTCTimes) {
  Conversation c;
  c.Provider = "claude";
  c.Collection = "proj";
  c.WorkspaceID = "ws";
  c.ID = "c1";
  c.SourceID = "sha256:abc";
  c.Title = "Title";
  c.UpdatedAt = Time::FromCivil(2024, 5, 1, 12, 20, 30, 500000000, 2 * 3600);  // 10:20:30.5Z
  c.Messages.push_back(
      msg("m1", "user", "hello", Time::FromCivil(1999, 12, 31, 23, 59, 59, 123456789)));
  c.Messages.push_back(msg("m2", "assistant", "", Time()));
  // The lengths are given because a string built from a bare literal would stop at the first NUL.
  // The first piece counts 6+4+2+2 letters and four NULs, which makes 18.
  const std::string bytes =
      std::string("claude\0proj\0ws\0c1\0", 18) + std::string("sha256:abc\0Title\0", 17) +
      std::string("20240501102030.5\0", 17) + std::string("m1\0user\0hello\0", 14) +
      std::string("19991231235959.123456789\0", 25) + std::string("m2\0assistant\0\0", 14) +
      std::string("00010101000000\0", 15);
  EXPECT_EQ(conversationSignature(c), Sha256Hex(bytes));
}

TEST(ConversationSignature, EveryFieldCounts) {
  const Conversation base = conv("c1", {"one", "two"}, day(1));
  std::vector<std::pair<const char*, std::function<void(Conversation&)>>> changes = {
      {"id", [](Conversation& c) { c.ID = "c2"; }},
      {"provider", [](Conversation& c) { c.Provider = "claude"; }},
      {"collection", [](Conversation& c) { c.Collection = "other"; }},
      {"workspace", [](Conversation& c) { c.WorkspaceID = "w"; }},
      {"source id", [](Conversation& c) { c.SourceID = "x"; }},
      {"title", [](Conversation& c) { c.Title = "t"; }},
      {"updated", [](Conversation& c) { c.UpdatedAt = day(2); }},
      {"message id", [](Conversation& c) { c.Messages[1].ID = "x"; }},
      {"role", [](Conversation& c) { c.Messages[1].Role = "tool"; }},
      {"text", [](Conversation& c) { c.Messages[1].Text = "two!"; }},
      {"created", [](Conversation& c) { c.Messages[1].CreatedAt = day(3); }},
      {"message moved between fields",
       [](Conversation& c) {
         // The two texts hold the same letters in total as before; only the border between the
         // messages moves, and that alone must change the hash.
         c.Messages[0].Text = "onetwo";
         c.Messages[1].Text = "";
       }},
  };
  // Each change works on a fresh copy of the base, so one field alone accounts for each
  // difference.
  for (auto& [name, change] : changes) {
    Conversation c = base;
    change(c);
    EXPECT_NE(conversationSignature(c), conversationSignature(base)) << name;
  }
  Conversation same = base;
  same.CreatedAt = day(9);  // not part of the signature
  same.SourceFile = "elsewhere";
  EXPECT_EQ(conversationSignature(same), conversationSignature(base));
}

// Numbers go only to messages that yield terms. The tool output, the line of short and common
// words, the blank one and the environment block get none, so the second conversation's second
// message becomes document 1. Its role marker adds nothing to its length.
TEST(SearchIndex, IndexesMessagesWithTerms) {
  auto store =
      storeOf({conv("c1", {"deploy the database", "[3] tool output deploy", "a b of the", "  "}),
               conv("c2", {"<environment_context>deploy", "[1] assistant: deploy again"})});
  auto index = NewSearchIndex(store);
  ASSERT_EQ(index->documentCount(), 2u);
  EXPECT_EQ(index->document(0).conversation, 0u);
  EXPECT_EQ(index->document(0).message, 0u);
  EXPECT_EQ(index->document(0).length, 2u);  // deploy, storage
  EXPECT_EQ(index->document(1).conversation, 1u);
  EXPECT_EQ(index->document(1).message, 1u);
  EXPECT_EQ(index->document(1).length, 2u);  // deploy, again
  EXPECT_EQ(index->documentsOf(ConversationKey(store->Conversations[1])),
            (std::vector<std::uint32_t>{1}));

  // An index without a store is valid: it has no documents, finds nothing, and accepts a null
  // store again on Refresh.
  auto empty = NewSearchIndex(nullptr);
  EXPECT_EQ(empty->documentCount(), 0u);
  EXPECT_TRUE(empty->Search("deploy", scopeOf(5)).empty());
  empty->Refresh(nullptr);
  EXPECT_EQ(empty->store(), nullptr);
}

TEST(SearchIndex, RefreshKeepsUnchangedDocumentsAndAppendsChanged) {
  auto first = storeOf({conv("a", {"alpha one", "alpha two"}, day(1)),
                        conv("b", {"beta one"}, day(2)), conv("c", {"gamma one"}, day(3))});
  auto index = NewSearchIndex(first);
  ASSERT_EQ(index->documentCount(), 4u);
  const std::string keyA = ConversationKey(first->Conversations[0]);
  const std::string keyB = ConversationKey(first->Conversations[1]);
  const std::string keyC = ConversationKey(first->Conversations[2]);

  // b's title changes, c vanishes, a moves to the end, d is new.
  Conversation b = first->Conversations[1];
  b.Title = "renamed";
  // Conversation a is copied unchanged, so its signature still matches. It keeps documents 0 and
  // 1, and only their conversation position moves from 0 to 2.
  auto second = storeOf({b, conv("d", {"delta one"}, day(4)), first->Conversations[0]});
  index->Refresh(second);

  EXPECT_EQ(index->documentsOf(keyA), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(index->active(0));
  EXPECT_EQ(index->document(0).conversation, 2u);
  EXPECT_EQ(index->document(1).conversation, 2u);
  EXPECT_FALSE(index->active(2));  // old b
  EXPECT_FALSE(index->active(3));  // c
  EXPECT_TRUE(index->documentsOf(keyC).empty());
  EXPECT_EQ(index->documentsOf(keyB), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(index->document(4).conversation, 0u);
  EXPECT_EQ(index->document(5).conversation, 1u);
  // The count includes inactive documents: four old ones plus the new ones for b and d. Numbers
  // are not reused here, so 2 and 3 stay as gaps.
  EXPECT_EQ(index->documentCount(), 6u);
  EXPECT_EQ(index->inactiveCount(), 2u);

  auto hits = index->Search("alpha", scopeOf(5));
  ASSERT_EQ(hits.size(), 1u);  // positions 0 and 1 of one conversation: near-duplicates
  // Comparing addresses proves that the hit points into the new store, not at an equal
  // conversation in the old one.
  EXPECT_EQ(hits[0].Conversation.get(), &second->Conversations[2]);
  EXPECT_TRUE(index->Search("gamma", scopeOf(5)).empty());
  auto beta = index->Search("beta", scopeOf(5));
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].Conversation->Title, "renamed");
}

// Gives n conversations of one message each, so stale documents and changed conversations can be
// counted one for one.
std::vector<Conversation> singles(int n, const std::string& text) {
  std::vector<Conversation> out;
  for (int i = 0; i < n; ++i)
    out.push_back(conv("c" + std::to_string(i), {text + " " + std::to_string(i)}));
  return out;
}

TEST(SearchIndex, RebuildsWhenMostDocumentsAreStale) {
  auto index = NewSearchIndex(storeOf(singles(1500, "original")));
  // 1100 stale of 2600: more than 1000, but not more than half.
  std::vector<Conversation> next = singles(1500, "original");
  // A new text changes the signature, so the conversation's one document goes stale and another is
  // appended: 1500 + 1100 = 2600.
  for (int i = 0; i < 1100; ++i) next[i].Messages[0].Text = "changed once " + std::to_string(i);
  index->Refresh(storeOf(next));
  EXPECT_EQ(index->inactiveCount(), 1100u);
  EXPECT_EQ(index->documentCount(), 2600u);
  // 2200 stale of 3700: rebuilt, renumbered, nothing stale.
  for (int i = 0; i < 1100; ++i) next[i].Messages[0].Text = "changed twice " + std::to_string(i);
  auto latest = storeOf(next);
  // Without a rebuild this would leave 1100 + 1100 stale documents among 2600 + 1100. Both limits
  // are passed, so only the 1500 live ones remain.
  index->Refresh(latest);
  EXPECT_EQ(index->inactiveCount(), 0u);
  EXPECT_EQ(index->documentCount(), 1500u);
  // The number 7 must match as a whole term, so conversation 7 is the only possible hit even after
  // renumbering.
  EXPECT_EQ(index->Search("twice 7", scopeOf(1)).at(0).Conversation.get(),
            &latest->Conversations[7]);

  // More than half but not more than 1000: no rebuild.
  auto small = NewSearchIndex(storeOf(singles(10, "xray")));
  small->Refresh(storeOf(singles(10, "yank")));
  EXPECT_EQ(small->inactiveCount(), 10u);
}

TEST(SearchIndex, RepeatedKeysNeverPointAtTheWrongConversation) {
  // Two conversations under one key, the second with fewer messages: documents of
  // the first must never be moved onto the second.
  Conversation a = conv("same", {"first zeta", "second zeta", "third zeta", "fourth zeta"});
  Conversation b = conv("same", {"other eta"});
  auto store = storeOf({a, b});
  auto index = NewSearchIndex(store);
  // The first round refreshes a freshly built index, the second one that has already been
  // refreshed with repeated keys.
  for (int round = 0; round < 2; ++round) {
    index->Refresh(storeOf({a, b}));
    for (std::size_t d = 0; d < index->documentCount(); ++d) {
      if (!index->active(d)) continue;
      const IndexedMessage m = index->document(d);
      // A document for message 3 of the longer conversation would break this bound if it were
      // moved onto the one that has a single message.
      ASSERT_LT(m.message, index->store()->Conversations[m.conversation].Messages.size());
    }
    auto hits = index->Search("zeta", scopeOf(10));
    ASSERT_FALSE(hits.empty());
    for (const auto& h : hits) EXPECT_EQ(h.Conversation->Messages.size(), 4u);
    EXPECT_EQ(index->Search("eta", scopeOf(10)).size(), 1u);
  }
  // Without the repeat, the survivor is indexed once.
  index->Refresh(storeOf({b}));
  EXPECT_EQ(index->Search("zeta", scopeOf(10)).size(), 0u);
  EXPECT_EQ(index->Search("eta", scopeOf(10)).size(), 1u);
}

TEST(SearchIndex, SearchesRunBesideRefreshAndSave) {
  std::vector<Conversation> a, b;
  for (int i = 0; i < 300; ++i) {
    a.push_back(conv("c" + std::to_string(i), {"shared words here", "alpha " + std::to_string(i)}));
    b.push_back(conv("c" + std::to_string(i), {"shared words here", "beta " + std::to_string(i)}));
  }
  auto storeA = storeOf(a);
  auto storeB = storeOf(b);
  auto index = NewSearchIndex(storeA);
  testing::TempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    // Odd threads run Search and even ones SearchMany, so both paths meet a store swap in
    // progress.
    readers.emplace_back([&, t] {
      while (!done.load()) {
        auto hits =
            t % 2 ? index->Search("shared words", scopeOf(5, "proj"))
                  : index->SearchMany(std::vector<std::string>{"alpha 7", "beta 7"}, scopeOf(3));
        for (const auto& h : hits) {
          // A hit keeps its own store alive, so the index is checked against the conversation it
          // came from, even if a refresh has since replaced that store.
          if (static_cast<std::size_t>(h.MessageIndex) >= h.Conversation->Messages.size()) ++bad;
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    index->Refresh(round % 2 ? storeA : storeB);
    if (round % 5 == 0) {
      ASSERT_TRUE(index->Save(dir.file("archive.json")));
    }
  }
  done = true;
  // Destroying the threads joins them. The flag must be set first, because the loops watch nothing
  // else and the join would never return.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  // Round 19 is the last and odd, so the index must end on the first store.
  EXPECT_EQ(index->store(), storeA);
  EXPECT_EQ(index->Search("alpha 12", scopeOf(1)).at(0).Conversation.get(),
            &storeA->Conversations[12]);
}

TEST(SearchIndex, CountScopeFollowsTheScopeRuleAndCachesAtMost128) {
  auto store = storeOf({
      conv("1", {"one two three"}, {}, "chatgpt", "p", ""),
      conv("2", {"four five"}, {}, "codex", "p", ""),
      conv("3", {"six"}, {}, "codex", "p", "w1"),
      conv("4", {"seven eight"}, {}, "claude", "q", "w2"),
  });
  auto index = NewSearchIndex(store);
  struct Case {
    SearchScope scope;
    std::int64_t documents, length;
  };
  // Lengths add up the terms of the documents in scope: collection p holds 3 + 2 + 1 = 6. The
  // limit of 0 has no effect on counting.
  const Case cases[] = {
      {scopeOf(0), 4, 8},
      {scopeOf(0, "p"), 3, 6},
      {scopeOf(0, "", "w1"), 2, 4},  // chatgpt without workspace is shared; codex is not
      {scopeOf(0, "", "w2"), 2, 5},
      {scopeOf(0, "", "", "codex"), 2, 3},
      {scopeOf(0, "q", "w1"), 0, 0},
  };
  for (const Case& c : cases) {
    const ScopeCount got = index->countScope(c.scope);
    EXPECT_EQ(got.documents, c.documents);
    EXPECT_EQ(got.totalLength, c.length);
  }
  // These 200 names are all different, so they would overfill a cache without a bound.
  for (int i = 0; i < 200; ++i) index->countScope(scopeOf(0, "none" + std::to_string(i)));
  EXPECT_EQ(index->scopeCacheSize(), 128u);
  // A full cache still answers correctly.
  EXPECT_EQ(index->countScope(scopeOf(0, "", "", "claude")).documents, 1);
  EXPECT_EQ(index->scopeCacheSize(), 128u);
  // Even a refresh with the same store empties the cache, so counts never outlive the documents
  // they were taken from.
  index->Refresh(store);
  EXPECT_EQ(index->scopeCacheSize(), 0u);
}

}  // namespace
}  // namespace kest::search
