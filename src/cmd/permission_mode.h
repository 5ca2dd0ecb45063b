// How much the agent may do on its own. The values are the mode names users type and
// configuration files store.
#pragma once

#include <string_view>

namespace kest::cmd {

struct PermissionMode {
  std::string_view name;  // one of the four names below, or empty for none

  bool empty() const { return name.empty(); }
  friend constexpr bool operator==(PermissionMode, PermissionMode) = default;
};

inline constexpr PermissionMode PermissionFullAuto{"full-auto"};
inline constexpr PermissionMode PermissionAutoSafe{"auto-safe"};
inline constexpr PermissionMode PermissionAsk{"ask"};
inline constexpr PermissionMode PermissionReadOnly{"read-only"};

}  // namespace kest::cmd
