/*
 * Checks memory and checkpoint writes against archive files in a temporary directory, through both
 * the returned counts and the archive loaded back. Expected IDs are rebuilt with stableID from
 * their parts, so a change to what identifies an entry fails here; such a change would stop later
 * writes from replacing entries already stored. Two table tests fix the limits and the order of
 * the checks, partly with inputs that break several rules at once. The rest covers tombstones and
 * the JSON form.
 */
#include "archive/write.h"

#include <gtest/gtest.h>

#include "archive/ids.h"
#include "archive/manage.h"
#include "archive/scope.h"
#include "archive/test_util.h"

namespace kest::archive {
namespace {

using testing::TempDir;
using testing::readFile;

// With a unit of several bytes, n counts characters, not bytes, which lets the tests tell rune
// limits from byte limits.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed load
// the caller gets an empty Store, so check the size or use at() before reading a conversation.
Store load(const std::string& path) {
  auto s = Load(path);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : Store{};
}

TEST(Remember, SameTitleAnyCaseReplaces) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  auto first = RememberInWorkspace(path, "tabs, not spaces", "Style", "proj", "ws", "cli");
  ASSERT_TRUE(first) << first.error().message();
  // The values are added, updated, conversations, messages, project. The outer parentheses keep
  // the macro from splitting its arguments at the commas.
  EXPECT_EQ(*first, (WriteResult{1, 0, 1, 1, "proj"}));
  auto second = RememberInWorkspace(path, "  spaces, not tabs\n", "STYLE", " proj ", "ws", "cli");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, (WriteResult{0, 1, 1, 1, "proj"}));

  Store s = load(path);
  ASSERT_EQ(s.Conversations.size(), 1u);
  const Conversation& c = s.Conversations[0];
  EXPECT_EQ(c.Title, "STYLE");
  EXPECT_EQ(c.Provider, "kest");
  EXPECT_EQ(c.Collection, "proj");
  EXPECT_EQ(c.WorkspaceID, "ws");
  EXPECT_EQ(c.SourceFile, "cli");
  // The key is the lowercased title, a NUL and the source: 5 + 1 + 3 = 9 bytes. Without the length
  // the string would end at the NUL.
  const std::string key = std::string("style\0cli", 9);
  EXPECT_EQ(c.ID, stableID({"memory", "proj", key}));
  // The text goes into SourceID but not into ID, so new text changes the former and keeps the
  // latter.
  EXPECT_EQ(c.SourceID, stableID({"source", "cli", "spaces, not tabs"}));
  ASSERT_EQ(c.Messages.size(), 1u);
  EXPECT_EQ(c.Messages[0].ID, stableID({"memory-message", "proj", key}));
  EXPECT_EQ(c.Messages[0].Role, "memory");
  EXPECT_EQ(c.Messages[0].Text, "spaces, not tabs");
  EXPECT_EQ(c.Messages[0].CreatedAt, c.CreatedAt);
  EXPECT_EQ(c.UpdatedAt, c.CreatedAt);
  EXPECT_EQ(c.CreatedAt.Offset(), 0);
  EXPECT_LT(Time::Now().Sub(c.CreatedAt), std::chrono::seconds(5));

  // The same memory in another workspace is another conversation.
  auto third = RememberInWorkspace(path, "x", "style", "proj", "other", "cli");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Added, 1);
  EXPECT_EQ(third->Conversations, 2);
}

TEST(Remember, UntitledIdentifiedByTextAndDefaults) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  ASSERT_TRUE(RememberInWorkspace(path, "use pnpm", "", "", "", ""));
  // Blank arguments must act like empty ones, and the text must be trimmed before it serves as
  // identity; otherwise this would add a second memory.
  auto again = RememberInWorkspace(path, " use pnpm ", "  ", "\t", " ", " ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Updated, 1);
  EXPECT_EQ(again->Collection, "default");
  Store s = load(path);
  ASSERT_EQ(s.Conversations.size(), 1u);
  const Conversation& c = s.Conversations[0];
  EXPECT_EQ(c.Title, "Saved memory");
  EXPECT_EQ(c.Collection, "default");
  EXPECT_EQ(c.SourceFile, "mcp");
  EXPECT_EQ(c.WorkspaceID, "");
  // Without a title the last part is the trimmed text alone, with no source in it.
  EXPECT_EQ(c.ID, stableID({"memory", "default", "use pnpm"}));
}

