// The chat's own commands: a typed line that begins with "/" never reaches the
// agent. One table holds a row per command: its word, what it takes, the answer
// when that is missing or while a task runs, how /help and the suggestions show it,
// and the chat model's member that carries it out. /help, the suggestions and the
// dispatch are all drawn from it, so a command is added in one place.
//
// Parsing has no effect, so a refusal is a value like any other result. The
// command word is compared exactly: "/HELP" is unknown. A row's alias (/quit for
// /exit, /cost for /tokens) is a second spelling that /help and the suggestions
// leave out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/permission_mode.h"

namespace kest::tui {
class Commands;
}

namespace kest::chat {

class chatModel;
struct SlashCommand;

// What a command takes after its word.
enum class SlashArg {
  None,          // anything typed after the word is ignored
  Rest,          // the rest of the line, trimmed; required
  RestOptional,  // the rest of the line, trimmed; may be empty
  Word,          // the second word; required
  WordOptional,  // the second word; may be absent
  Mode,          // the second word, a permission mode; may be absent
};

// Carries out a parsed command that was not refused.
using SlashHandler = void (chatModel::*)(const SlashCommand&, tui::Commands&);

struct SlashEntry {
  std::string_view name;         // the command word, "/" included
  std::string_view alias;        // another word for it, or ""
  SlashArg arg;
  std::string_view badArgument;  // the answer when a required argument is missing or unusable
  std::string_view busy;         // the answer while a task runs; empty when allowed then
  std::string_view helpUsage;    // the command as /help lists it: "/model <id>"
  std::string_view help;         // and its description there
  std::string_view usage;        // the command as the suggestions show it: "/model <model-id>"
  std::string_view suggestion;   // and its description there
  SlashHandler handler;
};

// Every command the chat accepts, in the order /help and the suggestions list
// them.
std::span<const SlashEntry> slashCommands();

// One typed line, ready to carry out or to answer with its refusal.
struct SlashCommand {
  // The command's row; null for an unknown word.
  const SlashEntry* entry = nullptr;
  // The argument as the command takes it (see SlashArg); empty for None.
  std::string arg;
  // For /permissions with a word the mode parser accepts: that mode.
  agent::PermissionMode permission;
  // When not empty the command is not carried out and this is its only result:
  // an unknown command, a missing or unusable argument, or a refusal while a task
  // runs (which comes before any argument check).
  std::string refusal;
};

// The command in input, the line as sent (trimmed by the caller); running tells
// whether a task is in progress.
SlashCommand parseSlash(std::string_view input, bool running);

// The answer of /help, without a trailing line feed.
std::string slashHelpText();

// How one result of a command is printed above the live view: "· " before its
// first line, dimmed, ending with a line feed. Control sequences are stripped,
// since results quote files, errors and configuration.
std::string slashResultLine(std::string_view result);

}  // namespace kest::chat
