// The answers of the slash commands that only report or flip the chat's own state
// (/tokens, /copy, /remember, /approve, /permissions, /engine, /model without an
// argument). The chat model carries out the effect and prints what these return,
// each result through slashResultLine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/permission_mode.h"
#include "base/error.h"
#include "display/token_meter.h"

namespace kest::chat {

// /tokens: the session's billed tokens, and a line on what the provider counts as
// input.
std::string tokensResult(const display::TokenMeter& meter);

// /copy: prose is what would be copied (all assistant prose so far); written is
// the clipboard's answer, looked at only when there was prose.
std::string copyResult(std::string_view prose, const Status& written);

// /remember: the answer to appending the note to the project memory.
std::string rememberResult(const Status& appended);

// /approve: the state after the toggle and its answer.
struct ApprovalToggle {
  bool approveMode = false;
  agent::PermissionMode permission;
  std::string result;
};
ApprovalToggle toggleApproval(bool approveMode);

// /permissions without a word: the mode in force and the choices.
std::string permissionsResult(agent::PermissionMode current);
// /permissions with a word the mode parser accepted.
std::string permissionSetResult(agent::PermissionMode mode);
// The approval toggle that goes with a mode set by /permissions: on exactly for ask.
bool approveModeFor(agent::PermissionMode mode);

// /engine.
std::string engineResult(std::string_view engineName);

// /model without an argument: the engine, the project's pinned model ("—" when
// none), the suggestions (formatInlineModelSuggestions with an empty query) and
// the usage, as four results.
std::vector<std::string> modelOverviewResults(std::string_view engineName, std::string_view pinnedModel,
                                              std::string_view suggestions);

}  // namespace kest::chat
