/*
 * Checks that the input structs' schemas and readers agree key by key. A table gives, for each
 * struct that has keys, a JSON object, a function that decodes it and the expected members
 * flattened to a string. The loop parses the object, validates it against the schema, compares the
 * key counts and then compares the strings. A second test covers keys that are missing or null.
 */
#include "memorymcp/inputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kest::memorymcp {
namespace {

// The decoded members in order, "|" between them, so that one string shows a
// member read from the wrong key.
void append(std::string& out, const std::string& s) { out += s; }
// Pass std::string and not a string literal to append: a literal would pick this overload, since
// pointer to bool is a built-in conversion and ranks ahead of building a string.
void append(std::string& out, bool b) { out += b ? "true" : "false"; }
void append(std::string& out, std::int64_t n) { out += std::to_string(n); }
// The brackets keep item boundaries visible: a1 and a2 give [a1][a2], while a single item a1a2
// would give [a1a2]. An empty list adds nothing.
void append(std::string& out, const std::vector<std::string>& list) {
  for (const std::string& s : list) out += "[" + s + "]";
}
void append(std::string& out, const std::vector<archive::SessionMessage>& turns) {
  for (const archive::SessionMessage& m : turns) out += "[" + m.Role + ":" + m.Text + "]";
}

// The append overloads must stay above this template. Their parameters are standard or built-in
// types, so argument-dependent lookup would not find overloads declared later in this namespace.
template <typename... T>
std::string members(const T&... values) {
  // The comma fold runs left to right and puts a bar after every value, the last one included.
  // Expected strings therefore end in a bar, and an empty member still shows as a bar of its own.
  std::string out;
  ((append(out, values), out += "|"), ...);
  return out;
}

TEST(InputsTest, EveryKeyOfTheSchemaIsReadIntoItsOwnMember) {
  struct Case {
    const char* name;
    mcp::Schema schema;
    const char* args;  // every key the schema has, each with a value of its own
    // Each case decodes into a different struct, and std::function gives those lambdas one
    // signature so they fit in one table.
    std::function<std::string(const JsonValue&)> decoded;
    const char* want;
  };
  const Case cases[] = {
      {"search", SearchInput::JsonSchema(),
       R"({"query":"q","alternate_queries":["a1","a2"],"project":"p","collection":"c","provider":"v",
           "all_projects":true,"limit":3})",
       [](const JsonValue& a) {
         SearchInput in = SearchInput::From(a);
         return members(in.Query, in.AlternateQueries, in.Project, in.Collection, in.Provider, in.AllProjects,
                        in.Limit);
       },
       "q|[a1][a2]|p|c|v|true|3|"},
      {"context", ContextInput::JsonSchema(),
       R"({"query":"q","alternate_queries":["a"],"project":"p","collection":"c","provider":"v",
           "all_projects":true,"limit":3,"max_chars":2000})",
       [](const JsonValue& a) {
         ContextInput in = ContextInput::From(a);
         return members(in.Query, in.AlternateQueries, in.Project, in.Collection, in.Provider, in.AllProjects,
                        in.Limit, in.MaxChars);
       },
       "q|[a]|p|c|v|true|3|2000|"},
      {"source", SourceInput::JsonSchema(),
       R"({"conversation_id":"c","message_id":"m","provider":"v","project":"p","workspace_id":"w",
           "max_chars":5000})",
       [](const JsonValue& a) {
         SourceInput in = SourceInput::From(a);
         return members(in.ConversationID, in.MessageID, in.Provider, in.Project, in.WorkspaceID, in.MaxChars);
       },
       "c|m|v|p|w|5000|"},
      {"import", ImportInput::JsonSchema(), R"({"path":"x.json","format":"claude","project":"p"})",
       [](const JsonValue& a) {
         ImportInput in = ImportInput::From(a);
         return members(in.Path, in.Format, in.Project);
       },
       "x.json|claude|p|"},
      {"remember", RememberInput::JsonSchema(), R"({"text":"t","title":"h","project":"p","source":"s"})",
       [](const JsonValue& a) {
         RememberInput in = RememberInput::From(a);
         return members(in.Text, in.Title, in.Project, in.Source);
       },
       "t|h|p|s|"},
      {"list memories", ListMemoriesInput::JsonSchema(),
       R"({"project":"p","provider":"v","all_projects":true,"all_sources":false,"limit":7})",
       [](const JsonValue& a) {
         // The two flags get opposite values, so swapping all_projects and all_sources would
         // change the string.
         ListMemoriesInput in = ListMemoriesInput::From(a);
         return members(in.Project, in.Provider, in.AllProjects, in.AllSources, in.Limit);
       },
       "p|v|true|false|7|"},
      {"update memory", UpdateMemoryInput::JsonSchema(),
       R"({"conversation_id":"c","text":"t","title":"h","project":"p","workspace_id":"w"})",
       [](const JsonValue& a) {
         UpdateMemoryInput in = UpdateMemoryInput::From(a);
         return members(in.ConversationID, in.Text, in.Title, in.Project, in.WorkspaceID);
       },
       "c|t|h|p|w|"},
      {"forget", ForgetInput::JsonSchema(),
       R"({"conversation_id":"c","provider":"v","project":"p","workspace_id":"w"})",
       [](const JsonValue& a) {
         ForgetInput in = ForgetInput::From(a);
         return members(in.ConversationID, in.Provider, in.Project, in.WorkspaceID);
       },
       "c|v|p|w|"},
      {"save session", SaveSessionInput::JsonSchema(),
       R"({"session_id":"s","title":"h","project":"p","source":"codex",
           "messages":[{"role":"user","text":"hi"},{"role":"assistant","text":"yo"}]})",
       [](const JsonValue& a) {
         SaveSessionInput in = SaveSessionInput::From(a);
         return members(in.SessionID, in.Title, in.Project, in.Source, in.Messages);
       },
       "s|h|p|codex|[user:hi][assistant:yo]|"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message inside the loop.
    SCOPED_TRACE(c.name);
    // The ASSERT checks below end the whole test, including later cases, because *args may not be
    // used after a failed parse. The EXPECT checks let the loop continue.
    auto args = ParseJson(c.args);
    ASSERT_TRUE(args) << args.error().message();
    // The arguments are what the schema takes, and it takes no key beyond them.
    ASSERT_TRUE(c.schema.Validate(*args)) << c.schema.Validate(*args).error().message();
    // Catches a key added to a list but not to this table. Search has seven on both sides; an
    // eighth entry in kSearchKeys would fail here until the arguments give it a value.
    EXPECT_EQ(c.schema.properties().size(), args->Size());
    EXPECT_EQ(c.decoded(*args), c.want);
  }
}

// The string reads q, an empty list, an empty project, false and 0. The null list also has to pass
// Validate, which shows that an optional key may be null.
TEST(InputsTest, MissingAndNullKeysLeaveZeroValues) {
  auto args = ParseJson(R"({"query":"q","alternate_queries":null})");
  ASSERT_TRUE(args);
  ASSERT_TRUE(SearchInput::JsonSchema().Validate(*args));
  SearchInput in = SearchInput::From(*args);
  EXPECT_EQ(members(in.Query, in.AlternateQueries, in.Project, in.AllProjects, in.Limit), "q|||false|0|");
}

}  // namespace
}  // namespace kest::memorymcp
