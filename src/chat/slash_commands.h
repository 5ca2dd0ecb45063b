// The chat's own commands: a typed line that begins with "/" never reaches the
// agent. This file knows the commands, their arguments and when they refuse, and
// turns a line into one SlashCommand; the chat model carries it out. Nothing here
// has an effect, so a refusal is a value like any other result.
//
// The command word is compared exactly: "/HELP" is unknown. /quit and /cost are
// spellings of /exit and /tokens that the help text and the suggestions leave out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/permission_mode.h"

namespace kest::chat {

enum class SlashKind {
  Help,
  Exit,
  Clear,
  Tokens,
  Status,
  Copy,
  Memory,
  Wiki,
  Recall,
  Remember,
  History,
  Rollback,
  Runs,
  Audit,
  Approve,
  Permissions,
  Engine,
  Model,
  Models,
  Shell,
  Unknown,
};

// What a command takes after its word.
enum class SlashArg {
  None,          // anything typed after the word is ignored
  Rest,          // the rest of the line, trimmed; required
  RestOptional,  // the rest of the line, trimmed; may be empty
  Word,          // the second word; required
  WordOptional,  // the second word; may be absent
};

struct SlashEntry {
  std::string_view name;  // the command word, "/" included
  SlashKind kind;
  SlashArg arg;
  std::string_view usage;  // the answer when a required argument is missing
  std::string_view busy;   // the answer while a task runs; empty when allowed then
};

// Every command the chat accepts, /quit and /cost included.
std::span<const SlashEntry> slashCommands();

// One typed line, ready to carry out or to answer with its refusal.
struct SlashCommand {
  SlashKind kind = SlashKind::Unknown;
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
