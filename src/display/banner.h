// The block-letter KEST banner with its version tagline.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kest::display {

// Six lines of art, all the same width; the last holds only the letters' shadows.
extern const std::array<std::string_view, 6> bannerLines;
// One foreground colour per art line, top to bottom.
extern const std::array<std::string_view, 6> bannerGradient;
inline constexpr std::string_view bannerTagline = "shared local memory for every AI";

// "\n", then each art line indented by two blanks in its gradient colour, then the
// tagline ("v<version> · " before it unless the version is empty or "dev") in
// DimStyle. Every line ends with a line feed.
std::string Banner(std::string_view version);
// The same text without any styling.
std::string BannerPlain(std::string_view version);

}  // namespace kest::display
