#include "cmd/helpers.h"

#include <gtest/gtest.h>

namespace kest::cmd {
namespace {

TEST(TrimToTest, OneLineCutAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"ab\ncd", 3, "ab …"},
      {"ab\ncd", 0, "ab cd"},
      {"ab\ncd", 5, "ab cd"},   // not longer than the budget: no mark
      {"ab\ncd", 99, "ab cd"},
      {"a\n\nb", 0, "a  b"},
      {"", 3, ""},
      {"héllo", 2, "h…"},       // é is two bytes: never half of it
      {"héllo", 3, "hé…"},
      {"日本語", 4, "日…"},      // three-byte characters
      {"日本語", 2, "…"},
      {"x😀y", 4, "x…"},        // four-byte character
      {"x😀y", 5, "x😀…"},
      {"a\xff\xfe" "b", 2, "a\xff…"},  // bad bytes count as characters of their own
  };
  for (const Case& c : cases) EXPECT_EQ(trimTo(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(ParsePermissionModeTest, NamesTheFourModes) {
  struct Case {
    std::string_view text;
    PermissionMode want;
    bool ok;
  };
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
