// The input records of the memory tools. Each record's JSON Schema and its reader
// are drawn from one list of its keys (inputs.cpp): the server checks every call's
// arguments against the schema before a handler runs, so the reader only picks out
// the keys and never sees a wrong type or an unknown key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/write.h"
#include "base/json.h"
#include "mcp/schema.h"

namespace kest::memorymcp {

struct SearchInput {
  std::string Query;
  std::vector<std::string> AlternateQueries;
  std::string Project;
  std::string Collection;
  std::string Provider;
  bool AllProjects = false;
  std::int64_t Limit = 0;

  static mcp::Schema JsonSchema();
  static SearchInput From(const JsonValue& args);
};

// kest_recall and kest_get_context.
struct ContextInput {
  std::string Query;
  std::vector<std::string> AlternateQueries;
  std::string Project;
  std::string Collection;
  std::string Provider;
  bool AllProjects = false;
  std::int64_t Limit = 0;
  std::int64_t MaxChars = 0;

  static mcp::Schema JsonSchema();
  static ContextInput From(const JsonValue& args);
};

struct SourceInput {
  std::string ConversationID;
  std::string MessageID;
  std::string Provider;
  std::string Project;
  std::string WorkspaceID;
  std::int64_t MaxChars = 0;

  static mcp::Schema JsonSchema();
  static SourceInput From(const JsonValue& args);
};

struct ImportInput {
  std::string Path;
  std::string Format;
  std::string Project;

  static mcp::Schema JsonSchema();
  static ImportInput From(const JsonValue& args);
};

struct RememberInput {
  std::string Text;
  std::string Title;
  std::string Project;
  std::string Source;

  static mcp::Schema JsonSchema();
  static RememberInput From(const JsonValue& args);
};

struct ListMemoriesInput {
  std::string Project;
  std::string Provider;
  bool AllProjects = false;
  bool AllSources = false;
  std::int64_t Limit = 0;

  static mcp::Schema JsonSchema();
  static ListMemoriesInput From(const JsonValue& args);
};

struct UpdateMemoryInput {
  std::string ConversationID;
  std::string Text;
  std::string Title;
  std::string Project;
  std::string WorkspaceID;

  static mcp::Schema JsonSchema();
  static UpdateMemoryInput From(const JsonValue& args);
};

struct ForgetInput {
  std::string ConversationID;
  std::string Provider;
  std::string Project;
  std::string WorkspaceID;

  static mcp::Schema JsonSchema();
  static ForgetInput From(const JsonValue& args);
};

struct SaveSessionInput {
  std::string SessionID;
  std::string Title;
  std::string Project;
  std::string Source;
  std::vector<archive::SessionMessage> Messages;

  static mcp::Schema JsonSchema();
  static SaveSessionInput From(const JsonValue& args);
};

// kest_status and kest_sync take nothing.
struct StatusInput {
  static mcp::Schema JsonSchema();
  static StatusInput From(const JsonValue& args);
};

}  // namespace kest::memorymcp
