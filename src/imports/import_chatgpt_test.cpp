/*
 * Runs importChatGPT on a fixture file and on small exports built as raw JSON text, and compares
 * the conversations or the error message that come back. exportWith wraps a mapping, whose members
 * node mostly supplies, so a test can pose cycles, lost parents and blank texts that a real export
 * seldom has. Expected identities are computed again with stableID from the parts the importer
 * must hash, so changing those parts or their order fails here. The tests share only constants and
 * helpers, and can run in any order.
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

const std::string kFixture = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/imports/chatgpt_branches.json";

// A success gives a text that no expected error equals, so an import that should have failed shows
// up as a mismatch, and error() is not called on a good result.
std::string errorOf(const Result<std::vector<Conversation>>& r) {
  return r ? "<no error>" : r.error().message();
}

// A one-conversation export around a mapping text.
std::string exportWith(const std::string& mapping, const std::string& current = "",
                       const std::string& title = "T") {
  // The arguments are spliced in without escaping, so title and current must hold no quotes or
  // backslashes. The default current is written as an empty string, not left out, and the branch
  // cases count on that being reported as a missing current_node.
  return R"([{"id": "c", "title": ")" + title + R"(", "current_node": ")" + current +
         R"(", "mapping": )" + mapping + "}]";
}

// Gives one member of a mapping, without braces, so callers join several with commas and add the
// braces themselves. An empty parent must become a bare null, which marks a root; in quotes it
// would name a node called null. The text is spliced in as it stands.
std::string node(const std::string& id, const std::string& parent, const std::string& text = "hi") {
  const std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return "\"" + id + R"(": {"id": ")" + id + R"(", "parent": )" + p +
         R"(, "message": {"author": {"role": "user"}, "content": {"parts": [")" + text + R"("]}}})";
}

TEST(ImportChatGPT, ActiveBranchOfTheFixture) {
  const std::string data = readFile(kFixture);
  auto r = importChatGPT(data, "exports/c.json");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);  // the third conversation has no usable message

  const Conversation& a = (*r)[0];
  EXPECT_EQ(a.ID, "conv-branches");
  EXPECT_EQ(a.Provider, "chatgpt");
  EXPECT_EQ(a.Collection, "default");
  EXPECT_EQ(a.WorkspaceID, "");
  EXPECT_EQ(a.Title, "Planning the garden");
  EXPECT_EQ(a.CreatedAt, at("2023-11-14T22:13:20.5Z"));
  // The offset is checked on its own because the time has to be held in UTC, not merely fall on
  // the right instant.
  EXPECT_EQ(a.CreatedAt.Offset(), 0);
  EXPECT_EQ(a.UpdatedAt, at("2023-11-14T22:15:00Z"));
  EXPECT_EQ(a.SourceFile, "exports/c.json");
  // The hash covers the export's text and not its path, so the same export under another file name
  // keeps its source ID.
  EXPECT_EQ(a.SourceID, stableID({"source", data}));
  // The null root, the empty system message and the regenerated answer a1 are left
  // out; the answer without a message id takes its node's id.
  ASSERT_EQ(a.Messages.size(), 2u);
  EXPECT_EQ(a.Messages[0], (Message{"m-u1", "user", "Which tomatoes grow well in shade?",
                                    at("2023-11-14T22:13:21Z")}));
  EXPECT_EQ(a.Messages[1], (Message{"a2", "assistant", "Cherry tomatoes cope best.\nThey need four hours of sun.",
                                    at("2023-11-14T22:13:23.25Z")}));

  // No id, no title, no current node: the single leaf starts the branch, the text
  // member stands in for blank parts, and a message that is not a message is skipped.
  const Conversation& b = (*r)[1];
  EXPECT_EQ(b.Title, "Untitled conversation");
  // The title goes into the hash as exported, here empty, and not as the placeholder that Title
  // shows. Rewording the placeholder therefore leaves these IDs alone.
  EXPECT_EQ(b.ID, stableID({"chatgpt", "", "1600000000"}));
  EXPECT_EQ(b.ID.size(), 16u);
  ASSERT_EQ(b.Messages.size(), 1u);
  EXPECT_EQ(b.Messages[0], (Message{"m-n2", "user", "From the text member", Time()}));

  // Importing again gives the same identities.
  auto again = importChatGPT(data, "exports/c.json");
  ASSERT_TRUE(again);
  // Whole conversations are compared, so no field may depend on the clock or on chance.
  EXPECT_EQ(*again, *r);
}

// A branch that cannot be settled fails the whole import, unlike a conversation without usable
// messages, which is passed over as long as another one remains.
TEST(ImportChatGPT, BranchErrors) {
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  // A leaf is a node that no other names as its parent. With x and y both under r there are two;
  // with a and b naming each other there are none. Given "a" as the current node, that same pair
  // is walked a, b, a, and the error names the node met twice. The case with a title of blanks
  // shows that errors use the placeholder title.
  const std::vector<Case> cases = {
      {"two leaves", exportWith("{" + node("r", "") + "," + node("x", "r") + "," + node("y", "r") + "}"),
       R"(conversation "T": missing current_node and found 2 possible branches)"},
      {"no leaf", exportWith("{" + node("a", "b") + "," + node("b", "a") + "}", "", "  "),
       R"(conversation "Untitled conversation": missing current_node and found 0 possible branches)"},
      {"empty mapping", exportWith("{}"),
       R"(conversation "T": missing current_node and found 0 possible branches)"},
      {"cycle", exportWith("{" + node("a", "b") + "," + node("b", "a") + "}", "a"),
       R"(conversation "T": cycle in message branch at "a")"},
      {"missing node", exportWith("{" + node("a", "gone") + "}", "a"),
       R"(conversation "T": message branch references missing node "gone")"},
      // Keys are looked up among the mapping's keys, not the nodes' ids.
      {"id is not a key", exportWith(R"({"k": {"id": "a", "parent": null}})", "a"),
       R"(conversation "T": message branch references missing node "a")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(importChatGPT(c.data, "x.json")), c.error) << c.name;
  }
}

// At the level of conversations and mapping nodes a value of the wrong kind is an error, and its
// message gives the way to the value, with conversations counted from 0.
TEST(ImportChatGPT, DecodeErrors) {
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "{oops", "decoding ChatGPT export: "},
      {"object", R"({"id": "c"})", "decoding ChatGPT export: export: expected a list, found an object"},
      {"numeric title", R"([{"title": 5}])",
       "decoding ChatGPT export: conversation 0: title: expected a string, found a number"},
      {"list as mapping", R"([{"id": "a"}, {"mapping": []}])",
       "decoding ChatGPT export: conversation 1: mapping: expected an object, found a list"},
      {"number as parent", R"([{"mapping": {"n": {"parent": 3}}}])",
       R"(decoding ChatGPT export: conversation 0: mapping "n": parent: expected a string, found a number)"},
      {"text as create_time", R"([{"create_time": "soon"}])",
       "decoding ChatGPT export: conversation 0: create_time: expected a number, found a string"},
      {"empty", "[]", "ChatGPT export contains no conversations"},
      {"null", "null", "ChatGPT export contains no conversations"},
      {"no messages", exportWith("{" + node("a", "", "  ") + "}", "a"),
       "ChatGPT export contains no usable conversations"},
  };
  for (const Case& c : cases) {
    const std::string got = errorOf(importChatGPT(c.data, "x.json"));
    // Only the start is compared here, since what follows the prefix for broken JSON is the
    // parser's own wording.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    if (c.name != "not json") {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

TEST(ImportChatGPT, LenientInsideMessages) {
  // A message of the wrong shape only drops its node.
  const std::string mapping = R"({
    "a": {"id": "a", "parent": null, "message": {"author": "user", "content": {"parts": ["dropped"]}}},
    "b": {"id": "b", "parent": "a", "message": {"id": 7, "content": {"parts": ["dropped too"]}}},
    "c": {"id": "c", "parent": "b", "message": {"author": {"role": "assistant"}, "create_time": "1700000000",
          "content": {"parts": ["kept \u00e9 \ud800 end"]}}}})";
  // The walk goes from c through b to a. The author of a is a string and the id of b is a number,
  // so only c is left. Its create_time is accepted as a string of digits, though DecodeErrors
  // shows a conversation's create_time must be a number.
  auto r = importChatGPT(exportWith(mapping, "c") + " trailing bytes are never looked at {", "x.json");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)[0].Messages.size(), 1u);
  const Message& m = (*r)[0].Messages[0];
  EXPECT_EQ(m.ID, "c");
  EXPECT_EQ(m.Text, "kept \u00e9 \ufffd end");
  EXPECT_EQ(m.CreatedAt, at("2023-11-14T22:13:20Z"));
}

TEST(ImportChatGPT, DeeplyNestedParts) {
  // With the six lists and objects around parts, the JSON is 9996 levels deep. Both the parser and
  // the search for text must get to the bottom.
  const int depth = 9990;
  const std::string parts = std::string(depth, '[') + "\"deep\"" + std::string(depth, ']');
  const std::string mapping = R"({"a": {"id": "a", "parent": null, "message": {"content": {"parts": )" + parts + "}}}}";
  auto r = importChatGPT(exportWith(mapping, "a"), "x.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].Messages[0].Text, "deep");
}

TEST(ImportChatGPT, NumberTextAndTimes) {
  // The ID fallback hashes the number as written, so 1.50 and 1.5 differ.
  auto one = importChatGPT(R"([{"create_time": 1.50, "current_node": "a", "mapping": {)" + node("a", "") + "}}]", "x");
  auto two = importChatGPT(R"([{"create_time": 1.5, "current_node": "a", "mapping": {)" + node("a", "") + "}}]", "x");
  ASSERT_TRUE(one && two);
  // The empty second part is the title, which this export lacks.
  EXPECT_EQ((*one)[0].ID, stableID({"chatgpt", "", "1.50"}));
  EXPECT_NE((*one)[0].ID, (*two)[0].ID);

  // Milliseconds taken for seconds land past the year 9999: unset, not a failure.
  auto ms = importChatGPT(R"([{"create_time": 1700000000000000, "update_time": 1e300, "current_node": "a",
                               "mapping": {)" + node("a", "") + "}}]", "x");
  // 1.7e15 seconds is over 50 million years, and 1e300 does not fit a 64-bit integer, where a bare
  // cast would be undefined. Range checks must come before any conversion.
  ASSERT_TRUE(ms) << ms.error().message();
  EXPECT_TRUE((*ms)[0].CreatedAt.IsZero());
  EXPECT_TRUE((*ms)[0].UpdatedAt.IsZero());
}

}  // namespace
}  // namespace kest::imports
