// Request bodies of both providers for one table of requests, compared with whole
// bodies written from the wire formats.
#include <gtest/gtest.h>

#include "engine/anthropic.h"
#include "engine/compat.h"
#include "engine/test_helpers.h"

namespace kest::engine {
namespace {

using kest::engine::testing::toolUse;

Message assistant(std::vector<Block> blocks) { return Message{"assistant", std::move(blocks)}; }
Message user(std::vector<Block> blocks) { return Message{"user", std::move(blocks)}; }

// One request with the exact body expected from each encoder; what labels a failing row.
struct Case {
  const char* what;
  Request req;
  const char* anthropic;
  const char* compat;
};

// Bodies are compared as strings, so member order, spacing and escapes all count. A change to
// either encoder's layout means editing the literals here.
std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // MaxTokens is left unset: the Anthropic body falls back to 16384, while the compatible one
    // has no "max_tokens" member.
    Request r;
    r.Messages = {UserText("hi")};
    out.push_back({"minimal: no system, no tools, default max tokens", r,
                   R"j({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":16384,"stream":true})j",
                   R"j({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})j"});
  }
  {
    Request r;
    r.System = "be <brief> & kind";
    r.MaxTokens = 1000;
    r.Messages = {UserText("q")};
    // The schema has spaces after its colons and commas, and the expected bodies have none: raw
    // JSON is laid out afresh, not copied.
    r.Tools = {{"read_file", "Read a file", R"({"type": "object", "properties": {"path": {"type": "string"}}})"}};
    out.push_back(
        {"system, tools and max tokens", r,
         R"j({"model":"m","system":[{"type":"text","text":"be \u003cbrief\u003e \u0026 kind","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],"tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],"max_tokens":1000,"stream":true})j",
         R"j({"model":"m","messages":[{"role":"system","content":"be \u003cbrief\u003e \u0026 kind"},{"role":"user","content":"q"}],"stream":true,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"max_tokens":1000})j"});
  }
  {
    Request r;
    // The Anthropic body keeps text, call, text in place, while the compatible one joins the texts
    // to "Let me look. Then more." and lists the call apart. The empty input becomes the object {}
    // in the first and the string "{}" in the second. Result t2 answers no call in the request,
    // and neither encoder objects.
    r.Messages = {
        UserText("go"),
        assistant({TextBlock("Let me look."), toolUse("t1", "list_files", ""), TextBlock(" Then more.")}),
        user({ToolResultBlock("t1", "a.txt", false), ToolResultBlock("t2", "boom", true), TextBlock("and this")}),
    };
    out.push_back(
        {"tool calls and results", r,
         R"j({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"go"}]},{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t1","name":"list_files","input":{}},{"type":"text","text":" Then more."}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"},{"type":"tool_result","tool_use_id":"t2","content":"boom","is_error":true},{"type":"text","text":"and this"}]}],"max_tokens":16384,"stream":true})j",
         R"j({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":"Let me look. Then more.","tool_calls":[{"id":"t1","type":"function","function":{"name":"list_files","arguments":"{}"}}]},{"role":"tool","content":"a.txt","tool_call_id":"t1"},{"role":"tool","content":"ERROR: boom","tool_call_id":"t2"},{"role":"user","content":"and this"}],"stream":true,"stream_options":{"include_usage":true}})j"});
  }
  {
    Request r;
    // A message with nothing to say takes three forms. Anthropic gets a single "(empty)" text
    // block, for the user and the assistant alike; the compatible body drops the user message but
    // keeps the assistant one with empty content. The empty result loses its "content" member in
    // the first body and has "" in the second.
    r.Messages = {
        user({TextBlock(""), TextBlock("")}),
        assistant({toolUse("t9", "write_file", R"( {"path": "a", "n": [1, 2]} )")}),
        user({ToolResultBlock("t9", "", false)}),
        assistant({}),
    };
    out.push_back(
        {"empty texts, empty result, raw input re-laid", r,
         R"j({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"(empty)"}]},{"role":"assistant","content":[{"type":"tool_use","id":"t9","name":"write_file","input":{"path":"a","n":[1,2]}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9"}]},{"role":"assistant","content":[{"type":"text","text":"(empty)"}]}],"max_tokens":16384,"stream":true})j",
         R"j({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"t9","type":"function","function":{"name":"write_file","arguments":" {\"path\": \"a\", \"n\": [1, 2]} "}}]},{"role":"tool","content":"","tool_call_id":"t9"},{"role":"assistant","content":""}],"stream":true,"stream_options":{"include_usage":true}})j"});
  }
  return out;
}

