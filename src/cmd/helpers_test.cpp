/*
 * Table tests for reading a permission mode from text and for the mode chosen from the
 * configuration.
 */
#include "cmd/helpers.h"

#include <gtest/gtest.h>

namespace kest::cmd {
namespace {

TEST(ParsePermissionModeTest, NamesTheFourModes) {
  struct Case {
    std::string_view text;
    PermissionMode want;
    bool ok;
  };
  // The refused rows are near misses, such as "asks" and "readonly", which show that only a whole
  // name matches. They expect an empty mode as well as false.
  const Case cases[] = {
      {"ask", PermissionAsk, true},
      {"auto-safe", PermissionAutoSafe, true},
      {"full-auto", PermissionFullAuto, true},
      {"read-only", PermissionReadOnly, true},
      {"  Read-Only \t", PermissionReadOnly, true},
      {"FULL-AUTO\n", PermissionFullAuto, true},
      {"\u00a0ask\u3000", PermissionAsk, true},  // Unicode white space
      {"readonly", {}, false},
      {"full auto", {}, false},
      {"", {}, false},
      {"asks", {}, false},
  };
  for (const Case& c : cases) {
    auto [mode, ok] = parsePermissionMode(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(mode, c.want) << c.text;
  }
}

TEST(ConfiguredPermissionModeTest, FallsBackToFullAuto) {
  EXPECT_EQ(configuredPermissionMode(nullptr), PermissionFullAuto);
  struct Case {
    std::string stored;
    PermissionMode want;
  };
  // "readonly" is no mode name, so it ends in full-auto just as an empty setting does, and not in
  // the read-only mode it resembles.
  const Case cases[] = {
      {"ask", PermissionAsk},
      {"  Read-Only ", PermissionReadOnly},
      {"auto-safe", PermissionAutoSafe},
      {"readonly", PermissionFullAuto},
      {"", PermissionFullAuto},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Safety.PermissionMode = c.stored;
    EXPECT_EQ(configuredPermissionMode(&cfg), c.want) << c.stored;
  }
}

}  // namespace
}  // namespace kest::cmd
