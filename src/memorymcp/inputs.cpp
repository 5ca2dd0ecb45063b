#include "memorymcp/inputs.h"

#include <optional>

namespace kest::memorymcp {

namespace {

using mcp::Schema;

// Readers for arguments that already passed their schema: a missing or null key
// gives the zero value.
std::string str(const JsonValue& args, std::string_view key) {
  const JsonValue* v = args.FindExact(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

bool flag(const JsonValue& args, std::string_view key) {
  const JsonValue* v = args.FindExact(key);
  return v != nullptr && v->AsBool(false);
}

std::int64_t integer(const JsonValue& args, std::string_view key) {
  const JsonValue* v = args.FindExact(key);
  if (v == nullptr) return 0;
  return v->AsInt64().value_or(0);
}

std::vector<std::string> strings(const JsonValue& args, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = args.FindExact(key);
  if (v == nullptr) return out;
  for (const JsonValue& item : v->Items()) out.push_back(item.AsString());
  return out;
}

constexpr const char* kAlternatesText =
    "up to 4 short semantic paraphrases using likely synonyms, technologies, names, acronyms, or related terms from "
    "the request";
constexpr const char* kOtherProjectText = "optional different project name; omit this to use the exact current workspace";
constexpr const char* kAllProjectsText =
    "search every project only when the user explicitly asks for an account-wide search";

}  // namespace

Schema SearchInput::JsonSchema() {
  return Schema::Object()
      .Required("query", Schema::String("what past conversation evidence is needed"))
      .Property("alternate_queries", Schema::Array(Schema::String(), kAlternatesText))
      .Property("project", Schema::String(kOtherProjectText))
      .Property("collection", Schema::String("optional archive collection such as personal, work, or a project name"))
      .Property("provider", Schema::String("optional source provider such as chatgpt or claude"))
      .Property("all_projects", Schema::Boolean(kAllProjectsText))
      .Property("limit", Schema::Integer("maximum number of non-overlapping evidence windows; defaults to 4"));
}

SearchInput SearchInput::From(const JsonValue& args) {
  SearchInput in;
  in.Query = str(args, "query");
  in.AlternateQueries = strings(args, "alternate_queries");
  in.Project = str(args, "project");
  in.Collection = str(args, "collection");
  in.Provider = str(args, "provider");
  in.AllProjects = flag(args, "all_projects");
  in.Limit = integer(args, "limit");
  return in;
}

Schema ContextInput::JsonSchema() {
  return Schema::Object()
      .Required("query", Schema::String("the current task or question needing historical context"))
      .Property("alternate_queries", Schema::Array(Schema::String(), kAlternatesText))
      .Property("project", Schema::String(kOtherProjectText))
      .Property("collection", Schema::String("optional archive collection to search"))
      .Property("provider", Schema::String("optional source provider to search"))
      .Property("all_projects", Schema::Boolean(kAllProjectsText))
      .Property("limit", Schema::Integer("maximum evidence windows; defaults to 4"))
      .Property("max_chars",
                Schema::Integer("maximum context characters; defaults to 6000 and must be at least 1000"));
}

ContextInput ContextInput::From(const JsonValue& args) {
  ContextInput in;
  in.Query = str(args, "query");
  in.AlternateQueries = strings(args, "alternate_queries");
  in.Project = str(args, "project");
  in.Collection = str(args, "collection");
  in.Provider = str(args, "provider");
  in.AllProjects = flag(args, "all_projects");
  in.Limit = integer(args, "limit");
  in.MaxChars = integer(args, "max_chars");
  return in;
}

Schema SourceInput::JsonSchema() {
  return Schema::Object()
      .Required("conversation_id",
                Schema::String("conversation ID returned by kest_search_memory or kest_get_context"))
      .Property("message_id", Schema::String("optional message ID; surrounding messages are returned for context"))
      .Property("provider", Schema::String("source provider from the Kest citation; include it when available"))
      .Property("project",
                Schema::String("project or collection from the Kest citation; include it when available"))
      .Property("workspace_id",
                Schema::String("hashed workspace ID from the Kest citation; include it when available"))
      .Property("max_chars", Schema::Integer(
                                 "maximum source characters; defaults to 12000 and must be between 1000 and 50000"));
}

SourceInput SourceInput::From(const JsonValue& args) {
  SourceInput in;
  in.ConversationID = str(args, "conversation_id");
  in.MessageID = str(args, "message_id");
  in.Provider = str(args, "provider");
  in.Project = str(args, "project");
  in.WorkspaceID = str(args, "workspace_id");
  in.MaxChars = integer(args, "max_chars");
  return in;
}

Schema ImportInput::JsonSchema() {
  return Schema::Object()
      .Required("path", Schema::String("absolute or working-directory-relative path to a ChatGPT or Claude export, "
                                       "export ZIP, Markdown, or text file"))
      .Property("format", Schema::String("auto, chatgpt, claude, or text; defaults to auto"))
      .Property("project",
                Schema::String("project that should own the imported history; defaults to the current project"));
}

ImportInput ImportInput::From(const JsonValue& args) {
  ImportInput in;
  in.Path = str(args, "path");
  in.Format = str(args, "format");
  in.Project = str(args, "project");
  return in;
}

Schema RememberInput::JsonSchema() {
  return Schema::Object()
      .Required("text", Schema::String(
                            "decision, preference, constraint, command, or other durable information to remember"))
      .Property("title", Schema::String("short human-readable label for this memory"))
      .Property("project", Schema::String("project that should own this memory; defaults to the current project"))
      .Property("source", Schema::String("optional source label such as codex or qwen"));
}

RememberInput RememberInput::From(const JsonValue& args) {
  RememberInput in;
  in.Text = str(args, "text");
  in.Title = str(args, "title");
  in.Project = str(args, "project");
  in.Source = str(args, "source");
  return in;
}

Schema ListMemoriesInput::JsonSchema() {
  return Schema::Object()
      .Property("project", Schema::String("project to inspect; defaults to the exact current project"))
      .Property("provider", Schema::String("optional provider filter; user-created memories use kest"))
      .Property("all_projects", Schema::Boolean("list every project only when the user explicitly asks"))
      .Property("all_sources", Schema::Boolean("include imported and discovered conversations; defaults to "
                                               "user-created Kest memories and checkpoints"))
      .Property("limit", Schema::Integer("maximum items; defaults to 20 and cannot exceed 100"));
}

ListMemoriesInput ListMemoriesInput::From(const JsonValue& args) {
  ListMemoriesInput in;
  in.Project = str(args, "project");
  in.Provider = str(args, "provider");
  in.AllProjects = flag(args, "all_projects");
  in.AllSources = flag(args, "all_sources");
  in.Limit = integer(args, "limit");
  return in;
}

Schema UpdateMemoryInput::JsonSchema() {
  return Schema::Object()
      .Required("conversation_id", Schema::String("exact ID returned by kest_list_memories or recall"))
      .Required("text", Schema::String("complete replacement text for the explicit memory"))
      .Property("title", Schema::String("optional replacement title; omitted keeps the existing title"))
      .Property("project", Schema::String("project from the memory citation; defaults to the current project"))
      .Property("workspace_id", Schema::String("workspace ID from the memory citation when present"));
}

UpdateMemoryInput UpdateMemoryInput::From(const JsonValue& args) {
  UpdateMemoryInput in;
  in.ConversationID = str(args, "conversation_id");
  in.Text = str(args, "text");
  in.Title = str(args, "title");
  in.Project = str(args, "project");
  in.WorkspaceID = str(args, "workspace_id");
  return in;
}

Schema ForgetInput::JsonSchema() {
  return Schema::Object()
      .Required("conversation_id", Schema::String("exact conversation ID returned by Kest"))
      .Property("provider", Schema::String("provider from the Kest citation; include it when available"))
      .Property("project", Schema::String("project from the Kest citation; defaults to the current project"))
      .Property("workspace_id", Schema::String("workspace ID from the Kest citation when present"));
}

ForgetInput ForgetInput::From(const JsonValue& args) {
  ForgetInput in;
  in.ConversationID = str(args, "conversation_id");
  in.Provider = str(args, "provider");
  in.Project = str(args, "project");
  in.WorkspaceID = str(args, "workspace_id");
  return in;
}

Schema SaveSessionInput::JsonSchema() {
  Schema turn = Schema::Object().Required("role", Schema::String()).Required("text", Schema::String());
  return Schema::Object()
      .Property("session_id", Schema::String("stable client session ID so later checkpoints replace the same session"))
      .Property("title", Schema::String("short description of the session"))
      .Property("project", Schema::String("project that should own this session; defaults to the current project"))
      .Property("source", Schema::String("client name such as codex or qwen"))
      .Required("messages",
                Schema::Array(std::move(turn), "important user and assistant turns to preserve as a checkpoint"));
}

SaveSessionInput SaveSessionInput::From(const JsonValue& args) {
  SaveSessionInput in;
  in.SessionID = str(args, "session_id");
  in.Title = str(args, "title");
  in.Project = str(args, "project");
  in.Source = str(args, "source");
  if (const JsonValue* list = args.FindExact("messages")) {
    for (const JsonValue& m : list->Items()) {
      in.Messages.push_back(archive::SessionMessage{str(m, "role"), str(m, "text")});
    }
  }
  return in;
}

Schema StatusInput::JsonSchema() { return Schema::Object(); }

StatusInput StatusInput::From(const JsonValue&) { return {}; }

}  // namespace kest::memorymcp
