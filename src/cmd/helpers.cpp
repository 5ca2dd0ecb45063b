#include "cmd/helpers.h"

#include "base/text.h"

namespace kest::cmd {

std::string trimTo(std::string_view text, std::size_t maxBytes) {
  std::string oneLine(text);
  for (char& c : oneLine) {
    if (c == '\n') c = ' ';
  }
  if (maxBytes > 0 && maxBytes < oneLine.size()) {
    std::string cut(CutToBytes(oneLine, maxBytes));
    cut += "…";
    return cut;
  }
  return oneLine;
}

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
