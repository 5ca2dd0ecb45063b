// The texts with which a mutating tool call is refused, whether by the permission
// mode or by the user. The rules themselves are members of Agent (permissions.cpp):
// the read-only gate (actionAllowed), whether a kind of call needs the user's
// approval (wantsApproval), and the three ways of asking (file writes, shell
// commands, other actions), each remembering AllowAlways answers by its own key.
#pragma once

#include <string_view>

namespace kest::agent {

// The read-only gate, per tool.
inline constexpr std::string_view kReadOnlyRefusal = "permission denied: current mode is read-only";
inline constexpr std::string_view kReadOnlyShellRefusal =
    "permission denied: current mode does not allow shell commands";
inline constexpr std::string_view kReadOnlyVerifyRefusal =
    "permission denied: current mode does not allow verification commands";

// No approver that can answer the question.
inline constexpr std::string_view kNoWriteApprover = "approval required but no approver is available";
inline constexpr std::string_view kNoCommandApprover =
    "shell command approval required but no command approver is available";
inline constexpr std::string_view kNoActionApprover = "approval required but no action approver is available";

// The user said no.
inline constexpr std::string_view kWriteDenied =
    "the user rejected this file write. Ask what they would like changed.";
inline constexpr std::string_view kCommandDenied =
    "the user rejected this shell command. Ask what they would like changed.";
inline constexpr std::string_view kActionDenied = "the user rejected this action. Ask what they would like changed.";

// The kinds wantsApproval tells apart.
inline constexpr std::string_view kApproveWrite = "write";
inline constexpr std::string_view kApproveCommand = "command";
inline constexpr std::string_view kApproveSetup = "setup";
inline constexpr std::string_view kApproveDelete = "delete";
inline constexpr std::string_view kApproveVerify = "verify";

}  // namespace kest::agent
