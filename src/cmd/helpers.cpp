/*
 * Turns permission mode names into modes by comparing the whole trimmed, lower-case text with each
 * mode's name, and falls back to full-auto when the configured name matches none.
 */
#include "cmd/helpers.h"

#include "base/text.h"

namespace kest::cmd {

std::pair<PermissionMode, bool> parsePermissionMode(std::string_view text) {
  const std::string name = ToLower(TrimSpace(text));
  for (PermissionMode mode : {PermissionAsk, PermissionAutoSafe, PermissionFullAuto, PermissionReadOnly}) {
    if (name == mode.name) return {mode, true};
  }
  return {PermissionMode{}, false};
}

PermissionMode configuredPermissionMode(const config::Config* cfg) {
  if (cfg == nullptr) return PermissionFullAuto;
  auto [mode, ok] = parsePermissionMode(cfg->Safety.PermissionMode);
  return ok ? mode : PermissionFullAuto;
}

}  // namespace kest::cmd
