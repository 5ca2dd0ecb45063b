/*
 * Turns the JSON arguments of a tool call into typed input structs, and builds the schema those
 * arguments are checked against. The constant arrays of Key pair JSON names with pointers to
 * struct members. schemaOf walks such an array to describe the object, and decode walks the same
 * array to fill a fresh struct. The static JsonSchema and From functions at the end tie a struct
 * to its array. From expects arguments that have already passed the matching schema, because
 * decode drops the results of its reads.
 */
#include "memorymcp/inputs.h"

#include <span>
#include <type_traits>
#include <variant>

namespace kest::memorymcp {

namespace {

using mcp::Schema;

// One key of a tool's input: its name, whether the call must give it, the
// description its schema carries, and the member of In it is read into. An
// input's schema and its reader are both drawn from its list of keys, so the two
// cannot name a key differently.
template <typename In>
struct Key {
  // A view, not a copy: the names and descriptions in the arrays below are string literals, so
  // they outlive the keys that point at them.
  std::string_view name;
  bool required;
  const char* description;
  // The alternative held here tells both visitors the member's type. A new alternative needs its
  // own branch in schemaOf, where the final else would otherwise describe it as a list of
  // transcript turns, and in decode, where the final else pushes messages into it.
  std::variant<std::string In::*, bool In::*, std::int64_t In::*, std::vector<std::string> In::*,
               std::vector<archive::SessionMessage> In::*>
      member;
};

// T is deduced from the member pointer, so a member whose type is not among the variant's
// alternatives fails to compile here instead of being read wrongly later.
template <typename In, typename T>
constexpr Key<In> requiredKey(std::string_view name, T In::*member, const char* description = "") {
  return {name, true, description, member};
}
// Differs from requiredKey in the flag alone. The flag changes the schema and not the reading,
// since decode never looks at it.
template <typename In, typename T>
constexpr Key<In> optionalKey(std::string_view name, T In::*member, const char* description = "") {
  return {name, false, description, member};
}

// A transcript turn of kest_save_session.
Schema turnSchema() { return Schema::Object().Required("role", Schema::String()).Required("text", Schema::String()); }

template <typename In>
Schema schemaOf(std::span<const Key<In>> keys) {
  // Keys are added in array order. The descriptions are handed on as plain text, so a default or a
  // range named in one, such as 1000 to 50000 for max_chars, adds no constraint to the schema
  // built here.
  Schema schema = Schema::Object();
  for (const Key<In>& key : keys) {
    // The visitor is compiled once for each alternative, and std::visit needs the same return type
    // from all of them, which is why every branch returns a Schema.
    Schema value = std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(std::declval<In&>().*member)>;
          // T is the bare type of the member: the expression on the declval object yields a
          // reference, and its reference and const must be stripped before the is_same_v tests can
          // match.
          if constexpr (std::is_same_v<T, std::string>) {
            return Schema::String(key.description);
          } else if constexpr (std::is_same_v<T, bool>) {
            return Schema::Boolean(key.description);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return Schema::Integer(key.description);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return Schema::Array(Schema::String(), key.description);
          } else {
            // What remains is the vector of SessionMessage, whose items are objects that need both
            // role and text.
            return Schema::Array(turnSchema(), key.description);
          }
        },
        key.member);
    if (key.required) {
      // The name is copied into a std::string because the key holds a string_view.
      schema.Required(std::string(key.name), std::move(value));
    } else {
      schema.Property(std::string(key.name), std::move(value));
    }
  }
  return schema;
}

// Reads arguments that already passed the schema, so no reader fails here: a
// missing or null key leaves the member's zero value.
template <typename In>
In decode(std::span<const Key<In>> keys, const JsonValue& args) {
  // The zero values come from here: strings and vectors start empty, while bool and integer
  // members rely on the initializers in the struct definitions. A new scalar member without an
  // initializer would be indeterminate when its key is missing.
  In in;
  for (const Key<In>& key : keys) {
    std::visit(
        [&](auto member) {
          // A reference into the struct being built, so reading through it fills the member in
          // place.
          auto& out = in.*member;
          using T = std::remove_cvref_t<decltype(out)>;
          // Scalars are read straight into the member, and the type of the pointer passed selects
          // the kind of value to read.
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                        std::is_same_v<T, std::int64_t>) {
            (void)ReadJsonMember(args, key.name, &out);
          } else {
            // The pointer refers to the array inside args, so the items are read without first
            // copying the list.
            const JsonArray* items = nullptr;
            (void)ReadJsonMember(args, key.name, &items);
            // Still null when the key is missing or null, which leaves the vector empty. The
            // return leaves the lambda alone, and the loop goes on to the next key.
            if (items == nullptr) return;
            for (const JsonValue& item : *items) {
              if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                // The schema has already required each item to be a string, so no type test is
                // made.
                out.push_back(item.AsString());
              } else {
                // Both fields are required by turnSchema, so a validated item supplies both. Items
                // are appended in order, which keeps the turns in the sequence the client sent.
                archive::SessionMessage turn;
                (void)ReadJsonMember(item, "role", &turn.Role);
                (void)ReadJsonMember(item, "text", &turn.Text);
                out.push_back(std::move(turn));
              }
            }
          }
        },
        key.member);
  }
  return in;
}

