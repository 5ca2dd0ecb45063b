// The chat's own styles: its tool lines and the file diff view.
#pragma once

#include "display/palette.h"
#include "display/style.h"

namespace kest::chat {

inline constexpr display::Style toolNameStyle = display::Style().Foreground(display::ColorPrimary);
inline constexpr display::Style diffAddStyle = display::Style().Foreground(display::ColorSuccess);
inline constexpr display::Style diffDelStyle = display::Style().Foreground(display::ColorDanger);
inline constexpr display::Style diffContextStyle = display::Style().Foreground(display::ColorDim);
inline constexpr display::Style diffBoxStyle =
    display::Style().RoundedBorder().BorderForeground("#006064").Padding(0, 1);

}  // namespace kest::chat
