/*
 * Pins down the rules for identity, scope, merging and source look-up using small stores built in
 * memory, with no archive file involved. Two helpers build conversations and scopes from the few
 * fields that matter for keys and filters, and titles serve as markers that show which version of
 * a conversation survived a merge. Some expected digests are written out in full, so a change in
 * how IDs are derived fails here; IDs already stored in archives would no longer match after such
 * a change.
 */
#include "archive/scope.h"

#include <gtest/gtest.h>

#include "archive/ids.h"
#include "archive/test_util.h"

namespace kest::archive {
namespace {

using testing::at;

TEST(WorkspaceID, OneFolderOneID) {
  struct Case {
    std::string path;
    std::string id;
  };
  // The first four rows spell one folder with different slashes, case, dots and surrounding white
  // space, and must share an ID. In the fifth, ".." cancels Work and leaves C:\Proj, a different
  // folder. The last two are blank, the second through a no-break space, and have no ID.
  const Case cases[] = {
      {"C:/Work/Proj/", "e903cbed9cbf7443aab50904"},
      {"c:\\work\\proj", "e903cbed9cbf7443aab50904"},
      {" \tC:\\Work\\.\\Proj\u3000\n", "e903cbed9cbf7443aab50904"},
      {"C:\\\\Work//Proj\\x\\..", "e903cbed9cbf7443aab50904"},
      {"C:\\Work\\..\\Proj", "907886f67558dd6757f14cfe"},
      {"/home/u/proj", "21f75d51b99982e2b1b382aa"},
      {"..\\a", "8fa64e2507b8b8088632b2a4"},
      {"\\\\Server\\Share\\x\\", "f76ec4a3f2a1b82620f9f129"},
      {"\u00c4/B", "0a48fa9bf33b90b4276d0a56"},  // Unicode lower-casing
      {"", ""},
      {" \t\u00a0 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspaceID(c.path), c.id) << c.path;
}

TEST(StableID, DigestOfJoinedParts) {
  EXPECT_EQ(stableID({"memory", "default", "hello"}), "3426d3a5d69e8e8b");
  // The boundary between parts enters the digest, so parts that join to the same letters still
  // differ.
  EXPECT_NE(stableID({"a", "b"}), stableID({"ab"}));
  EXPECT_NE(stableID({"a\0"}), stableID({"a", ""}));
}

TEST(NormalizeRole, Vocabulary) {
  // Case is ignored but white space is not trimmed, so " user" is unknown. The role "memory" is
  // unknown here as well, although explicit memories carry it.
  const std::pair<const char*, const char*> cases[] = {
      {"user", "user"},     {"Human", "user"},        {"AI", "assistant"},
      {"bot", "assistant"}, {"Assistant", "assistant"}, {"TOOL", "tool"},
      {"System", "system"}, {" user", "unknown"},     {"", "unknown"},
      {"memory", "unknown"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalizeRole(in), out) << in;
}

// The first four parameters follow the order of ConversationKey. Without a time the conversation
// is undated, which Merge treats as never too old.
Conversation conv(std::string provider, std::string collection, std::string workspace,
                  std::string id, const char* updated = nullptr, std::string title = "") {
  Conversation c;
  c.Provider = std::move(provider);
  c.Collection = std::move(collection);
  c.WorkspaceID = std::move(workspace);
  c.ID = std::move(id);
  c.Title = std::move(title);
  if (updated) c.UpdatedAt = at(updated);
  return c;
}

// The collection comes first here, while conv starts with the provider; all are strings, so the
// compiler does not catch a mix-up.
SearchScope scopeOf(std::string collection, std::string workspace, std::string provider,
                    int limit = 0) {
  SearchScope s;
  s.Limit = limit;
  s.Collection = std::move(collection);
  s.WorkspaceID = std::move(workspace);
  s.Provider = std::move(provider);
  return s;
}

TEST(Scope, WorkspaceRuleAndFilters) {
  // The limit of 3 is there to show that it has no influence on the match.
  SearchScope ws = scopeOf("", "w1", "", 3);
  // Without a workspace, chatgpt and qwen-code conversations are visible from w1, while
  // claude-code and codex ones are not. With no workspace filter, even the codex one is admitted.
  EXPECT_TRUE(matchesScope(conv("chatgpt", "p", "", "x"), ws));
  EXPECT_TRUE(matchesScope(conv("qwen-code", "p", "", "x"), ws));
  EXPECT_TRUE(matchesScope(conv("codex", "p", "w1", "x"), ws));
  EXPECT_FALSE(matchesScope(conv("claude-code", "p", "", "x"), ws));
  EXPECT_FALSE(matchesScope(conv("codex", "p", "", "x"), ws));
  EXPECT_FALSE(matchesScope(conv("chatgpt", "p", "w2", "x"), ws));
  EXPECT_TRUE(matchesScope(conv("codex", "p", "", "x"), SearchScope{}));

  EXPECT_TRUE(matchesScope(conv("kest", "Proj", "", "x"), scopeOf("Proj", "", "")));
  // Collection and provider are compared exactly, including case.
  EXPECT_FALSE(matchesScope(conv("kest", "proj", "", "x"), scopeOf("Proj", "", "")));
  EXPECT_FALSE(matchesScope(conv("kest", "p", "", "x"), scopeOf("", "", "Kest")));
}

TEST(Merge, AddsReplacesAndKeepsOrder) {
  Store s;
  s.Conversations = {conv("chatgpt", "default", "", "a", "2024-01-02T00:00:00Z", "old a"),
                     conv("claude", "default", "", "b", "2024-01-02T00:00:00Z", "old b"),
                     conv("text", "default", "", "c", "2024-01-02T00:00:00Z", "old c")};
  // All stored records are dated 2 January. The earlier a is skipped, the undated b and the
  // equally dated c replace theirs, and the second c has another collection, hence another key,
  // and is appended. That makes two updates and one addition.
  auto counts = Merge(s, {
                             conv("chatgpt", "default", "", "a", "2024-01-01T00:00:00Z", "earlier"),
                             conv("claude", "default", "", "b", nullptr, "undated"),
                             conv("text", "default", "", "c", "2024-01-02T00:00:00Z", "same"),
                             conv("text", "other", "", "c", nullptr, "new"),
                         });
  EXPECT_EQ(counts.Added, 1);
  EXPECT_EQ(counts.Updated, 2);
  std::vector<std::string> titles;
  for (const auto& c : s.Conversations) titles.push_back(c.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"old a", "undated", "same", "new"}));
}

TEST(Merge, DuplicateStoredKeysLaterWins) {
  Store s;
  s.Conversations = {conv("kest", "p", "", "a", nullptr, "first"),
                     conv("kest", "p", "", "a", nullptr, "second")};
  // Merge does not remove duplicates already in the store. Its index keeps the later position for
  // a key, so the second record is replaced and the first is left as it was.
  auto counts = Merge(s, {conv("kest", "p", "", "a", nullptr, "new")});
  EXPECT_EQ(counts.Updated, 1);
  EXPECT_EQ(s.Conversations[0].Title, "first");
  EXPECT_EQ(s.Conversations[1].Title, "new");
}

TEST(Merge, TombstonesAndLegacyKeys) {
  Store s;
  s.Tombstones = {ConversationKey("chatgpt", "default", "", "gone")};
  auto counts = Merge(s, {conv("chatgpt", "default", "", "gone")});
  EXPECT_EQ(counts.Added + counts.Updated, 0);
  EXPECT_TRUE(s.Conversations.empty());
  // Merge obeys tombstones but does not clear them.
  EXPECT_EQ(s.Tombstones.size(), 1u);

  // A codex transcript stored before workspaces were recorded is upgraded in place.
  s = Store{};
  s.Conversations = {conv("codex", "p", "", "t1", nullptr, "legacy"),
                     conv("qwen-code", "p", "", "q1", nullptr, "legacy qwen"),
                     conv("chatgpt", "p", "", "z", nullptr, "other")};
  // The same ID and a new workspace lead to different results: codex is bound to workspaces, so
  // its old record is upgraded, while qwen-code is not, so its conversation is added beside the
  // old one. Three records become four.
  counts = Merge(s, {conv("codex", "p", "w", "t1", nullptr, "upgraded"),
                     conv("qwen-code", "p", "w", "q1", nullptr, "qwen with workspace")});
  EXPECT_EQ(counts.Updated, 1);
  EXPECT_EQ(counts.Added, 1);
  ASSERT_EQ(s.Conversations.size(), 4u);
  EXPECT_EQ(s.Conversations[0].Title, "upgraded");
  EXPECT_EQ(s.Conversations[0].WorkspaceID, "w");
  // Additions go to the end, so the existing records keep their positions.
  EXPECT_EQ(s.Conversations[3].Title, "qwen with workspace");
  // The upgraded record is now found under its new key.
  counts = Merge(s, {conv("codex", "p", "w", "t1", nullptr, "again")});
  EXPECT_EQ(counts.Updated, 1);
  EXPECT_EQ(s.Conversations[0].Title, "again");
  EXPECT_EQ(s.Conversations.size(), 4u);

  // Forgotten while stored without a workspace: the transcript stays forgotten when
  // it comes back with one.
  s = Store{};
  s.Tombstones = {ConversationKey("claude-code", "p", "", "t2")};
  // The tombstone lacks a workspace, but still stops the claude-code transcript that now has one.
  // The qwen-code conversation shares the ID only; its provider makes the key different, and it is
  // added.
  counts = Merge(s, {conv("claude-code", "p", "w", "t2"), conv("qwen-code", "p", "w", "t2")});
  EXPECT_EQ(counts.Added, 1);
  ASSERT_EQ(s.Conversations.size(), 1u);
  EXPECT_EQ(s.Conversations[0].Provider, "qwen-code");
  // ...but a transcript that already lives under its workspace key keeps updating.
  s.Conversations.push_back(conv("claude-code", "p", "w", "t2", nullptr, "kept"));
  // Merge looks for a stored record under the full key before it considers the tombstone without a
  // workspace, which is why this one is updated.
  counts = Merge(s, {conv("claude-code", "p", "w", "t2", nullptr, "updated")});
  EXPECT_EQ(counts.Updated, 1);
  EXPECT_EQ(s.Conversations[1].Title, "updated");
}

TEST(FindSource, WindowsAndAmbiguity) {
  Store s;
  Conversation c = conv("chatgpt", "p1", "", "c1");
  for (const char* id : {"m1", "m2", "m3", "m4"}) c.Messages.push_back(Message{id, "user", id, {}});
  s.Conversations.push_back(c);
  Conversation d = conv("chatgpt", "p2", "", "dup");
  d.Messages.push_back(Message{"x", "user", "x", {}});
  s.Conversations.push_back(d);
  // The second copy differs only in its collection, so "dup" and its message "x" are ambiguous
  // unless the scope names a collection.
  d.Collection = "p3";
  s.Conversations.push_back(d);

  auto ids = [](const SourceMatch& m) {
    std::vector<std::string> out;
    for (const auto& msg : m.Messages) out.push_back(msg.ID);
    return out;
  };
  auto r = FindSource(&s, "c1", "");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // The window normally has three messages. At the first and last message it shrinks to two
  // instead of shifting inwards.
  EXPECT_EQ(ids(FindSource(&s, "c1", "m1")), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(ids(FindSource(&s, "c1", "m3")), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(ids(FindSource(&s, "c1", "m4")), (std::vector<std::string>{"m3", "m4"}));
  // The conversation exists but lacks this message, so there is no match at all, which is distinct
  // from an ambiguous one.
  r = FindSource(&s, "c1", "m9");
  EXPECT_FALSE(r.Found);
  EXPECT_FALSE(r.Ambiguous);

  r = FindSourceScoped(&s, "dup", "", SearchScope{});
  EXPECT_FALSE(r.Found);
  EXPECT_TRUE(r.Ambiguous);
  EXPECT_TRUE(r.Messages.empty());
  // An ambiguous look-up must not hand out either candidate, so the conversation is still in its
  // default state.
  EXPECT_EQ(r.Conv, Conversation{});
  r = FindSource(&s, "dup", "x");
  EXPECT_FALSE(r.Found);
  // The same ID is ambiguous with FindSourceScoped; FindSource clears that flag, so callers see a
  // plain miss.
  EXPECT_FALSE(r.Ambiguous);
  // The collection p3 leaves one candidate. The limit of 1 plays no part in this.
  r = FindSourceScoped(&s, "dup", "x", scopeOf("p3", "", "", 1));
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Conv.Collection, "p3");
  EXPECT_FALSE(FindSourceScoped(nullptr, "c1", "", SearchScope{}).Found);
}

TEST(Summarize, Totals) {
  Store s;
  s.Conversations = {conv("codex", "p", "", "a"), conv("codex", "p", "", "b"),
                     conv("kest", "p", "", "c")};
  // Resizing creates empty messages, which are enough for counting: 3 + 0 + 2 gives the total of
  // 5.
  s.Conversations[0].Messages.resize(3);
  s.Conversations[2].Messages.resize(2);
  Summary sum = Summarize(&s);
  EXPECT_EQ(sum.Conversations, 3);
  EXPECT_EQ(sum.Messages, 5);
  EXPECT_EQ(sum.Providers, (std::map<std::string, int>{{"codex", 2}, {"kest", 1}}));
  // A null store gives zero totals, just like an empty one.
  Summary none = Summarize(nullptr);
  EXPECT_EQ(none.Conversations, 0);
  EXPECT_TRUE(none.Providers.empty());
}

}  // namespace
}  // namespace kest::archive
