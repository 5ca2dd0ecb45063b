/*
 * Table tests for the two ways of telling a dark terminal background from a light one, the
 * COLORFGBG variable and the OSC 11 reply; both parsers answer nullopt for input they cannot use.
 */
#include "display/background.h"

#include <gtest/gtest.h>

namespace kest::display {
namespace {

TEST(Background, FromCOLORFGBG) {
  using B = std::optional<Background>;
  // The last field decides, so a middle one such as "default" is passed over: 7 is light, 8 is
  // dark, and 16 lies outside the accepted numbers.
  const std::pair<const char*, B> cases[] = {
      {"15;0", Background::Dark},   {"0;15", Background::Light}, {"0;7", Background::Light},
      {"7;8", Background::Dark},    {"0;default;15", Background::Light}, {"15;default;0", Background::Dark},
      {"", std::nullopt},           {"15", std::nullopt},        {"0;x", std::nullopt},
      {"0;16", std::nullopt},       {"0;", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(BackgroundFromCOLORFGBG(value), want) << value;
}

TEST(Background, FromOSC11Reply) {
  using B = std::optional<Background>;
  const std::pair<const char*, B> cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x07", Background::Dark},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", Background::Light},
      {"\x1b]11;rgb:fd/f6/e3\x07", Background::Light},     // two-digit components
      {"\x1b]11;rgb:2828/2c2c/3434\x07", Background::Dark},
      {"typed\x1b]11;rgb:ffff/ffff/ffff\x07more", Background::Light},  // keys around it
      {"\x1b]11;rgb:ffff/ffff\x07", std::nullopt},
      {"\x1b]11;rgb:ffff/ffff/ffff", std::nullopt},  // not finished yet
      {"\x1b]11;rgb:gggg/0/0\x07", std::nullopt},
      {"\x1b]10;rgb:ffff/ffff/ffff\x07", std::nullopt},  // the foreground, not ours
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(BackgroundFromOSC11Reply(reply), want);
}

}  // namespace
}  // namespace kest::display
