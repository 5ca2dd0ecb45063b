/*
 * Runs importClaude on a fixture whose three conversations use different key names, then on inline
 * exports that try the accepted list forms, the errors and keys that must not match. Since the
 * importer takes the first alternative key with a fitting value, the tests pin down both the order
 * of the keys and what makes it move on to the next. Expected fallback IDs are rebuilt with
 * stableID, so the hashed parts and their order are fixed here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/ids.h"
#include "archive/test_util.h"
#include "imports/import.h"

namespace kest::imports {

using archive::Conversation;
using archive::Message;
using archive::stableID;

namespace {

using archive::testing::at;
using archive::testing::readFile;

const std::string kFixture = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/imports/claude_variants.json";

std::string errorOf(const Result<std::vector<Conversation>>& r) {
  return r ? "<no error>" : r.error().message();
}

TEST(ImportClaude, EveryKeyVariant) {
  const std::string data = readFile(kFixture);
  auto r = importClaude(data, "claude.json");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);

  // name, uuid, created_at, updated_at, chat_messages, text, sender.
  const Conversation& a = (*r)[0];
  EXPECT_EQ(a.ID, "c-uuid");
  EXPECT_EQ(a.Provider, "claude");
  EXPECT_EQ(a.Collection, "default");
  EXPECT_EQ(a.Title, "Bread baking");
  EXPECT_EQ(a.CreatedAt, at("2024-03-01T08:00:00.5Z"));
  EXPECT_EQ(a.CreatedAt.Offset(), 0);
  EXPECT_EQ(a.UpdatedAt, at("2024-03-01T12:30:00Z"));
  EXPECT_EQ(a.SourceFile, "claude.json");
  EXPECT_EQ(a.SourceID, stableID({"source", data}));
  // A text of blanks is chosen before content, and then skipped.
  ASSERT_EQ(a.Messages.size(), 2u);
  EXPECT_EQ(a.Messages[0], (Message{"m1", "user", "How long should dough rise?", at("2024-03-01T10:00:01Z")}));
  EXPECT_EQ(a.Messages[1], (Message{"m3", "assistant", "About an hour, until doubled.", Time()}));

  // title (name empty), id, createdAt, messages (chat_messages not a list), content
  // as a string and as blocks, role.
  const Conversation& b = (*r)[1];
  EXPECT_EQ(b.ID, "c-id");
  EXPECT_EQ(b.Title, "Second form");
  EXPECT_EQ(b.CreatedAt, at("2024-04-02T08:00:00Z"));
  EXPECT_EQ(b.UpdatedAt, at("2024-04-02T09:00:00Z"));
  ASSERT_EQ(b.Messages.size(), 2u);
  EXPECT_EQ(b.Messages[0], (Message{"m4", "user", "Plain string content", at("2024-04-02T08:00:00Z")}));
  // Positions count the skipped element.
  EXPECT_EQ(b.Messages[1].ID, stableID({"c-id", "2", "First block\nSecond block"}));
  EXPECT_EQ(b.Messages[1].Role, "assistant");
  EXPECT_EQ(b.Messages[1].Text, "First block\nSecond block");

  // summary, no IDs anywhere.
  const Conversation& c = (*r)[2];
  EXPECT_EQ(c.Title, "Only a summary");
  // The creation time is hashed as the string in the export, not as a parsed time, so a change to
  // time parsing cannot alter the ID.
  EXPECT_EQ(c.ID, stableID({"claude", "Only a summary", "2024-05-05T05:05:05Z"}));
  EXPECT_TRUE(c.UpdatedAt.IsZero());
  ASSERT_EQ(c.Messages.size(), 2u);
  // The conversation's own ID is part of the hash, so the importer has to settle it, fallback
  // included, before it reads the messages.
  EXPECT_EQ(c.Messages[0], (Message{stableID({c.ID, "0", "Be brief."}), "system", "Be brief.", Time()}));
  EXPECT_EQ(c.Messages[1], (Message{stableID({c.ID, "1", "A caption"}), "unknown", "A caption", Time()}));
}

TEST(ImportClaude, ListFormsAndErrors) {
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // "" for success
  };
  const std::string conv = R"({"uuid": "u", "messages": [{"text": "hello"}]})";
  // A "conversations" value that is an object is passed over and "chats" is used, but an empty
  // list is still a list and is taken, so the import fails. In the "nothing usable" case 1 and "x"
  // are skipped as non-objects, and the last item is dropped once its blank message is gone.
  // Trailing data is an error here, while the ChatGPT import ignores it.
  const std::vector<Case> cases = {
      {"bare list", "[" + conv + "]", ""},
      {"chats", R"({"chats": [)" + conv + "]}", ""},
      {"conversations not a list", R"({"conversations": {"a": 1}, "chats": [)" + conv + "]}", ""},
      {"empty conversations end the search", R"({"conversations": [], "chats": [)" + conv + "]}",
       "Claude export contains no conversations"},
      {"empty list", "[]", "Claude export contains no conversations"},
      {"no list", R"({"other": []})", "Claude export contains no conversations"},
      {"a string", R"("text")", "Claude export contains no conversations"},
      {"nothing usable", R"([1, "x", {"uuid": "u", "messages": [{"text": "  "}]}])",
       "Claude export contains no usable conversations"},
      {"trailing data", "[" + conv + "] [", "decoding Claude export: "},
      {"broken", "[{", "decoding Claude export: "},
  };
  for (const Case& c : cases) {
    auto r = importClaude(c.data, "x.json");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), 1u) << c.name;
      // Success cases must stop here: back() on their empty error text below would be undefined.
      continue;
    }
    const std::string got = errorOf(r);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    // A final space marks an expected text that is only a prefix, with the parser's own wording to
    // follow. The other texts must match to the end.
    if (c.error.back() != ' ') {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// "UUID" differs in case and the id is a number, so the ID falls back to a hash with an empty
// creation time. The numeric name gives way to title, "Text" to content, and the list under sender
// to role, whose "human" becomes "user".
TEST(ImportClaude, KeysAreExactAndWrongKindsAreAbsent) {
  auto r = importClaude(R"([{"UUID": "upper", "id": 5, "name": 7, "title": "T",
                              "messages": [{"Text": "no", "content": "yes", "sender": ["x"], "role": "human"}]}])",
                        "x.json");
  ASSERT_TRUE(r) << r.error().message();
  const Conversation& c = (*r)[0];
  EXPECT_EQ(c.ID, stableID({"claude", "T", ""}));
  EXPECT_EQ(c.Title, "T");
  EXPECT_EQ(c.Messages[0].Text, "yes");
  EXPECT_EQ(c.Messages[0].Role, "user");
}

}  // namespace
}  // namespace kest::imports
