/*
 * Checks that updating, forgetting and listing memories touch the right conversations and no
 * others. The update and forget tests that need data run on an archive file made by the fixture in
 * a temporary directory, and they load the file again after a change, so they judge what was
 * stored and not just the returned result. The order of checks is tested on a path where no
 * archive was written. Listing needs no file and runs on a store built in memory. Error texts are
 * compared in full, so rewording a message means changing it here too.
 */
#include "archive/manage.h"

#include <gtest/gtest.h>

#include "archive/ids.h"
#include "archive/scope.h"
#include "archive/test_util.h"
#include "archive/write.h"

namespace kest::archive {
namespace {

using testing::TempDir;
using testing::at;
using testing::readFile;

// An empty argument leaves that filter off, so scopeOf() admits every conversation.
SearchScope scopeOf(std::string collection = "", std::string workspace = "",
                    std::string provider = "") {
  SearchScope s;
  s.Collection = std::move(collection);
  s.WorkspaceID = std::move(workspace);
  s.Provider = std::move(provider);
  return s;
}

// Because the function returns a value it can only use EXPECT, not ASSERT: a failed load marks the
// test failed, and the caller goes on with an empty store.
Store load(const std::string& path) {
  auto s = Load(path);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : Store{};
}

// An archive with an imported conversation, a checkpoint and two memories that
// share an ID in two workspaces.
std::string fixture(const TempDir& dir) {
  // The tests count on the result holding four conversations, with the memory of workspace w2
  // last.
  const std::string path = dir.file("archive.json");
  Store s;
  Conversation imported;
  imported.ID = "imp";
  imported.Provider = "codex";
  imported.Collection = "default";
  imported.WorkspaceID = "w1";
  imported.UpdatedAt = at("2024-01-01T00:00:00Z");
  imported.Messages.push_back(Message{"m", "user", "hello", {}});
  s.Conversations.push_back(imported);
  // The store in hand holds only the imported conversation, so it is written before the calls
  // below add theirs to the file.
  EXPECT_TRUE(Save(path, &s));
  EXPECT_TRUE(SaveSessionInWorkspace(path, "sess", "", "default", "", "", {{"user", "hi"}}));
  // These two calls differ only in the workspace. A memory's ID comes from its collection and
  // text, so both get the same one.
  EXPECT_TRUE(RememberInWorkspace(path, "same text", "", "default", "w1", ""));
  EXPECT_TRUE(RememberInWorkspace(path, "same text", "", "default", "w2", ""));
  return path;
}

TEST(UpdateMemory, ReplacesTextOfExplicitMemoryOnly) {
  TempDir dir;
  const std::string path = fixture(dir);
  // Rebuilds the ID from the parts used when the memory was stored. The workspace is not among
  // them, so this one value names both memories.
  const std::string memID = stableID({"memory", "default", "same text"});

  // With no filter both memories match, and the update is refused instead of picking one of them.
  auto r = UpdateMemory(path, memID, "new text", "", scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory \"" + memID +
                                     "\" is ambiguous; provide its provider, project, and workspace ID");

  const Store before = load(path);
  // Workspace w1 leaves one match. The blanks around the ID and the text must be trimmed for the
  // checks below to hold.
  r = UpdateMemory(path, " " + memID + " ", "  new text ", "", scopeOf("", "w1"));
  ASSERT_TRUE(r) << r.error().message();
  // An update replaces in place, so the count stays at 4.
  EXPECT_EQ(*r, (ManageResult{memID, true, false, 4}));
  Store after = load(path);
  const Conversation* updated = nullptr;
  const Conversation* old = nullptr;
  // The ID still comes from the old text after the update, so links to the memory keep working;
  // memID finds it in both stores. The pointers refer into before and after, which must stay
  // unchanged while they are used.
  for (const auto& c : after.Conversations) {
    if (c.ID == memID && c.WorkspaceID == "w1") updated = &c;
  }
  for (const auto& c : before.Conversations) {
    if (c.ID == memID && c.WorkspaceID == "w1") old = &c;
  }
  ASSERT_TRUE(updated && old);
  EXPECT_EQ(updated->Messages[0].Text, "new text");
  EXPECT_EQ(updated->Messages[0].ID, old->Messages[0].ID);
  EXPECT_EQ(updated->Messages[0].CreatedAt, old->Messages[0].CreatedAt);
  EXPECT_EQ(updated->Title, "Saved memory");  // a blank title keeps the old one
  // Unlike the conversation ID, the source ID follows the text: it is computed again from the
  // trimmed new text.
  EXPECT_EQ(updated->SourceID, stableID({"source", "mcp", "new text"}));
  // Not strictly greater, because both writes may fall within one step of the clock.
  EXPECT_GE(updated->UpdatedAt, old->UpdatedAt);

  ASSERT_TRUE(UpdateMemory(path, memID, "newer", " Renamed ", scopeOf("default", "w2", "kest")));
  // Assigning to after invalidates updated, which pointed into its old contents, so it is not used
  // from here on.
  after = load(path);
  EXPECT_EQ(after.Conversations.back().Title, "Renamed");

  // Checkpoints and imported history are immutable; nothing is written.
  const std::string bytes = readFile(path);
  // The ID the checkpoint was stored under. If it did not match, the loop below would get the
  // not-found message instead of the one about immutable history.
  const std::string sessionID = stableID({"session", "default", "mcp", "sess"});
  for (const std::string& id : {sessionID, std::string("imp")}) {
    r = UpdateMemory(path, id, "x", "", scopeOf());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "only explicit Kest memories can be updated; imported history and session "
              "checkpoints are immutable");
  }
  r = UpdateMemory(path, "nope", "x", "", scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory \"nope\" was not found in the requested scope");
  // imp lives in workspace w1 and is a codex transcript: not in scope w2.
  r = UpdateMemory(path, "imp", "x", "", scopeOf("", "w2"));
  ASSERT_FALSE(r);
  // The scope is applied before the kind of conversation is looked at, so an imported one outside
  // the scope counts as not found, not as immutable.
  EXPECT_EQ(r.error().message(), "memory \"imp\" was not found in the requested scope");
  EXPECT_EQ(readFile(path), bytes);
}

// Most rows break several rules at once, and the message that comes back shows which check ran
// first: blank ID, blank text, then the sizes of text and title, both ahead of the length of the
// ID, and the look-up last.
TEST(UpdateMemory, CheckOrder) {
  TempDir dir;
  const std::string path = dir.file("archive.json");
  struct Case {
    std::string id, text, title, error;
  };
  // The limits are inclusive: the last row has an ID of 256, a text of 65536 and a title of 256
  // characters, passes every check and fails only at the look-up, which finds nothing as no
  // archive exists.
  const Case cases[] = {
      {" ", "", std::string(300, 't'), "conversation_id cannot be empty"},
      {std::string(300, 'i'), " ", std::string(300, 't'), "memory text cannot be empty"},
      {std::string(300, 'i'), std::string(65537, 'x'), "", "memory text must be at most 64 KiB"},
      // The title is checked as given: blanks count.
      {std::string(300, 'i'), "x", std::string(255, 't') + "  ", "memory title must be at most 256 characters"},
      {std::string(257, 'i'), "x", std::string(256, 't'), "conversation_id must be at most 256 characters"},
      {std::string(256, 'i'), std::string(65536, 'x'), std::string(256, 't'),
       "memory \"" + std::string(256, 'i') + "\" was not found in the requested scope"},
  };
  for (const Case& c : cases) {
    auto r = UpdateMemory(path, c.id, c.text, c.title, scopeOf());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Forget, TombstoneKeepsItForgottenUntilAnExplicitWrite) {
  TempDir dir;
  const std::string path = fixture(dir);
  const std::string memID = stableID({"memory", "default", "same text"});

  auto r = Forget(path, memID, scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conversation \"" + memID +
                                     "\" is ambiguous; provide its provider, project, and workspace ID");
  // Imported history cannot be updated, but it can be forgotten. One of four conversations goes,
  // which leaves 3.
  r = Forget(path, "imp", scopeOf());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (ManageResult{"imp", false, true, 3}));
  r = Forget(path, " " + memID, scopeOf("default", "w1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConversationID, memID);

  Store s = load(path);
  // The checkpoint and the memory of workspace w2 remain; the latter shares its ID with the
  // forgotten one but has another key.
  EXPECT_EQ(s.Conversations.size(), 2u);
  std::vector<std::string> expected = {ConversationKey("codex", "default", "w1", "imp"),
                                       ConversationKey("kest", "default", "w1", memID)};
  // The vectors are compared element by element, and the store holds its tombstones in sorted
  // order, not in the order of forgetting.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s.Tombstones, expected);

  // Forgetting again: not found, and the tombstone is not doubled.
  r = Forget(path, "imp", scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conversation \"imp\" was not found in the requested scope");

  // A history sync (a plain Merge) does not bring it back...
  ASSERT_TRUE(Update(path, [](Store& st) -> Status {
    // This has the key of the forgotten conversation, which is no longer stored, so without the
    // tombstone Merge would add it.
    Conversation c;
    c.ID = "imp";
    c.Provider = "codex";
    c.Collection = "default";
    c.WorkspaceID = "w1";
    auto counts = Merge(st, {c});
    return counts.Added + counts.Updated == 0 ? Status{} : Fail("brought back");
  }));
  // ...while remembering it again does, and clears its tombstone.
  auto w = RememberInWorkspace(path, "same text", "", "default", "w1", "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Added, 1);
  s = load(path);
  // Only the tombstone of the memory written again is gone; the one for imp stays.
  EXPECT_EQ(s.Tombstones, (std::vector<std::string>{ConversationKey("codex", "default", "w1", "imp")}));

  r = Forget(path, "", scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conversation_id cannot be empty");
  r = Forget(path, std::string(257, 'x'), scopeOf());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conversation_id must be at most 256 characters");
}

TEST(ListMemories, ScopeOrderPreviewAndLimit) {
  Store s;
  // A null time leaves UpdatedAt zero and an empty last text leaves the conversation without
  // messages. Otherwise there are two messages, so a preview taken from the first would read
  // "ignored".
  auto add = [&](std::string id, const char* updated, std::string last, std::string workspace = "") {
    Conversation c;
    c.ID = std::move(id);
    c.Provider = "chatgpt";
    c.Collection = "p";
    c.WorkspaceID = std::move(workspace);
    c.Title = "t";
    if (updated) c.UpdatedAt = at(updated);
    if (!last.empty()) {
      c.Messages.push_back(Message{"first", "user", "ignored", {}});
      c.Messages.push_back(Message{"last", "user", std::move(last), {}});
    }
    s.Conversations.push_back(std::move(c));
  };
  add("b", "2024-01-02T00:00:00Z", "  several\t\nwhite\u00a0 space   runs ");
  add("a", "2024-01-02T02:00:00+02:00", std::string(241, 'x'));  // same instant as b
  add("c", "2024-01-03T00:00:00Z", "", "w1");
  add("d", nullptr, std::string(240, 'y'));
  add("e", "2024-01-05T00:00:00Z", "other workspace", "w2");

  EXPECT_TRUE(ListMemories(&s, scopeOf(), 0).empty());
  EXPECT_TRUE(ListMemories(nullptr, scopeOf(), 5).empty());

  auto items = ListMemories(&s, scopeOf("", "w1"), 10);
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.ConversationID);
  // c is newest. a and b share an instant and go by ID, although b was added first. d has no time
  // and comes last. a, b and d have no workspace, and as chatgpt conversations they still match
  // w1; e belongs to w2 and is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(items[0].Preview, "");
  EXPECT_EQ(items[0].Messages, 0);
  // The 241 characters are one too many, so 237 are kept and three dots bring the preview to
  // exactly 240. The text of d, with exactly 240, stays whole.
  EXPECT_EQ(items[1].Preview, std::string(237, 'x') + "...");
  EXPECT_EQ(items[2].Preview, "several white space runs");
  EXPECT_EQ(items[3].Preview, std::string(240, 'y'));
  EXPECT_EQ(items[3].Messages, 2);
  EXPECT_EQ(items[1].Project, "p");

  EXPECT_EQ(ListMemories(&s, scopeOf(), 2).size(), 2u);
  // The limit is applied after sorting: e was added last but is the newest, so it comes first.
  EXPECT_EQ(ListMemories(&s, scopeOf(), 2)[0].ConversationID, "e");

  EXPECT_EQ(WriteJson(ToJson(items[3])),
            R"({"conversation_id":"d","provider":"chatgpt","project":"p","title":"t","preview":")" +
                std::string(240, 'y') + R"(","messages":2,"updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_NE(WriteJson(ToJson(items[0])).find(R"("workspace_id":"w1")"), std::string::npos);
  EXPECT_EQ(WriteJson(ToJson(ManageResult{"x", false, true, 2})),
            R"({"conversation_id":"x","forgotten":true,"archive_conversations":2})");
}

}  // namespace
}  // namespace kest::archive
