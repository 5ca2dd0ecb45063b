/*
 * Pins the tool table down by name, order and schema shape, so that such a change to toolDefs has
 * to be made here as well. One test parses every schema, compares its members with the expected
 * row at the same index, then looks deeper into the nested verify_app schema.
 */
#include "agent/tool_defs.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kest::agent {
namespace {

TEST(ToolDefsTest, EightToolsInOrderWithValidSchemas) {
  std::vector<engine::ToolDef> defs = toolDefs();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"write_file", "read_file", "delete_file", "list_files", "search_code",
                                             "run_shell", "setup_project", "verify_app"}));

  struct Want {
    std::vector<std::string> required;
    std::vector<std::string> properties;
  };
  // Rows follow the order of the names checked above; the fourth, list_files, expects no required
  // members.
  const Want wants[] = {
      {{"path", "content"}, {"path", "content"}},
      {{"path"}, {"path"}},
      {{"path"}, {"path"}},
      {{}, {"path"}},
      {{"query"}, {"query"}},
      {{"command"}, {"command"}},
      {{"language"}, {"language", "module", "deps"}},
      {{"checks"}, {"checks"}},
  };
  for (size_t i = 0; i < defs.size(); ++i) {
    auto schema = ParseJson(defs[i].InputSchema);
    // Fatal, unlike the other checks, because the lines below dereference the parsed schema.
    ASSERT_TRUE(schema) << defs[i].Name << ": " << schema.error().message();
    EXPECT_EQ(schema->GetString("type"), "object");
    std::vector<std::string> props, required;
    for (const auto& m : schema->GetObject("properties").Members()) props.push_back(m.name);
    for (const auto& r : schema->GetArray("required")) required.push_back(r.AsString());
    // Compared as lists, so the members must also stand in the expected order.
    EXPECT_EQ(props, wants[i].properties) << defs[i].Name;
    EXPECT_EQ(required, wants[i].required) << defs[i].Name;
    // Tells a missing "required" from an empty list: list_files must not have the key at all.
    EXPECT_EQ(schema->FindExact("required") != nullptr, !wants[i].required.empty()) << defs[i].Name;
  }

  // Index 7 is verify_app; its schema has already parsed in the loop, so the result is used
  // without another check.
  auto verify = ParseJson(defs[7].InputSchema);
  const JsonValue& checks = verify->GetObject("properties").GetObject("checks");
  EXPECT_EQ(checks.GetInt("minItems"), 1);
  const JsonValue& item = checks.GetObject("items");
  std::vector<std::string> itemProps;
  for (const auto& m : item.GetObject("properties").Members()) itemProps.push_back(m.name);
  EXPECT_EQ(itemProps, (std::vector<std::string>{"type", "command", "expect_exit", "expect_contains",
                                                 "start_command", "port", "requests"}));
  const JsonValue& request = item.GetObject("properties").GetObject("requests").GetObject("items");
  EXPECT_EQ(request.GetArray("required").size(), 1u);
  EXPECT_EQ(request.GetObject("properties").GetObject("expect_header").GetObject("additionalProperties").GetString(
                "type"),
            "string");
}

}  // namespace
}  // namespace kest::agent