// Shared by the search and context lists so that both tools describe the key in the same words.
// The limit of 4 is advice to the caller; the array schema carries no item count.
constexpr const char* kAlternatesText =
    "up to 4 short semantic paraphrases using likely synonyms, technologies, names, acronyms, or related terms from "
    "the request";
constexpr const char* kOtherProjectText = "optional different project name; omit this to use the exact current workspace";
constexpr const char* kAllProjectsText =
    "search every project only when the user explicitly asks for an account-wide search";

// Reading goes by name, so the order of entries does not affect decode. Pairing a name with the
// wrong member of the same type still compiles, for example project with Collection. An omitted
// limit is decoded as 0, not as the 4 in its description: {"query":"q"} gives Limit 0.
const Key<SearchInput> kSearchKeys[] = {
    requiredKey("query", &SearchInput::Query, "what past conversation evidence is needed"),
    optionalKey("alternate_queries", &SearchInput::AlternateQueries, kAlternatesText),
    optionalKey("project", &SearchInput::Project, kOtherProjectText),
    optionalKey("collection", &SearchInput::Collection,
                "optional archive collection such as personal, work, or a project name"),
    optionalKey("provider", &SearchInput::Provider, "optional source provider such as chatgpt or claude"),
    optionalKey("all_projects", &SearchInput::AllProjects, kAllProjectsText),
    optionalKey("limit", &SearchInput::Limit, "maximum number of non-overlapping evidence windows; defaults to 4"),
};

// Repeats the seven keys of kSearchKeys and adds max_chars. The list cannot be shared, because a
// pointer to a member of SearchInput does not apply to the unrelated struct ContextInput.
const Key<ContextInput> kContextKeys[] = {
    requiredKey("query", &ContextInput::Query, "the current task or question needing historical context"),
    optionalKey("alternate_queries", &ContextInput::AlternateQueries, kAlternatesText),
    optionalKey("project", &ContextInput::Project, kOtherProjectText),
    optionalKey("collection", &ContextInput::Collection, "optional archive collection to search"),
    optionalKey("provider", &ContextInput::Provider, "optional source provider to search"),
    optionalKey("all_projects", &ContextInput::AllProjects, kAllProjectsText),
    optionalKey("limit", &ContextInput::Limit, "maximum evidence windows; defaults to 4"),
    optionalKey("max_chars", &ContextInput::MaxChars,
                "maximum context characters; defaults to 6000 and must be at least 1000"),
};

// An ID alone is a valid call. The citation fields that are left out arrive as empty strings, and
// max_chars as 0.
const Key<SourceInput> kSourceKeys[] = {
    requiredKey("conversation_id", &SourceInput::ConversationID,
                "conversation ID returned by kest_search_memory or kest_get_context"),
    optionalKey("message_id", &SourceInput::MessageID,
                "optional message ID; surrounding messages are returned for context"),
    optionalKey("provider", &SourceInput::Provider,
                "source provider from the Kest citation; include it when available"),
    optionalKey("project", &SourceInput::Project,
                "project or collection from the Kest citation; include it when available"),
    optionalKey("workspace_id", &SourceInput::WorkspaceID,
                "hashed workspace ID from the Kest citation; include it when available"),
    optionalKey("max_chars", &SourceInput::MaxChars,
                "maximum source characters; defaults to 12000 and must be between 1000 and 50000"),
};

// The format key is an ordinary string in the schema, so a name outside the four in its
// description still passes validation and reaches Format unchanged.
const Key<ImportInput> kImportKeys[] = {
    requiredKey("path", &ImportInput::Path,
                "absolute or working-directory-relative path to a ChatGPT or Claude export, export ZIP, Markdown, "
                "or text file"),
    optionalKey("format", &ImportInput::Format, "auto, chatgpt, claude, or text; defaults to auto"),
    optionalKey("project", &ImportInput::Project,
                "project that should own the imported history; defaults to the current project"),
};

// A call with text alone leaves Title, Project and Source empty; the project default in the
// description is not filled in by decode.
const Key<RememberInput> kRememberKeys[] = {
    requiredKey("text", &RememberInput::Text,
                "decision, preference, constraint, command, or other durable information to remember"),
    optionalKey("title", &RememberInput::Title, "short human-readable label for this memory"),
    optionalKey("project", &RememberInput::Project,
                "project that should own this memory; defaults to the current project"),
    optionalKey("source", &RememberInput::Source, "optional source label such as codex or qwen"),
};

// No key is required, so {} is a valid call and decodes to empty strings, both flags false and
// Limit 0.
const Key<ListMemoriesInput> kListMemoriesKeys[] = {
    optionalKey("project", &ListMemoriesInput::Project, "project to inspect; defaults to the exact current project"),
    optionalKey("provider", &ListMemoriesInput::Provider,
                "optional provider filter; user-created memories use kest"),
    optionalKey("all_projects", &ListMemoriesInput::AllProjects,
                "list every project only when the user explicitly asks"),
    optionalKey("all_sources", &ListMemoriesInput::AllSources,
                "include imported and discovered conversations; defaults to user-created Kest memories and "
                "checkpoints"),
    optionalKey("limit", &ListMemoriesInput::Limit, "maximum items; defaults to 20 and cannot exceed 100"),
};

