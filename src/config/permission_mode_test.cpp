/*
 * Checks which starting mode each stored text gives, including a null configuration and text that
 * names no mode.
 */
#include "config/permission_mode.h"

#include <gtest/gtest.h>

namespace kest::config {
namespace {

using agent::PermissionMode;

TEST(ConfiguredPermissionModeTest, FallsBackToFullAuto) {
  EXPECT_EQ(configuredPermissionMode(nullptr), agent::PermissionFullAuto);
  struct Case {
    std::string stored;
    PermissionMode want;
  };
  // Case and surrounding blanks are ignored, but the hyphen counts: "  Read-Only " matches while
  // "readonly" falls back.
  const Case cases[] = {
      {"ask", agent::PermissionAsk},
      {"  Read-Only ", agent::PermissionReadOnly},
      {"auto-safe", agent::PermissionAutoSafe},
      {"readonly", agent::PermissionFullAuto},
      {"", agent::PermissionFullAuto},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Safety.PermissionMode = c.stored;
    EXPECT_EQ(configuredPermissionMode(&cfg), c.want) << c.stored;
  }
}

}  // namespace
}  // namespace kest::config
