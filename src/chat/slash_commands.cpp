/*
 * Defines the table of slash commands, together with the parsing and the help text drawn from it.
 * parseSlash splits a typed line into words, looks up the first in the table, then applies that
 * row's busy text and argument kind. Its result carries the row, the argument and perhaps a
 * refusal; no handler is called here. slashHelpText prints the same rows followed by a fixed list
 * of keys, and slashResultLine formats what a command answers.
 */
#include "chat/slash_commands.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "chat/chat_model.h"
#include "chat/reports.h"
#include "display/sanitize.h"
#include "display/styles.h"

namespace kest::chat {

namespace {

constexpr std::string_view kNoClear = "cannot clear while a task is running";
constexpr std::string_view kNoRollback = "cannot roll back while a task is running";
constexpr std::string_view kNoModel = "cannot switch models while a task is running";

struct HelpEntry {
  std::string_view name;
  std::string_view desc;
};

constexpr std::array<HelpEntry, 7> kHelpKeys = {{
    {"Enter", "send"},
    {"Tab", "complete slash command"},
    {"Alt+Enter", "insert a newline"},
    {"Ctrl+D", "send"},
    {"Ctrl+V", "paste"},
    {"Esc", "cancel the running task"},
    {"Ctrl+C", "cancel task / quit"},
}};

// The names are padded to this many columns, so that the descriptions line up.
constexpr std::size_t kHelpNameColumns = 17;

// Two blanks of indent and 17 columns of name put the description at column 19, counted from 0.
// The longest usage, "/remember <note>", takes 16 columns and so keeps one blank; a usage of 17
// would touch its description.
std::string helpLine(std::string_view name, std::string_view desc) {
  return "  " + padRight(name, kHelpNameColumns) + std::string(desc);
}

const SlashEntry* findCommand(std::string_view word) {
  for (const SlashEntry& entry : slashCommands()) {
    // The alias is tested for being empty first because a blank line gives parseSlash an empty
    // word, which would otherwise match the empty alias of /help.
    if (entry.name == word || (!entry.alias.empty() && entry.alias == word)) return &entry;
  }
  return nullptr;
}

// The input after its first word, trimmed.
std::string restAfter(std::string_view input, std::string_view word) {
  // Trimming first puts the word at the very start, so the prefix test also holds for indented
  // input. The second trim drops the gap after the word, while blanks inside the argument stay:
  // "/recall   build  cache  " gives "build  cache".
  input = TrimSpace(input);
  if (input.starts_with(word)) input.remove_prefix(word.size());
  return std::string(TrimSpace(input));
}

}  // namespace

// A friend of chatModel, so that the rows can name its private handlers.
std::span<const SlashEntry> slashCommands() {
  using A = SlashArg;
  using M = chatModel;
  // Static storage keeps the returned span, and the row pointers that parseSlash hands out, valid
  // after the return. The array size must grow with each new row: too many initializers fail to
  // compile, but too few leave a last row with an empty name and a null handler.
  static constexpr std::array<SlashEntry, 20> kCommands = {{
      {"/help", "", A::None, "", "", "/help", "show this help", "/help", "show commands and keys", &M::slashHelp},
      {"/clear", "", A::None, "", kNoClear, "/clear", "clear the conversation (Ctrl+L clears the screen only)",
       "/clear", "clear conversation memory", &M::slashClear},
      {"/tokens", "/cost", A::None, "", "", "/tokens", "session token usage", "/tokens", "show billed token usage",
       &M::slashTokens},
      {"/status", "", A::None, "", "", "/status", "show engine, safety, memory, and run state", "/status",
       "show project and run state", &M::slashStatus},
      {"/copy", "", A::None, "", "", "/copy", "copy the last response to the clipboard", "/copy", "copy last response",
       &M::slashCopy},
      {"/memory", "", A::None, "", "", "/memory", "show project memory", "/memory", "show project memory",
       &M::slashMemory},
      {"/wiki", "", A::None, "", "", "/wiki", "list Kest wiki documents", "/wiki", "list wiki documents",
       &M::slashWiki},
      {"/recall", "", A::Rest, "usage: /recall <query>", "", "/recall <query>", "search Kest memory and wiki",
       "/recall <query>", "search memory and wiki", &M::slashRecall},
      {"/remember", "", A::Rest, "usage: /remember <note>", "", "/remember <note>", "save a note to project memory",
       "/remember <note>", "save project memory", &M::slashRemember},
      {"/history", "", A::None, "", "", "/history", "list undo snapshots", "/history", "list undo snapshots",
       &M::slashHistory},
      {"/rollback", "", A::Word, "usage: /rollback <n> — see /history for snapshot numbers", kNoRollback,
       "/rollback <n>", "restore the project to snapshot n", "/rollback <n>", "restore a snapshot",
       &M::slashRollback},
      {"/runs", "", A::None, "", "", "/runs", "list recent verification ledgers", "/runs", "list verification ledgers",
       &M::slashRuns},
      {"/audit", "", A::None, "", "", "/audit", "show recent tool activity", "/audit", "show tool audit",
       &M::slashAudit},
      {"/approve", "", A::None, "", "", "/approve", "toggle file-write and shell-command approval mode", "/approve",
       "toggle approval mode", &M::slashApprove},
      {"/permissions", "", A::Mode, "usage: /permissions full-auto|auto-safe|ask|read-only", "", "/permissions",
       "show/set full-auto, auto-safe, ask, or read-only", "/permissions <mode>", "set permission mode",
       &M::slashPermissions},
      {"/engine", "", A::None, "", "", "/engine", "show the active AI engine", "/engine", "show active engine",
       &M::slashEngine},
      {"/model", "", A::RestOptional, "", kNoModel, "/model <id>", "switch this project's model",
       "/model <model-id>", "switch this project's model", &M::slashModel},
      {"/models", "", A::RestOptional, "", "", "/models [query]", "list suggested models", "/models [query]",
       "list suggested models", &M::slashModels},
      {"/sh", "", A::Rest, "usage: /sh <command>", "", "/sh <command>", "run a shell command yourself",
       "/sh <command>", "run a shell command", &M::slashShell},
      {"/exit", "/quit", A::None, "", "", "/exit", "quit", "/exit", "quit Kest", &M::slashExit},
  }};
  return kCommands;
}

// The first check that fails returns at once. The entry is set before the busy test, so a refused
// command still names its row, and only an unknown word leaves it null.
SlashCommand parseSlash(std::string_view input, bool running) {
  SlashCommand cmd;
  const std::vector<std::string> words = Fields(input);
  const std::string word = words.empty() ? std::string() : words[0];
  const SlashEntry* entry = findCommand(word);
  if (entry == nullptr) {
    cmd.refusal = "unknown command " + word + " — see /help";
    return cmd;
  }
  cmd.entry = entry;
  if (running && !entry->busy.empty()) {
    cmd.refusal = std::string(entry->busy);
    return cmd;
  }
  // Rest goes back to the raw input, since joining the split words would lose the spacing between
  // them. Word can use the split: "/rollback 3 please" keeps "3" and drops the remainder.
  switch (entry->arg) {
    case SlashArg::None:
      break;
    case SlashArg::Rest:
    case SlashArg::RestOptional:
      cmd.arg = restAfter(input, word);
      break;
    case SlashArg::Word:
    case SlashArg::WordOptional:
    case SlashArg::Mode:
      if (words.size() > 1) cmd.arg = words[1];
      break;
  }
  const bool required = entry->arg == SlashArg::Rest || entry->arg == SlashArg::Word;
  if (required && cmd.arg.empty()) {
    cmd.refusal = std::string(entry->badArgument);
    return cmd;
  }
  // An empty argument skips the mode parser, so /permissions alone is accepted. A bad word is
  // refused but stays in cmd.arg.
  if (entry->arg == SlashArg::Mode && !cmd.arg.empty()) {
    auto [mode, ok] = agent::parsePermissionMode(cmd.arg);
    if (!ok) {
      cmd.refusal = std::string(entry->badArgument);
      return cmd;
    }
    cmd.permission = mode;
  }
  return cmd;
}

// Joining the gathered lines puts line feeds only between them: a heading, 20 commands, a blank
// line, a second heading and 7 keys make 30 lines.
std::string slashHelpText() {
  std::vector<std::string> lines;
  lines.emplace_back("commands:");
  for (const SlashEntry& e : slashCommands()) lines.push_back(helpLine(e.helpUsage, e.help));
  lines.emplace_back("");
  lines.emplace_back("keys:");
  for (const HelpEntry& e : kHelpKeys) lines.push_back(helpLine(e.name, e.desc));
  return Join(lines, "\n");
}

std::string slashResultLine(std::string_view result) {
  // Controls are stripped before Render, because the styling is itself made of escape sequences
  // that a later strip would remove.
  return display::DimStyle.Render("· " + display::StripControls(result)) + "\n";
}

}  // namespace kest::chat