TEST(Encode, GoldenBodies) {
  for (const auto& c : cases()) {
    // The model must be "m", as the expected bodies have it written in.
    auto a = EncodeAnthropicRequest(c.req, "m");
    // Stops the test before *a is read without a value. The streamed text is evaluated on failure
    // only, so error() is not called on a good result.
    ASSERT_TRUE(a.has_value()) << c.what << ": " << a.error().message();
    EXPECT_EQ(*a, c.anthropic) << c.what;
    auto o = EncodeCompatRequest(c.req, "m");
    ASSERT_TRUE(o.has_value()) << c.what << ": " << o.error().message();
    EXPECT_EQ(*o, c.compat) << c.what;
  }
}

TEST(Encode, BadRawJSONFailsTheEncodingNotTheBody) {
  Request badInput;
  // The input breaks off after the colon. The Anthropic body embeds it as a JSON value and so has
  // to parse it.
  badInput.Messages = {assistant({toolUse("t", "x", R"({"a": )")})};
  auto a = EncodeAnthropicRequest(badInput, "m");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().message().starts_with("encoding request: invalid JSON in tool_use input: "))
      << a.error().message();
  // The compatible body carries arguments as a string, unparsed.
  EXPECT_TRUE(EncodeCompatRequest(badInput, "m").has_value());

  Request badSchema;
  badSchema.Messages = {UserText("x")};
  badSchema.Tools = {{"t", "d", "{not json}"}};
  // Each names the schema by its member in the body.
  const std::pair<Result<std::string>, const char*> schemas[] = {
      {EncodeAnthropicRequest(badSchema, "m"), "encoding request: invalid JSON in input_schema: "},
      {EncodeCompatRequest(badSchema, "m"), "encoding request: invalid JSON in parameters: "},
  };
  // Checks the start of the message only, since the rest is the JSON parser's own wording.
  for (const auto& [r, prefix] : schemas) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
  // Each {} is valid alone, but a raw member must hold exactly one value, so trailing content has
  // to fail too. The request needs no messages to get that far.
  Request twoValues;
  twoValues.Tools = {{"t", "d", "{} {}"}};
  EXPECT_FALSE(EncodeAnthropicRequest(twoValues, "m").has_value());
}

TEST(MessageHelpers, TextAndToolCalls) {
  // Mixes the block kinds so that each helper has something to skip: Text joins "a" and "b" with
  // no separator and leaves out the result's "r", and ToolCalls returns the tool use alone.
  Message m = assistant({TextBlock("a"), toolUse("1", "x", "{}"), TextBlock("b"), ToolResultBlock("1", "r", false)});
  EXPECT_EQ(m.Text(), "ab");
  ASSERT_EQ(m.ToolCalls().size(), 1u);
  EXPECT_EQ(m.ToolCalls()[0].ID, "1");
  EXPECT_TRUE(UserText("q").ToolCalls().empty());
  // Add works member by member, 1 + 10 = 11 up to 4 + 40 = 44, and Total sums all four: 11 + 22 +
  // 33 + 44 = 110.
  Usage u{1, 2, 3, 4};
  u.Add({10, 20, 30, 40});
  EXPECT_EQ(u, (Usage{11, 22, 33, 44}));
  EXPECT_EQ(u.Total(), 110);
}

}  // namespace
}  // namespace kest::engine
