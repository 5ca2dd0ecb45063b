/*
 * Describes tool results as schemas and converts the result structs to JSON values that fit them.
 * Small record schemas, such as those for a sync report or a piece of evidence, are nested in the
 * larger output schemas. The toJson functions follow the same nesting, some building the value
 * directly and others delegating to the package that owns the record. Schema and conversion are
 * written separately, so a field added to one must be added to the other.
 */
#include "memorymcp/outputs.h"

#include <utility>

namespace kest::memorymcp {

using mcp::Schema;

namespace {

// Takes the vector by value so its items can be moved out. Callers passing a member of a const
// output hand over a copy, and their struct stays intact.
JsonValue array(std::vector<JsonValue> items) {
  JsonValue out = JsonValue::Array();
  for (JsonValue& v : items) out.Push(std::move(v));
  return out;
}

// An empty vector becomes an empty array, not null, as a schema with a plain Array requires.
JsonValue strings(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::Array();
  for (const std::string& s : items) out.Push(s);
  return out;
}

// The DOM of what a streaming writer of another package wrote.
template <typename Write>
JsonValue written(Write write) {
  // The writer fills this string, which is then parsed back into a value. The round trip lets the
  // record keep one definition of its JSON form, at the cost of a serialization and a parse.
  std::string text;
  JsonWriter w(text);
  write(w);
  auto v = ParseJson(text);
  // Text that does not parse yields an empty object, and the caller gets no error.
  return v ? std::move(*v) : JsonValue::Object();
}

// A map schema leaves the key names open and fixes the values as integers. Nullable means that
// null is accepted in place of the object.
Schema counts(std::string description = {}) { return Schema::Map(Schema::Integer(), std::move(description)).Nullable(); }

}  // namespace

// ---- Records written elsewhere ---------------------------------------------

Schema reportSchema() {
  // Must match what autosync::WriteReport emits, and nothing here ties the two together. The
  // source lists have to be present but may be null, whereas warnings may be left out.
  return Schema::Object()
      .Required("scanned", Schema::Integer())
      .Required("imported", Schema::Integer())
      .Required("updated", Schema::Integer())
      .Required("unchanged", Schema::Integer())
      .Required("sources", counts())
      .Required("available_sources", counts())
      .Required("supported_sources", Schema::Array(Schema::String()).Nullable())
      .Property("warnings", Schema::Array(Schema::String()));
}

JsonValue toJson(const autosync::Report& r) {
  return written([&](JsonWriter& w) { autosync::WriteReport(w, r); });
}

Schema writeResultSchema() {
  return Schema::Object()
      .Required("added", Schema::Integer())
      .Required("updated", Schema::Integer())
      .Required("conversations", Schema::Integer())
      .Required("messages", Schema::Integer())
      .Required("project", Schema::String());
}

JsonValue toJson(const archive::WriteResult& r) { return archive::ToJson(r); }

Schema manageResultSchema() {
  // Neither updated nor forgotten is required, so a result may carry just the one that applies.
  return Schema::Object()
      .Required("conversation_id", Schema::String())
      .Property("updated", Schema::Boolean())
      .Property("forgotten", Schema::Boolean())
      .Required("archive_conversations", Schema::Integer());
}

JsonValue toJson(const archive::ManageResult& r) { return archive::ToJson(r); }

Schema memoryItemSchema() {
  return Schema::Object()
      .Required("conversation_id", Schema::String())
      .Required("provider", Schema::String())
      .Required("project", Schema::String())
      .Property("workspace_id", Schema::String())
      .Required("title", Schema::String())
      .Required("preview", Schema::String())
      .Required("messages", Schema::Integer())
      .Required("updated_at", Schema::String());
}

// Used both for the evidence of a search result and for the messages of a source, so a change here
// affects two tools.
Schema evidenceSchema() {
  return Schema::Object()
      .Required("message_id", Schema::String())
      .Required("role", Schema::String())
      .Required("text", Schema::String())
      .Required("created_at", Schema::String());
}

// Must be kept in step with search::WriteResultView, which produces the value. Of its fields,
// workspace_id alone may be absent.
Schema resultViewSchema() {
  return Schema::Object()
      .Required("provider", Schema::String())
      .Required("collection", Schema::String())
      .Property("workspace_id", Schema::String())
      .Required("conversation_id", Schema::String())
      .Required("title", Schema::String())
      .Required("import_digest", Schema::String())
      .Required("matched_message_id", Schema::String())
      .Required("score", Schema::Number())
      .Required("query_term_coverage", Schema::Number())
      .Required("matched_terms", Schema::Array(Schema::String()))
      .Required("evidence", Schema::Array(evidenceSchema()));
}

JsonValue toJson(const search::Evidence& e) {
  return written([&](JsonWriter& w) { search::WriteEvidence(w, e); });
}

JsonValue toJson(const search::ResultView& v) {
  return written([&](JsonWriter& w) { search::WriteResultView(w, v); });
}

// ---- kest_search_memory ----------------------------------------------------

Schema SearchOutput::JsonSchema() {
  return Schema::Object()
      .Required("schema_version", Schema::Integer())
      .Required("query", Schema::String())
      .Property("project", Schema::String())
      .Required("sufficient_evidence", Schema::Boolean())
      .Required("results", Schema::Array(resultViewSchema()))
      .Required("sync", reportSchema())
      .Required("notice", Schema::String())
      .Property("truncated", Schema::Boolean());
}

// Required keys are set unconditionally, even when the value is empty, while keys declared with
// Property are set when they have something to say.
JsonValue toJson(const SearchOutput& o) {
  JsonValue v = JsonValue::Object().Set("schema_version", o.SchemaVersion).Set("query", o.Query);
  if (!o.Project.empty()) v.Set("project", o.Project);
  v.Set("sufficient_evidence", o.Sufficient);
  // The results are already JSON values, so they are gathered into an array without being checked
  // against resultViewSchema here.
  v.Set("results", array(o.Results));
  v.Set("sync", toJson(o.Sync));
  v.Set("notice", o.Notice);
  // Written just when true, so a reader should take a missing key as false.
  if (o.Truncated) v.Set("truncated", true);
  return v;
}

// ---- kest_get_source -------------------------------------------------------

Schema SourceOutput::JsonSchema() {
  return Schema::Object()
      .Required("found", Schema::Boolean())
      .Property("provider", Schema::String())
      .Property("collection", Schema::String())
      .Property("conversation_id", Schema::String())
      .Property("title", Schema::String())
      .Property("import_digest", Schema::String())
      .Property("messages", Schema::Array(evidenceSchema()))
      .Property("notice", Schema::String())
      .Property("truncated", Schema::Boolean());
}

// Only found is certain to appear. With Found false and the other members empty or false, the
// result is {"found":false}.
JsonValue toJson(const SourceOutput& o) {
  JsonValue v = JsonValue::Object().Set("found", o.Found);
  // Captures v by reference and skips empty strings, which keeps an absent value from showing up
  // as "".
  auto opt = [&v](std::string_view key, const std::string& s) {
    if (!s.empty()) v.Set(key, s);
  };
  opt("provider", o.Provider);
  opt("collection", o.Collection);
  opt("conversation_id", o.ConversationID);
  opt("title", o.Title);
  opt("import_digest", o.ImportDigest);
  if (!o.Messages.empty()) v.Set("messages", array(o.Messages));
  opt("notice", o.Notice);
  if (o.Truncated) v.Set("truncated", true);
  return v;
}

// ---- kest_list_memories ----------------------------------------------------

Schema ListMemoriesOutput::JsonSchema() {
  return Schema::Object()
      .Property("project", Schema::String())
      .Required("count", Schema::Integer())
      .Required("items", Schema::Array(memoryItemSchema()))
      .Required("notice", Schema::String());
}

JsonValue toJson(const ListMemoriesOutput& o) {
  JsonValue v = JsonValue::Object();
  if (!o.Project.empty()) v.Set("project", o.Project);
  // The number comes from the Count member and not from the size of Items, so the code that fills
  // the struct has to set both.
  v.Set("count", o.Count);
  // Items holds typed records, so each is converted here, unlike the ready-made JSON values that
  // array takes.
  JsonValue items = JsonValue::Array();
  for (const archive::MemoryItem& item : o.Items) items.Push(archive::ToJson(item));
  v.Set("items", std::move(items));
  v.Set("notice", o.Notice);
  return v;
}

// ---- kest_status -----------------------------------------------------------

Schema StatusOutput::JsonSchema() {
  return Schema::Object()
      .Required("connected", Schema::Boolean())
      .Property("current_project", Schema::String())
      .Required("conversations", Schema::Integer())
      .Required("messages", Schema::Integer())
      .Required("providers", counts())
      .Required("projects", Schema::Array(Schema::String()))
      .Required("sync", reportSchema());
}

JsonValue toJson(const StatusOutput& o) {
  JsonValue v = JsonValue::Object().Set("connected", o.Connected);
  if (!o.CurrentProject.empty()) v.Set("current_project", o.CurrentProject);
  v.Set("conversations", o.Conversations);
  v.Set("messages", o.Messages);
  // Starts as an object, so no providers gives {} and not null, although counts() would accept
  // either.
  JsonValue providers = JsonValue::Object();
  for (const auto& [name, n] : o.Providers) providers.Set(name, n);
  v.Set("providers", std::move(providers));
  v.Set("projects", strings(o.Projects));
  v.Set("sync", toJson(o.Sync));
  return v;
}

}  // namespace kest::memorymcp
