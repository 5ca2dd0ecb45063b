// The output records of the memory tools and the JSON Schema of every record they
// carry. Each writer sits beside its schema; the server also checks every output
// against its schema before it is sent, so a writer that drifts fails loudly as an
// error result instead of reaching a client that validates outputs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/manage.h"
#include "archive/write.h"
#include "autosync/sync.h"
#include "base/json.h"
#include "mcp/schema.h"
#include "search/views.h"

namespace kest::memorymcp {

// Schemas of the records that other packages write (their writers: autosync's
// WriteReport and archive's ToJson overloads).
mcp::Schema reportSchema();
mcp::Schema writeResultSchema();
mcp::Schema manageResultSchema();
mcp::Schema memoryItemSchema();
mcp::Schema evidenceSchema();
mcp::Schema resultViewSchema();

JsonValue toJson(const autosync::Report& r);
JsonValue toJson(const archive::WriteResult& r);
JsonValue toJson(const archive::ManageResult& r);
JsonValue toJson(const search::ResultView& v);
JsonValue toJson(const search::Evidence& e);

// kest_search_memory. Results are kept as their JSON views.
struct SearchOutput {
  int SchemaVersion = 1;
  std::string Query;
  std::string Project;  // omitted when empty
  bool Sufficient = false;
  std::vector<JsonValue> Results;  // ResultView records; [] when none
  autosync::Report Sync;
  std::string Notice;
  bool Truncated = false;  // omitted when false

  static mcp::Schema JsonSchema();
};
JsonValue toJson(const SearchOutput& o);

// kest_get_source.
struct SourceOutput {
  bool Found = false;
  std::string Provider;
  std::string Collection;
  std::string ConversationID;
  std::string Title;
  std::string ImportDigest;
  std::vector<JsonValue> Messages;  // Evidence records; omitted when empty
  std::string Notice;
  bool Truncated = false;

  static mcp::Schema JsonSchema();
};
JsonValue toJson(const SourceOutput& o);

// kest_list_memories.
struct ListMemoriesOutput {
  std::string Project;  // omitted when empty
  int Count = 0;
  std::vector<archive::MemoryItem> Items;
  std::string Notice;

  static mcp::Schema JsonSchema();
};
JsonValue toJson(const ListMemoriesOutput& o);

// kest_status.
struct StatusOutput {
  bool Connected = true;
  std::string CurrentProject;  // omitted when empty
  int Conversations = 0;
  long long Messages = 0;
  std::map<std::string, int> Providers;
  std::vector<std::string> Projects;
  autosync::Report Sync;

  static mcp::Schema JsonSchema();
};
JsonValue toJson(const StatusOutput& o);

}  // namespace kest::memorymcp
