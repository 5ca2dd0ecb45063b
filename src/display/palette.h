// The nine colours everything the program prints for a person is drawn in.
#pragma once

#include <string_view>

namespace kest::display {

inline constexpr std::string_view ColorSuccess = "#00E676";    // green
inline constexpr std::string_view ColorPrimary = "#00BCD4";    // cyan
inline constexpr std::string_view ColorAccent = "#00B8D4";     // deep cyan
inline constexpr std::string_view ColorDim = "#555555";        // dark grey
inline constexpr std::string_view ColorMuted = "#888888";      // grey
inline constexpr std::string_view ColorDanger = "#FF5252";     // red
inline constexpr std::string_view ColorText = "#E0E0E0";       // light grey
inline constexpr std::string_view ColorWarning = "#FFD740";    // amber
inline constexpr std::string_view ColorHighlight = "#CE93D8";  // lilac

}  // namespace kest::display
