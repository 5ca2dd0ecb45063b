// The in-place payload reader against the full JSON parser: wherever it answers,
// every look-up the parsers make gives what the parsed tree gives.
#include "engine/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kest::engine {
namespace {

const char* const kNames[] = {"type",  "Type",    "text",    "delta",      "message",    "usage",
                              "index", "id",      "name",    "arguments",  "choices",    "content",
                              "error", "message", "tool_calls", "finish_reason", "input_tokens", "x"};

// What the look-ups of the providers' parsers see, two levels down.
template <typename V>
void describe(const V& v, int depth, std::string& out) {
  out += v.IsObject() ? "O" : v.IsNull() ? "N" : v.IsString() ? "S" : "-";
  out += "[" + std::string(v.AsString()) + "]";
  auto n = v.AsInt64();
  out += n ? std::to_string(*n) : "_";
  if (depth == 0) return;
  for (const char* name : kNames) {
    out += std::string(" ") + name + ":";
    out += std::string(v.GetString(name)) + "|" + std::to_string(v.GetInt(name, -7));
    out += v.Find(name) ? "F" : "f";
    if (auto g = v.Get(name)) {
      out += "G(";
      describe(*g, depth - 1, out);
      out += ")";
    }
    out += "O(";
    describe(v.GetObject(name), depth - 1, out);
    out += ")";
    const auto& items = v.GetArray(name);
    out += "A" + std::to_string(items.size()) + "(";
    for (std::size_t i = 0; i < items.size(); ++i) describe(items[i], depth - 1, out);
    out += ")";
  }
}

TEST(Payload, AgreesWithTheFullParserWhereverItAnswers) {
  struct Case {
    std::string json;
    bool answered;  // false: left to the full parser
  } cases[] = {
      // Payloads as the services send them.
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})", true},
      {R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})", true},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":12,"cache_read_input_tokens":3,"output_tokens":1}}})", true},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})", true},
      {R"({"id":"c","object":"chat.completion.chunk","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":""}}]},"finish_reason":null}],"usage":null})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})", true},
      {R"({"error":{"message":"rate exceeded","type":"server_error"}})", true},
      // Strings: escapes, pairs, UTF-8, white space around.
      {R"({"text":"line\nnext \"q\" \\ \/ \b\f\r\t \u00e9 \u4e2d \ud83d\ude00 \u0000"})", true},
      {"{\"text\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}", true},
      {" \t\r\n{ \"text\" : \"a\" , \"x\" : [ 1 , -2 , 3.5 , 1e3 , true , false , null ] } \n", true},
      // Look-ups: duplicates, case, null, other kinds.
      {R"({"type":"a","type":"b","TYPE":"c"})", true},
      {R"({"Type":"a","TYPE":"b"})", true},
      {R"({"type":null,"delta":null,"usage":[],"choices":{},"text":5,"index":"3"})", true},
      {R"({"index":9223372036854775807,"id":9223372036854775808,"x":-0,"name":1.0,"arguments":2E2})", true},
      {R"({"delta":{"text":{"text":"deep"}},"choices":[null,{"x":1},[],"s"]})", true},
      {R"([{"type":"not an object at the top"}])", true},
      {R"("just a string")", true},
      {"{}", true},
      {"[]", true},
      {"null", true},
      // Left to the full parser: names it would have to decode, strings it would
      // have to repair, nesting deeper than the reader goes.
      {R"({"t\u0079pe":"escaped name"})", false},
      {"{\"\xC3\xA9\":\"non-ASCII name\"}", false},
      {R"({"text":"lone \ud83d surrogate"})", false},
      {R"({"text":"lone \ude00 low"})", false},
      {"{\"text\":\"bad \xFF byte\"}", false},
      {"{\"text\":\"cut \xE4\xB8\"}", false},
      {std::string(40, '[') + std::string(40, ']'), false},
      // Not JSON at all: neither reader accepts it.
      {"", false},
      {"{not json", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({"a":01})", false},
      {R"({"a":-})", false},
      {R"({"a":1.})", false},
      {R"({"a":1e})", false},
      {R"({"a":tru})", false},
      {R"({"a":nullx})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12G4"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":"unterminated)", false},
  };
  PayloadDoc doc;
  for (const auto& c : cases) {
    bool answered = doc.Parse(c.json);
    EXPECT_EQ(answered, c.answered) << c.json;
    if (!answered) continue;
    auto full = ParseJson(c.json);
    ASSERT_TRUE(full.has_value()) << "accepted what the full parser rejects: " << c.json;
    std::string fast, slow;
    describe(doc.Root(), 2, fast);
    describe(*full, 2, slow);
    EXPECT_EQ(fast, slow) << c.json;
  }
}

TEST(Payload, ValuesOfOneDocumentStayValidUntilTheNextParse) {
  PayloadDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"a":"x\ny","b":"p\tq","c":{"d":"r\"s"}})"));
  auto root = doc.Root();
  std::string_view a = root.GetString("a"), b = root.GetString("b"), d = root.GetObject("c").GetString("d");
  EXPECT_EQ(a, "x\ny");
  EXPECT_EQ(b, "p\tq");
  EXPECT_EQ(d, "r\"s");
  ASSERT_TRUE(doc.Parse(R"({"a":"\u0041"})"));
  EXPECT_EQ(doc.Root().GetString("a"), "A");
}

}  // namespace
}  // namespace kest::engine
