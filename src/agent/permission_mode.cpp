/*
 * Matches trimmed, lowercased text against the four mode constants and returns a copy, whose name
 * never points into the caller's text.
 */
#include "agent/permission_mode.h"

#include <string>

#include "base/text.h"

namespace kest::agent {

std::pair<PermissionMode, bool> parsePermissionMode(std::string_view text) {
  const std::string name = ToLower(TrimSpace(text));
  for (PermissionMode mode : {PermissionAsk, PermissionAutoSafe, PermissionFullAuto, PermissionReadOnly}) {
    if (name == mode.name) return {mode, true};
  }
  return {PermissionMode{}, false};
}

}  // namespace kest::agent
