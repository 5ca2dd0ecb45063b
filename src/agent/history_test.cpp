/*
 * Checks how a conversation is kept fit to send: broken tool inputs are replaced by valid JSON,
 * and old bulky content is shortened once the history is over budget. The small builders below
 * make blocks and messages, and the tests pass them straight to the functions, which change them
 * in place. Most cases sit right at a limit (160, 240 or 400 bytes, 16 messages), so changing a
 * constant or a marker text in the implementation means recomputing the numbers here.
 */
#include "agent/history.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kest::agent {
namespace {

using engine::Block;
using engine::Message;

Block toolUse(std::string name, std::string input) {
  Block b;
  b.Type = engine::kBlockToolUse;
  b.ID = "id";
  b.Name = std::move(name);
  b.Input = std::move(input);
  return b;
}

Message assistant(std::vector<Block> blocks) { return Message{"assistant", std::move(blocks)}; }
Message results(std::string content) {
  return Message{"user", {engine::ToolResultBlock("id", std::move(content), false)}};
}

TEST(SanitizeToolInputsTest, RepairsOnlyBrokenInputs) {
  const std::string longBroken = "{\"content\":\"" + std::string(300, 'x');
  Message m = assistant({engine::TextBlock("not json either {"), toolUse("write_file", R"({"path":"a"})"),
                         toolUse("write_file", longBroken), toolUse("read_file", "\"just a string\""),
                         toolUse("read_file", ""), toolUse("x", "{\"a\":\"\xE2\x82\xAC<")});
  sanitizeToolInputs(m);
  EXPECT_EQ(m.Blocks[0].Text, "not json either {");
  EXPECT_EQ(m.Blocks[1].Input, R"({"path":"a"})");
  // The first 160 bytes, as a JSON string in the writer's byte format.
  std::string want;
  JsonWriter w(want);
  w.BeginObject();
  w.Key("_malformed_input");
  // A plain substr matches the cut because the input is ASCII: 12 bytes of opening and 148 of the
  // 300 x's.
  w.String(longBroken.substr(0, 160));
  w.EndObject();
  EXPECT_EQ(m.Blocks[2].Input, want);
  EXPECT_EQ(m.Blocks[3].Input, "\"just a string\"");  // any JSON value is valid
  EXPECT_EQ(m.Blocks[4].Input, R"({"_malformed_input":""})");
  EXPECT_EQ(m.Blocks[5].Input, "{\"_malformed_input\":\"{\\\"a\\\":\\\"\xE2\x82\xAC\\u003c\"}");
  for (const Block& b : m.Blocks) {
    if (b.Type == engine::kBlockToolUse) {
      EXPECT_TRUE(ParseJson(b.Input)) << b.Input;
    }
  }
}

TEST(SanitizeToolInputsTest, CutsAtACharacterBoundary) {
  // A three-byte character at bytes 159..161 is left out whole.
  Message m = assistant({toolUse("w", "[" + std::string(158, 'a') + "\xE2\x82\xAC")});
  sanitizeToolInputs(m);
  auto parsed = ParseJson(m.Blocks[0].Input);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetString("_malformed_input"), "[" + std::string(158, 'a'));
}

// A copy of the marker that history.cpp keeps in its unnamed namespace; the two must stay the
// same.
constexpr std::string_view kResultMarker = "\n...[elided older tool output; re-run the command if needed]";

// A history of n messages: pairs of a write_file call and its result, padded to
// be far over budget unless small.
std::vector<Message> history(size_t n, size_t resultBytes) {
  std::vector<Message> h;
  for (size_t i = 0; i < n; ++i) {
    // Even positions hold calls whose input, at over 500 bytes, is above the 400-byte limit; odd
    // positions hold results. So each older message that the walk reaches does change.
    if (i % 2 == 0) {
      h.push_back(assistant({engine::TextBlock("writing"),
                             toolUse("write_file", R"({"path":"f)" + std::to_string(i) + R"(.go","content":")" +
                                                       std::string(500, 'c') + "\"}")}));
    } else {
      h.push_back(results(std::string(resultBytes, 'r')));
    }
  }
  return h;
}

