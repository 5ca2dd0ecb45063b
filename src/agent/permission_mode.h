// How much the agent may do on its own. The values are the mode names users type and
// configuration files store.
#pragma once

#include <string_view>
#include <utility>

namespace kest::agent {

// One of the four modes below, or empty. The name always points at one of the
// constants' literals (or other text that outlives the mode): the mode is copied
// around freely and never owns its text. Empty, and any name that is not one of
// the four, behave like full-auto.
struct PermissionMode {
  std::string_view name;

  bool empty() const { return name.empty(); }
  friend constexpr bool operator==(PermissionMode, PermissionMode) = default;
};

// Everything runs without asking, unless an approver is attached.
inline constexpr PermissionMode PermissionFullAuto{"full-auto"};
// File writes run without asking unless an approver is attached; commands,
// setup, deletions and verifications always ask.
inline constexpr PermissionMode PermissionAutoSafe{"auto-safe"};
// Every write, command and action asks.
inline constexpr PermissionMode PermissionAsk{"ask"};
// Reading and searching only; every mutating tool is refused.
inline constexpr PermissionMode PermissionReadOnly{"read-only"};

// The mode named by text (white space around it and letter case ignored) and true,
// or an empty mode and false.
std::pair<PermissionMode, bool> parsePermissionMode(std::string_view text);

}  // namespace kest::agent
