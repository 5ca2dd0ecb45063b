// Whether the terminal draws on a dark or a light background, so that renderers
// can pick colours that stay readable. Decided once per process: COLORFGBG when
// the terminal sets it, else what the terminal answers to an OSC 11 query (the
// interactive layer asks before it reads keys, and records the answer here), else
// dark.
#pragma once

#include <optional>
#include <string_view>

namespace kest::display {

enum class Background { Dark, Light };

// COLORFGBG holds "fg;bg" or "fg;other;bg" with ANSI colour numbers: a background
// of 7 or 9–15 is light, 0–6 and 8 dark. Nothing for anything else.
std::optional<Background> BackgroundFromCOLORFGBG(std::string_view value);

// The terminal's answer to "ESC ] 11 ; ? BEL": "ESC ] 11 ; rgb:R/G/B" ended by BEL
// or ST, each component 1–4 hex digits. Light when the colour's relative
// luminance is above one half. Nothing when reply holds no such answer.
std::optional<Background> BackgroundFromOSC11Reply(std::string_view reply);

// The process's background: what SetTerminalBackground recorded, else COLORFGBG,
// else dark.
Background TerminalBackground();
void SetTerminalBackground(Background b);

}  // namespace kest::display