// A missing title and an explicit empty one both decode to an empty Title, so code that receives
// the struct cannot tell them apart.
const Key<UpdateMemoryInput> kUpdateMemoryKeys[] = {
    requiredKey("conversation_id", &UpdateMemoryInput::ConversationID,
                "exact ID returned by kest_list_memories or recall"),
    requiredKey("text", &UpdateMemoryInput::Text, "complete replacement text for the explicit memory"),
    optionalKey("title", &UpdateMemoryInput::Title,
                "optional replacement title; omitted keeps the existing title"),
    optionalKey("project", &UpdateMemoryInput::Project,
                "project from the memory citation; defaults to the current project"),
    optionalKey("workspace_id", &UpdateMemoryInput::WorkspaceID,
                "workspace ID from the memory citation when present"),
};

// Just the ID must be given, and an omitted provider, project or workspace_id arrives empty.
const Key<ForgetInput> kForgetKeys[] = {
    requiredKey("conversation_id", &ForgetInput::ConversationID, "exact conversation ID returned by Kest"),
    optionalKey("provider", &ForgetInput::Provider, "provider from the Kest citation; include it when available"),
    optionalKey("project", &ForgetInput::Project,
                "project from the Kest citation; defaults to the current project"),
    optionalKey("workspace_id", &ForgetInput::WorkspaceID, "workspace ID from the Kest citation when present"),
};

// Here the required key comes last, which makes no difference to validation or reading. It is the
// one list that uses the message alternative of the variant.
const Key<SaveSessionInput> kSaveSessionKeys[] = {
    optionalKey("session_id", &SaveSessionInput::SessionID,
                "stable client session ID so later checkpoints replace the same session"),
    optionalKey("title", &SaveSessionInput::Title, "short description of the session"),
    optionalKey("project", &SaveSessionInput::Project,
                "project that should own this session; defaults to the current project"),
    optionalKey("source", &SaveSessionInput::Source, "client name such as codex or qwen"),
    requiredKey("messages", &SaveSessionInput::Messages,
                "important user and assistant turns to preserve as a checkpoint"),
};

}  // namespace

// The template argument has to be written out: In cannot be deduced through the conversion from an
// array to std::span. The schema is built anew on each call and returned by value.
Schema SearchInput::JsonSchema() { return schemaOf<SearchInput>(kSearchKeys); }
SearchInput SearchInput::From(const JsonValue& args) { return decode<SearchInput>(kSearchKeys, args); }

Schema ContextInput::JsonSchema() { return schemaOf<ContextInput>(kContextKeys); }
ContextInput ContextInput::From(const JsonValue& args) { return decode<ContextInput>(kContextKeys, args); }

Schema SourceInput::JsonSchema() { return schemaOf<SourceInput>(kSourceKeys); }
SourceInput SourceInput::From(const JsonValue& args) { return decode<SourceInput>(kSourceKeys, args); }

Schema ImportInput::JsonSchema() { return schemaOf<ImportInput>(kImportKeys); }
ImportInput ImportInput::From(const JsonValue& args) { return decode<ImportInput>(kImportKeys, args); }

Schema RememberInput::JsonSchema() { return schemaOf<RememberInput>(kRememberKeys); }
RememberInput RememberInput::From(const JsonValue& args) { return decode<RememberInput>(kRememberKeys, args); }

Schema ListMemoriesInput::JsonSchema() { return schemaOf<ListMemoriesInput>(kListMemoriesKeys); }
ListMemoriesInput ListMemoriesInput::From(const JsonValue& args) {
  return decode<ListMemoriesInput>(kListMemoriesKeys, args);
}

Schema UpdateMemoryInput::JsonSchema() { return schemaOf<UpdateMemoryInput>(kUpdateMemoryKeys); }
UpdateMemoryInput UpdateMemoryInput::From(const JsonValue& args) {
  return decode<UpdateMemoryInput>(kUpdateMemoryKeys, args);
}

Schema ForgetInput::JsonSchema() { return schemaOf<ForgetInput>(kForgetKeys); }
ForgetInput ForgetInput::From(const JsonValue& args) { return decode<ForgetInput>(kForgetKeys, args); }

Schema SaveSessionInput::JsonSchema() { return schemaOf<SaveSessionInput>(kSaveSessionKeys); }
SaveSessionInput SaveSessionInput::From(const JsonValue& args) {
  return decode<SaveSessionInput>(kSaveSessionKeys, args);
}

// An object schema with no properties, the counterpart of a reader that takes nothing from its
// arguments.
Schema StatusInput::JsonSchema() { return Schema::Object(); }

// The arguments are ignored; the function exists so that StatusInput offers the same pair of
// static functions as the other inputs.
StatusInput StatusInput::From(const JsonValue&) { return {}; }

}  // namespace kest::memorymcp
