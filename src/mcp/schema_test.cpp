/*
 * Checks the two outputs of Schema, the published JSON text and the validation errors, against one
 * shared sample schema and a few small ones. The sample uses each kind at least once, so a table
 * of inputs can reach type errors, bounds, enums, nested paths and unknown or missing members.
 * Expected texts are compared whole, so a change in member order or wording fails here.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace kest::mcp {
namespace {

JsonValue parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Text that does not parse fails the test but yields a default value, so the remaining checks
  // still run.
  return v ? *v : JsonValue();
}

// Pairs similar properties that differ in one rule: tags accepts null and strict_tags does not,
// title refuses null and note takes it. Only messages is required, so a case can add just the
// property it tests.
Schema sessionInput() {
  Schema message = Schema::Object()
                       .Required("role", Schema::String().Enum({"user", "assistant"}))
                       .Required("text", Schema::String());
  return Schema::Object()
      .Property("title", Schema::String("short description"))
      .Property("limit", Schema::Integer("maximum items").Minimum(1).Maximum(100))
      .Property("score", Schema::Number())
      .Property("all", Schema::Boolean())
      .Property("tags", Schema::Array(Schema::String()))
      .Property("strict_tags", Schema::Array(Schema::String()).NotNull())
      .Property("counts", Schema::Map(Schema::Integer()))
      .Property("note", Schema::String().Nullable())
      .Property("extra", Schema::Any())
      .Required("messages", Schema::Array(message, "turns to keep"));
}

TEST(SchemaTest, EmitsJsonSchema) {
  // Property order follows the order of declaration, and optional keys appear only when set, as
  // the missing description on score shows.
  EXPECT_EQ(
      WriteJson(sessionInput().ToJson()),
      R"({"type":"object","properties":{)"
      R"("title":{"type":"string","description":"short description"},)"
      R"("limit":{"type":"integer","description":"maximum items","minimum":1,"maximum":100},)"
      R"("score":{"type":"number"},)"
      R"("all":{"type":"boolean"},)"
      R"("tags":{"type":["null","array"],"items":{"type":"string"}},)"
      R"("strict_tags":{"type":"array","items":{"type":"string"}},)"
      R"("counts":{"type":"object","additionalProperties":{"type":"integer"}},)"
      R"("note":{"type":["null","string"]},)"
      R"("extra":{},)"
      R"("messages":{"type":["null","array"],"description":"turns to keep","items":{"type":"object","properties":{)"
      R"("role":{"type":"string","enum":["user","assistant"]},"text":{"type":"string"}},)"
      R"("required":["role","text"],"additionalProperties":false}}},)"
      R"("required":["messages"],"additionalProperties":false})");
}

TEST(SchemaTest, EmptyRecordStillListsItsProperties) {
  // The properties key is written even when empty, while required is left out.
  EXPECT_EQ(WriteJson(Schema::Object().ToJson()), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(SchemaTest, Validates) {
  struct Case {
    const char* input;
    const char* error;  // empty: valid
  };
  // The input {"Messages":[]} breaks two rules, with an undeclared key and no messages. Just the
  // first is expected, since members are checked before required names.
  const Case cases[] = {
      {R"({"messages":[]})", ""},
      {R"({"messages":null})", ""},
      {R"({"messages":[{"role":"user","text":"hi"}],"title":"t","limit":100,"score":-1.5e3,"all":true,)"
       R"("tags":null,"strict_tags":[],"counts":{"a":1,"b":2},"note":null,"extra":[1,{"x":null}]})",
       ""},
      {R"({})", R"(missing required property "messages")"},
      {R"({"messages":[],"bogus":1})", R"(unknown property "bogus")"},
      // Keys match exactly: a differently cased key is unknown.
      {R"({"Messages":[]})", R"(unknown property "Messages")"},
      {R"({"messages":[],"title":7})", R"(property "title" must be a string, not a number)"},
      {R"({"messages":[],"limit":"5"})", R"(property "limit" must be an integer, not a string)"},
      {R"({"messages":[],"limit":2.5})", R"(property "limit" must be an integer, not 2.5)"},
      {R"({"messages":[],"limit":1e1})", R"(property "limit" must be an integer, not 1e1)"},
      {R"({"messages":[],"limit":99999999999999999999})",
       R"(property "limit" must be an integer, not 99999999999999999999)"},
      {R"({"messages":[],"limit":0})", R"(property "limit" must be at least 1)"},
      {R"({"messages":[],"limit":101})", R"(property "limit" must be at most 100)"},
      {R"({"messages":[],"all":"true"})", R"(property "all" must be a boolean, not a string)"},
      {R"({"messages":[],"tags":"a"})", R"(property "tags" must be an array or null, not a string)"},
      {R"({"messages":[],"tags":["a",3]})", R"(property "tags[1]" must be a string, not a number)"},
      {R"({"messages":[],"strict_tags":null})", R"(property "strict_tags" must be an array, not null)"},
      {R"({"messages":[],"title":null})", R"(property "title" must be a string, not null)"},
      {R"({"messages":[],"counts":{"a":"x"}})", R"(property "counts.a" must be an integer, not a string)"},
      {R"({"messages":{}})", R"(property "messages" must be an array or null, not an object)"},
      {R"({"messages":[{"role":"user","text":"a"},{"role":"user"}]})",
       R"(missing required property "messages[1].text")"},
      {R"({"messages":[{"role":"user","text":"a","at":1}]})", R"(unknown property "messages[0].at")"},
      {R"({"messages":[{"role":"system","text":"a"}]})",
       R"(property "messages[0].role" must be one of "user", "assistant")"},
      // Every duplicate is checked, not only the one a reader would pick.
      {R"({"messages":[],"title":1,"title":"ok"})", R"(property "title" must be a string, not a number)"},
      {R"([])", R"(value must be an object, not an array)"},
  };
  Schema s = sessionInput();
  for (const auto& c : cases) {
    auto got = s.Validate(parse(c.input));
    if (c.error[0] == '\0') {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    } else if (got) {
      // Kept apart from the comparison below, because an accepted input holds no error to read.
      ADD_FAILURE() << c.input << ": accepted, want " << c.error;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.input;
      EXPECT_EQ(got.error().code(), std::errc::invalid_argument);
    }
  }
}

TEST(SchemaTest, NumberBounds) {
  // Both bounds are inclusive. The maximum 2 is whole and is written as 2, while 0.5 keeps its
  // fraction.
  Schema s = Schema::Number().Minimum(0.5).Maximum(2);
  EXPECT_TRUE(s.Validate(JsonValue(0.5)).has_value());
  EXPECT_EQ(s.Validate(JsonValue(0.25)).error().message(), "value must be at least 0.5");
  // 1e400 is a well-formed number but too large for a double, so the range error comes before any
  // bound is compared.
  EXPECT_EQ(s.Validate(parse("1e400")).error().message(), "value is out of range");
  EXPECT_EQ(WriteJson(s.ToJson()), R"({"type":"number","minimum":0.5,"maximum":2})");
}

TEST(SchemaTest, NullableEnumAllowsNullInTheSchemaToo) {
  // The order of Enum and Nullable does not matter, as null is added to the list when ToJson runs.
  Schema s = Schema::String().Enum({"a"}).Nullable();
  EXPECT_EQ(WriteJson(s.ToJson()), R"({"type":["null","string"],"enum":["a",null]})");
  EXPECT_TRUE(s.Validate(JsonValue()).has_value());
}

}  // namespace
}  // namespace kest::mcp
