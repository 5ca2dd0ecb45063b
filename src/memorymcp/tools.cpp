/*
 * Builds the table of tools and the one prompt that a memory server offers, and adds them to an
 * mcp::Server. Each row joins a tool's texts and hints with its schemas and a handler made by
 * typedHandler, which turns a function over typed records into one that takes and returns JSON.
 * The handlers share one serverState through copies of the same shared pointer, while the prompt
 * needs no state. On a call the arguments become a record, the function runs on it with the state,
 * and its output record is encoded or its error handed back.
 */
#include "memorymcp/tools.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "memorymcp/handlers.h"

namespace kest::memorymcp {

namespace {

using mcp::ToolAnnotations;

// The first flag is the read-only hint. The destructive hint stays unset and the idempotent one
// false, since MCP gives both a meaning only for tools that write.
ToolAnnotations readOnlyAnnotations(std::string title) {
  return ToolAnnotations{std::move(title), true, std::nullopt, false, false};
}
// Writes that only add or refresh; repeating them with the same input changes
// nothing more (kest_save_session is not idempotent: each call is a checkpoint).
ToolAnnotations additiveAnnotations(std::string title, bool idempotent = true) {
  // Clients are told that the tool writes but does not destroy. Of the tools using this, only
  // kest_save_session passes false for idempotent.
  return ToolAnnotations{std::move(title), false, false, idempotent, false};
}
// Hints for a write that replaces what was there: destructive, yet idempotent, because putting the
// same content in place twice leaves what one call leaves.
ToolAnnotations modifyingAnnotations(std::string title) {
  return ToolAnnotations{std::move(title), false, true, true, false};
}
// Differs from modifyingAnnotations only in the idempotent hint, so a client is not told that a
// call may be repeated without further effect.
ToolAnnotations destructiveAnnotations(std::string title) {
  return ToolAnnotations{std::move(title), false, true, false, false};
}

// A handler over typed records: decode the checked arguments, run, encode.
template <typename In, typename Out>
mcp::ToolHandler typedHandler(std::shared_ptr<const serverState> state,
                      Result<Out> (*fn)(const serverState&, const mcp::ToolCall&, const In&)) {
  // The lambda owns its copy of the shared pointer, so the state lives at least as long as the
  // handler. In and Out are deduced from fn, a plain function pointer that can carry no data of
  // its own: whatever a handler needs must come through serverState or the call.
  return [state = std::move(state), fn](const mcp::ToolCall& call) -> Result<JsonValue> {
    // From gives a record rather than a Result, so decoding has no error branch here; the
    // arguments must have passed the input schema check before the handler runs.
    In in = In::From(call.Arguments());
    Result<Out> out = fn(*state, call, in);
    if (!out) return std::unexpected(out.error());
    return toJson(*out);
  };
}

// One row of the table in registerTools; the initialisers there follow this field order. The texts
// are borrowed pointers, so they must outlive the row, as string literals do.
struct toolSpec {
  const char* name;
  const char* title;
  const char* description;
  ToolAnnotations annotations;
  mcp::Schema input;
  mcp::Schema output;
  mcp::ToolHandler handler;
};

}  // namespace

Status registerTools(mcp::Server& server, std::shared_ptr<const serverState> state) {
  // Nothing at compile time ties a row's schemas to its handler: they must be kept in step by hand
  // with the records the function takes and returns, or calls are checked against one shape and
  // decoded as another. kest_recall and kest_get_context both run recallContext, so a change to
  // that function reaches both names.
  toolSpec specs[] = {
      {"kest_search_memory", "",
       "Search private local conversation history for relevant, cited evidence. Use when a task may depend on "
       "earlier chats. For specific topics, supply alternate_queries with likely synonyms, technologies, acronyms, "
       "or related terms from the request.",
       readOnlyAnnotations("Search Kest memory"), SearchInput::JsonSchema(), SearchOutput::JsonSchema(),
       typedHandler(state, searchMemory)},
      {"kest_recall", "Recall relevant Kest context",
       "Automatically refresh supported local AI histories, then retrieve a compact, cited context pack from "
       "relevant past chats. Call this without asking for an import when the user says to read relevant history, "
       "continue earlier work, or relies on a past decision. For a specific topic, supply alternate_queries with "
       "likely synonyms, technologies, acronyms, or related terms.",
       readOnlyAnnotations("Recall from Kest"), ContextInput::JsonSchema(), ContextOutput::JsonSchema(),
       typedHandler(state, recallContext)},
      {"kest_get_context", "",
       "Compatibility alias for kest_recall. Build a compact context package with a trust boundary and message "
       "citations.",
       readOnlyAnnotations("Get Kest context"), ContextInput::JsonSchema(), ContextOutput::JsonSchema(),
       typedHandler(state, recallContext)},
      {"kest_sync", "Refresh local AI history",
       "Discover and refresh histories already stored locally by supported AI clients. Normally kest_recall does "
       "this automatically; use this directly only when the user explicitly asks to sync or diagnose sources.",
       additiveAnnotations("Sync local history"), StatusInput::JsonSchema(), reportSchema(),
       typedHandler(state, syncHistory)},
      {"kest_get_source", "",
       "Inspect the exact source messages behind a Kest citation using its conversation ID and optional message "
       "ID.",
       readOnlyAnnotations("Inspect Kest source"), SourceInput::JsonSchema(), SourceOutput::JsonSchema(),
       typedHandler(state, getSource)},
      {"kest_import", "Import chats into Kest",
       "Import an attached or local ChatGPT/Claude export, ZIP, Markdown, or text file into Kest. Use when the user "
       "says to import a file or conversation history. The path must be accessible on this machine.",
       additiveAnnotations("Import into Kest"), ImportInput::JsonSchema(), writeResultSchema(),
       typedHandler(state, importHistory)},
      {"kest_remember", "Remember in Kest",
       "Save a durable decision, preference, constraint, command, or fact when the user explicitly asks Kest to "
       "remember it.",
       additiveAnnotations("Remember in Kest"), RememberInput::JsonSchema(), writeResultSchema(),
       typedHandler(state, rememberMemory)},
      {"kest_list_memories", "List Kest memories",
       "List bounded memory metadata and IDs so the user can inspect, update, or forget what Kest stores. Defaults "
       "to user-created memories and checkpoints in the current project; set all_sources only when the user asks "
       "to inspect imported or discovered conversations too.",
       readOnlyAnnotations("List Kest memories"), ListMemoriesInput::JsonSchema(), ListMemoriesOutput::JsonSchema(),
       typedHandler(state, listMemories)},
      {"kest_update_memory", "Update a Kest memory",
       "Replace one explicit Kest memory using its exact ID. Imported conversations and session checkpoints remain "
       "immutable evidence; forget and recreate those when the user explicitly requests a change.",
       modifyingAnnotations("Update a Kest memory"), UpdateMemoryInput::JsonSchema(), manageResultSchema(),
       typedHandler(state, updateMemory)},
      {"kest_forget", "Permanently forget a Kest conversation",
       "Permanently remove one exact memory or conversation after the user clearly asks to forget it. A private "
       "tombstone prevents automatic transcript discovery from silently restoring it.",
       destructiveAnnotations("Permanently forget from Kest"), ForgetInput::JsonSchema(), manageResultSchema(),
       typedHandler(state, forgetMemory)},
      {"kest_save_session", "Checkpoint a conversation",
       "Save the important turns from the current conversation before context exhaustion, handoff, or session "
       "end. Prefer concise decision-bearing turns over the entire transcript.",
       additiveAnnotations("Checkpoint in Kest", false), SaveSessionInput::JsonSchema(), writeResultSchema(),
       typedHandler(state, saveSession)},
      {"kest_status", "Check Kest connection",
       "Check whether Kest is connected and list available memory projects and archive counts. Use when the user "
       "asks whether Kest is working or what it knows about.",
       readOnlyAnnotations("Check Kest connection"), StatusInput::JsonSchema(), StatusOutput::JsonSchema(),
       typedHandler(state, status)},
  };
  // The rows are taken by mutable reference because the moves below empty them. The table is a
  // local built afresh on each call, so no later call meets a moved-from row.
  for (toolSpec& s : specs) {
    mcp::Tool tool;
    tool.name = s.name;
    tool.title = s.title;
    tool.description = s.description;
    tool.input = std::move(s.input);
    tool.output = std::move(s.output);
    tool.annotations = std::move(s.annotations);
    tool.handler = std::move(s.handler);
    // The first refusal ends the registration, and tools already added are not taken out again
    // here: if the fifth row, kest_get_source, fails, the four before it have been added.
    if (auto ok = server.AddTool(std::move(tool)); !ok) return ok;
  }
  return {};
}

// The task is trimmed and put after the fixed request, so an empty or blank task leaves the text
// ending in the colon and space.
std::string contextPromptText(std::string_view task) {
  std::string text =
      "Use kest_recall to read the relevant past chats and decisions for this task, cite the evidence you rely on, "
      "then continue the work: ";
  text.append(TrimSpace(task));
  return text;
}

Status registerPrompt(mcp::Server& server) {
  mcp::Prompt prompt;
  prompt.name = "kest_context";
  prompt.title = "Continue with Kest memory";
  prompt.description = "Recall the relevant chats and decisions from Kest before continuing a task.";
  prompt.arguments.push_back(mcp::PromptArgument{"task", "what you are about to work on", true});
  prompt.handler = [](const mcp::PromptArguments& args) -> Result<mcp::PromptResult> {
    auto it = args.find("task");
    // A missing task is treated as an empty one, although the argument is declared required. The
    // view only borrows from args, which is enough because contextPromptText copies the text.
    std::string_view task = it == args.end() ? std::string_view() : std::string_view(it->second);
    mcp::PromptResult r;
    r.description = "Recall relevant Kest evidence before continuing";
    r.messages.push_back(mcp::PromptMessage{"user", contextPromptText(task)});
    return r;
  };
  return server.AddPrompt(std::move(prompt));
}

}  // namespace kest::memorymcp