TEST(Remember, LimitsAndCheckOrder) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  const std::string ok = "text";
  struct Case {
    std::string text, title, project, workspace, source;
    std::string error;  // empty: accepted
  };
  // Rejected cases that break a second rule fix the check order: text, title, project, workspace,
  // source. The workspace limit counts bytes, so 65 times "é" (130 bytes) is refused, while the
  // project limit counts runes and accepts 128 three-byte characters.
  const Case cases[] = {
      {"  \n", repeat("x", 300), "", "", "", "memory text cannot be empty"},
      {repeat("a", 65536), "", "", "", "", ""},
      {repeat("a", 65537), repeat("x", 300), "", "", "", "memory text must be at most 64 KiB"},
      {ok, repeat("\u00e9", 256), "", "", "", ""},
      {ok, repeat("\u00e9", 257), repeat("p", 200), "", "", "memory title must be at most 256 characters"},
      {ok, "", repeat("\u4e2d", 128), "", "", ""},
      {ok, "", repeat("p", 129), repeat("w", 200), "", "project must be at most 128 characters"},
      {ok, "", "", repeat("w", 128), "", ""},
      {ok, "", "", repeat("\u00e9", 65), repeat("s", 200), "workspace ID must be at most 128 characters"},
      {ok, "", "", "", repeat("s", 128), ""},
      {ok, "", "", "", repeat("s", 129), "source must be at most 128 characters"},
  };
  for (const Case& c : cases) {
    auto r = RememberInWorkspace(path, c.text, c.title, c.project, c.workspace, c.source);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

std::vector<SessionMessage> turns(std::initializer_list<std::pair<const char*, std::string>> list) {
  std::vector<SessionMessage> out;
  for (const auto& [role, text] : list) out.push_back(SessionMessage{role, text});
  return out;
}

TEST(Checkpoint, StoresKeptTurns) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  auto r = SaveSessionInWorkspace(
      path, "", " Fixing the build ", "proj", "ws", "",
      turns({{"Human", " why does it fail? "}, {"user", "   "}, {"memory", "note"}, {"AI", "a typo"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (WriteResult{1, 0, 1, 3, "proj"}));
  Store s = load(path);
  const Conversation& c = s.Conversations.at(0);
  // Each kept turn adds its normalized role and trimmed text, both ended by a NUL, the last one
  // too: 23 + 13 + 17 = 53 bytes.
  const std::string transcript = std::string("user\0why does it fail?\0unknown\0note\0assistant\0a typo\0", 53);
  EXPECT_EQ(c.ID, stableID({"session", "proj", "mcp", transcript}));
  EXPECT_EQ(c.SourceID, stableID({"source", "mcp", transcript}));
  EXPECT_EQ(c.Title, "Fixing the build");
  EXPECT_EQ(c.Provider, "kest");
  ASSERT_EQ(c.Messages.size(), 3u);
  EXPECT_EQ(c.Messages[1].Role, "unknown");
  // The number is the position among the kept turns: "note" came third in the input but has index
  // 1, because the blank turn before it was dropped.
  EXPECT_EQ(c.Messages[1].ID, stableID({c.ID, "1", "unknown", "note"}));
  EXPECT_EQ(c.Messages[2].Text, "a typo");
  // The provider is "kest" as for a memory, but the caller's role "memory" was stored as
  // "unknown".
  EXPECT_FALSE(isExplicitMemory(c));

  // The same kept turns without a session ID are the same checkpoint...
  r = SaveSessionInWorkspace(path, "", "", "proj", "ws", "mcp",
                             turns({{"user", "why does it fail?"}, {"memory", "note"}, {"", ""},
                                    {"assistant", "a typo "}}));
  ASSERT_TRUE(r);
  // The title, the role spelling and the place of the blank turn differ from the first call, and
  // none of them may affect identity.
  EXPECT_EQ(r->Updated, 1);
  EXPECT_EQ(load(path).Conversations.at(0).Title, "Conversation checkpoint");
  // ...and one changed word is a new one.
  r = SaveSessionInWorkspace(path, "", "", "proj", "ws", "mcp",
                             turns({{"user", "why does it fail?"}, {"memory", "note"},
                                    {"assistant", "a typo!"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Added, 1);

  // With a session ID the ID decides, and a new list replaces the old one whole.
  ASSERT_TRUE(SaveSessionInWorkspace(path, "s-1", "", "proj", "ws", "mcp", turns({{"user", "one"}})));
  r = SaveSessionInWorkspace(path, " s-1 ", "", "proj", "ws", "mcp",
                             turns({{"user", "two"}, {"assistant", "three"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Updated, 1);
  EXPECT_EQ(r->Conversations, 3);
  // Three turns in each of the two checkpoints without a session ID, plus two in "s-1". Its
  // earlier turn "one" must be gone, or the sum would be 9.
  EXPECT_EQ(r->Messages, 3 + 3 + 2);
}

TEST(Checkpoint, LimitsAndCheckOrder) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  // One real turn among 201 is still refused, so the count limit applies before blank turns are
  // dropped.
  std::vector<SessionMessage> blank201(201, SessionMessage{"user", " "});
  blank201[0].Text = "real";
  std::vector<SessionMessage> blank200(200, SessionMessage{"user", " "});
  const auto big = turns({{"user", repeat("a", 131072)}});
  const auto tooBig = turns({{"user", repeat("a", 131073) + "  "}});
  // Each turn is exactly at the single-message limit, so the total decides: 9 x 131072 = 1179648
  // exceeds 1048576, while the 8 turns of exactTotal reach it exactly and pass.
  std::vector<SessionMessage> total(9, SessionMessage{"user", repeat("b", 131072)});
  std::vector<SessionMessage> exactTotal(8, SessionMessage{"user", repeat("c", 131072)});
  struct Case {
    std::vector<SessionMessage> messages;
    std::string sessionID, title, project, workspace, source;
    std::string error;
  };
  const auto one = turns({{"user", "hi"}});
  // With valid messages, the cases breaking several rules fix the order project, workspace, title,
  // source, session ID.
  const Case cases[] = {
      {blank201, "", repeat("t", 300), "", "", "", "session cannot exceed 200 messages"},
      {blank200, repeat("s", 300), "", "", "", "", "session contains no usable messages"},
      {big, "", "", "", "", "", ""},
      {tooBig, "", "", "", "", "", "each checkpoint message must be at most 128 KiB"},
      {total, "", "", "", "", "", "checkpoint messages must total at most 1 MiB"},
      {exactTotal, "", "", "", "", "", ""},
      {one, "", "", repeat("p", 129), repeat("w", 129), "", "project must be at most 128 characters"},
      {one, "", repeat("t", 257), "", repeat("w", 129), "", "workspace ID must be at most 128 characters"},
      {one, repeat("s", 257), repeat("t", 257), "", "", repeat("x", 129), "session title must be at most 256 characters"},
      {one, repeat("s", 257), "", "", "", repeat("x", 129), "source must be at most 128 characters"},
      {one, repeat("s", 257), "", "", "", "", "session ID must be at most 256 characters"},
      {one, repeat("\u00e9", 256), repeat("\u00e9", 256), "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto r = SaveSessionInWorkspace(path, c.sessionID, c.title, c.project, c.workspace, c.source,
                                    c.messages);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MergeInto, ClearsTheTombstonesOfWhatItWrites) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  Store s;
  // The first key has an empty workspace although the conversation written below has "w"; its
  // tombstone must be cleared all the same. The other two match nothing written and must survive.
  s.Tombstones = {ConversationKey("codex", "p", "", "t"), ConversationKey("kest", "p", "w", "m"),
                  "unrelated"};
  ASSERT_TRUE(Save(path, &s));
  Conversation transcript;
  transcript.ID = "t";
  transcript.Provider = "codex";
  transcript.Collection = "p";
  transcript.WorkspaceID = "w";
  auto r = mergeInto(path, "p", {transcript});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(load(path).Tombstones,
            (std::vector<std::string>{ConversationKey("kest", "p", "w", "m"), "unrelated"}));
}

TEST(WriteResult, Json) {
  // Four different numbers expose swapped fields, and comparing the whole text fixes the key order
  // as well.
  EXPECT_EQ(WriteJson(ToJson(WriteResult{1, 2, 3, 4, "p"})),
            R"({"added":1,"updated":2,"conversations":3,"messages":4,"project":"p"})");
}

}  // namespace
}  // namespace kest::archive