TEST(CompressHistoryTest, SizesAndCounts) {
  struct Case {
    const char* name;
    size_t messages;
    size_t resultBytes;
    size_t changedMessages;  // from the oldest
  };
  // Two limits end the walk. With 20 messages the size is still about 325 KB after four, so the
  // newest 16 stop it. With 30 messages it is 246966 after the seventh, still over 240000, so the
  // eighth is shortened too and then the budget stops it.
  const Case cases[] = {
      {"16 messages are never shortened", 16, 40000, 0},
      {"under budget nothing changes", 40, 1000, 0},
      {"17 messages: only the oldest may change", 17, 40000, 1},
      // 20 messages of ~40 KB: only the 4 before the newest 16 may change.
      {"the newest 16 are kept", 20, 40000, 4},
      // 30 messages, ~308 KB: after the 8th message the size is 227186.
      {"stops once within budget", 30, 20000, 8},
  };
  for (const Case& c : cases) {
    std::vector<Message> before = history(c.messages, c.resultBytes);
    std::vector<Message> after = before;
    compressHistory(after);
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
      // Holds the position of the last changed message, counted from 1, so a change past the
      // expected prefix makes it too large.
      if (!(after[i] == before[i])) changed = i + 1;
    }
    EXPECT_EQ(changed, c.changedMessages) << c.name;
  }
}

TEST(CompressHistoryTest, WhatIsShortened) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    Block block;
    std::string wantInput;
    std::string wantContent;
  };
  // The JSON around the x's takes 28 bytes with this path, which puts the two inputs exactly at
  // and one byte over the limit.
  std::string input400 = R"({"path":"a.go","content":")" + std::string(400 - 28, 'x') + "\"}";
  std::string input401 = R"({"path":"a.go","content":")" + std::string(401 - 28, 'x') + "\"}";
  ASSERT_EQ(input400.size(), 400u);
  ASSERT_EQ(input401.size(), 401u);
  const std::string elided =
      R"({"content":"[elided older version — use read_file for the current content]","path":"a.go"})";
  // At 262 bytes this is over the 240 limit, and byte 160 falls inside the euro sign, so only the
  // 159 letters before it remain.
  std::string across = std::string(159, 'a') + euro + std::string(100, 'b');
  const Case cases[] = {
      {"write_file input of 400 bytes stays", toolUse("write_file", input400), input400, ""},
      {"write_file input of 401 bytes loses its content", toolUse("write_file", input401), elided, ""},
      {"other tools' inputs stay", toolUse("run_shell", input401), input401, ""},
      {"an unreadable input keeps an empty path", toolUse("write_file", std::string(401, '{')),
       R"({"content":"[elided older version — use read_file for the current content]","path":""})", ""},
      {"result of 240 bytes stays", engine::ToolResultBlock("id", std::string(240, 'r'), false), "",
       std::string(240, 'r')},
      {"result of 241 bytes keeps 160", engine::ToolResultBlock("id", std::string(241, 'r'), false), "",
       std::string(160, 'r') + std::string(kResultMarker)},
      {"a character across byte 160 is left out whole", engine::ToolResultBlock("id", across, true), "",
       std::string(159, 'a') + std::string(kResultMarker)},
  };
  for (const Case& c : cases) {
    // One oversized message first, then the 16 that are kept.
    std::vector<Message> h;
    // The long text alone exceeds the budget, so the block under test is reached whatever its own
    // size.
    h.push_back(Message{"user", {c.block, engine::TextBlock(std::string(250000, 't'))}});
    // With 17 messages in total, h[0] is the only one old enough to be shortened.
    for (int i = 0; i < 16; ++i) h.push_back(results("newer"));
    compressHistory(h);
    EXPECT_EQ(h[0].Blocks[0].Input, c.wantInput) << c.name;
    EXPECT_EQ(h[0].Blocks[0].Content, c.wantContent) << c.name;
    EXPECT_EQ(h[0].Blocks[1].Text.size(), 250000u) << c.name << ": text is never shortened";
    EXPECT_EQ(h[1].Blocks[0].Content, "newer");
  }
}

TEST(CompressHistoryTest, AGrowingInputDoesNotEndTheWalk) {
  // The first message's input grows when elided (its path alone is long); the walk
  // must count that and go on to the next message.
  std::string longPath(600, 'p');
  std::vector<Message> h;
  // This input has 625 bytes and its replacement 688, because the path is kept whole and the
  // marker is longer than the content "x".
  h.push_back(assistant({toolUse("write_file", R"({"path":")" + longPath + R"(","content":"x"})")}));
  h.push_back(results(std::string(300000, 'r')));
  for (int i = 0; i < 16; ++i) h.push_back(results("newer"));
  compressHistory(h);
  EXPECT_NE(h[0].Blocks[0].Input.find("elided older version"), std::string::npos);
  // The 300000 bytes become 220: the first 160 and the 60-byte marker.
  EXPECT_LT(h[1].Blocks[0].Content.size(), 300u);
}

}  // namespace
}  // namespace kest::agent
