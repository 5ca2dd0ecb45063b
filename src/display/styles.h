// The named styles every command and the chat print with. Boxes have a rounded
// border on all sides, no blank rows and one blank column left and right.
#pragma once

#include "display/palette.h"
#include "display/style.h"

namespace kest::display {

inline constexpr Style PromptStyle = Style().Foreground(ColorPrimary).Bold();
inline constexpr Style ErrorStyle = Style().Foreground(ColorDanger).Bold();
inline constexpr Style SuccessStyle = Style().Foreground(ColorSuccess);
inline constexpr Style PrimaryBoxStyle =
    Style().RoundedBorder().BorderForeground(ColorPrimary).Padding(0, 1);
inline constexpr Style DimStyle = Style().Foreground(ColorDim);
inline constexpr Style StrongStyle = Style().Foreground(ColorText).Bold();
inline constexpr Style HighlightStyle = Style().Foreground(ColorHighlight);
inline constexpr Style AccentStyle = Style().Foreground(ColorAccent).Bold();
inline constexpr Style InputBoxStyle = Style().RoundedBorder().BorderForeground(ColorMuted).Padding(0, 1);
inline constexpr Style InputBoxBusyStyle = Style().RoundedBorder().BorderForeground("#333333").Padding(0, 1);

}  // namespace kest::display
