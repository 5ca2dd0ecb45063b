/*
 * Parses the configured mode text, using the parser's mode only when its ok flag is set.
 */
#include "config/permission_mode.h"

namespace kest::config {

agent::PermissionMode configuredPermissionMode(const Config* cfg) {
  if (cfg == nullptr) return agent::PermissionFullAuto;
  auto [mode, ok] = agent::parsePermissionMode(cfg->Safety.PermissionMode);
  return ok ? mode : agent::PermissionFullAuto;
}

}  // namespace kest::config
