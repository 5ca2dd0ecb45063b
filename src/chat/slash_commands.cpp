#include "chat/slash_commands.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "chat/reports.h"
#include "display/sanitize.h"
#include "display/styles.h"

namespace kest::chat {

namespace {

constexpr std::string_view kNoClear = "cannot clear while a task is running";
constexpr std::string_view kNoRollback = "cannot roll back while a task is running";
constexpr std::string_view kNoModel = "cannot switch models while a task is running";

constexpr std::array<SlashEntry, 22> kCommands = {{
    {"/help", SlashKind::Help, SlashArg::None, "", ""},
    {"/exit", SlashKind::Exit, SlashArg::None, "", ""},
    {"/quit", SlashKind::Exit, SlashArg::None, "", ""},
    {"/clear", SlashKind::Clear, SlashArg::None, "", kNoClear},
    {"/tokens", SlashKind::Tokens, SlashArg::None, "", ""},
    {"/cost", SlashKind::Tokens, SlashArg::None, "", ""},
    {"/status", SlashKind::Status, SlashArg::None, "", ""},
    {"/copy", SlashKind::Copy, SlashArg::None, "", ""},
    {"/memory", SlashKind::Memory, SlashArg::None, "", ""},
    {"/wiki", SlashKind::Wiki, SlashArg::None, "", ""},
    {"/recall", SlashKind::Recall, SlashArg::Rest, "usage: /recall <query>", ""},
    {"/remember", SlashKind::Remember, SlashArg::Rest, "usage: /remember <note>", ""},
    {"/history", SlashKind::History, SlashArg::None, "", ""},
    {"/rollback", SlashKind::Rollback, SlashArg::Word, "usage: /rollback <n> — see /history for snapshot numbers",
     kNoRollback},
    {"/runs", SlashKind::Runs, SlashArg::None, "", ""},
    {"/audit", SlashKind::Audit, SlashArg::None, "", ""},
    {"/approve", SlashKind::Approve, SlashArg::None, "", ""},
    {"/permissions", SlashKind::Permissions, SlashArg::WordOptional,
     "usage: /permissions full-auto|auto-safe|ask|read-only", ""},
    {"/engine", SlashKind::Engine, SlashArg::None, "", ""},
    {"/model", SlashKind::Model, SlashArg::RestOptional, "", kNoModel},
    {"/models", SlashKind::Models, SlashArg::RestOptional, "", ""},
    {"/sh", SlashKind::Shell, SlashArg::Rest, "usage: /sh <command>", ""},
}};

struct HelpEntry {
  std::string_view name;
  std::string_view desc;
};

constexpr std::array<HelpEntry, 20> kHelpCommands = {{
    {"/help", "show this help"},
    {"/clear", "clear the conversation (Ctrl+L clears the screen only)"},
    {"/tokens", "session token usage"},
    {"/status", "show engine, safety, memory, and run state"},
    {"/copy", "copy the last response to the clipboard"},
    {"/memory", "show project memory"},
    {"/wiki", "list Kest wiki documents"},
    {"/recall <query>", "search Kest memory and wiki"},
    {"/remember <note>", "save a note to project memory"},
    {"/history", "list undo snapshots"},
    {"/rollback <n>", "restore the project to snapshot n"},
    {"/runs", "list recent verification ledgers"},
    {"/audit", "show recent tool activity"},
    {"/approve", "toggle file-write and shell-command approval mode"},
    {"/permissions", "show/set full-auto, auto-safe, ask, or read-only"},
    {"/engine", "show the active AI engine"},
    {"/model <id>", "switch this project's model"},
    {"/models [query]", "list suggested models"},
    {"/sh <command>", "run a shell command yourself"},
    {"/exit", "quit"},
}};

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

std::string helpLine(const HelpEntry& e) { return "  " + padRight(e.name, kHelpNameColumns) + std::string(e.desc); }

const SlashEntry* findCommand(std::string_view word) {
  for (const SlashEntry& entry : kCommands) {
    if (entry.name == word) return &entry;
  }
  return nullptr;
}

// The input after its first word, trimmed.
std::string restAfter(std::string_view input, std::string_view word) {
  input = TrimSpace(input);
  if (input.starts_with(word)) input.remove_prefix(word.size());
  return std::string(TrimSpace(input));
}

}  // namespace

std::span<const SlashEntry> slashCommands() { return kCommands; }

SlashCommand parseSlash(std::string_view input, bool running) {
  SlashCommand cmd;
  const std::vector<std::string> words = Fields(input);
  const std::string word = words.empty() ? std::string() : words[0];
  const SlashEntry* entry = findCommand(word);
  if (entry == nullptr) {
    cmd.refusal = "unknown command " + word + " — see /help";
    return cmd;
  }
  cmd.kind = entry->kind;
  if (running && !entry->busy.empty()) {
    cmd.refusal = std::string(entry->busy);
    return cmd;
  }
  switch (entry->arg) {
    case SlashArg::None:
      break;
    case SlashArg::Rest:
    case SlashArg::RestOptional:
      cmd.arg = restAfter(input, word);
      break;
    case SlashArg::Word:
    case SlashArg::WordOptional:
      if (words.size() > 1) cmd.arg = words[1];
      break;
  }
  const bool required = entry->arg == SlashArg::Rest || entry->arg == SlashArg::Word;
  if (required && cmd.arg.empty()) {
    cmd.refusal = std::string(entry->usage);
    return cmd;
  }
  if (entry->kind == SlashKind::Permissions && !cmd.arg.empty()) {
    auto [mode, ok] = agent::parsePermissionMode(cmd.arg);
    if (!ok) {
      cmd.refusal = std::string(entry->usage);
      return cmd;
    }
    cmd.permission = mode;
  }
  return cmd;
}

std::string slashHelpText() {
  std::vector<std::string> lines;
  lines.emplace_back("commands:");
  for (const HelpEntry& e : kHelpCommands) lines.push_back(helpLine(e));
  lines.emplace_back("");
  lines.emplace_back("keys:");
  for (const HelpEntry& e : kHelpKeys) lines.push_back(helpLine(e));
  return Join(lines, "\n");
}

std::string slashResultLine(std::string_view result) {
  return display::DimStyle.Render("· " + display::StripControls(result)) + "\n";
}

}  // namespace kest::chat
