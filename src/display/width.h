// Measuring terminal text: escape sequences take no room, East Asian wide characters
// take two cells, combining marks none.
#pragma once

#include <string>
#include <string_view>

namespace kest::display {

// The text without terminal escape sequences (CSI such as SGR colour codes, OSC
// strings, and the other ESC-introduced sequences).
std::string StripANSI(std::string_view text);

// Width in terminal cells of the widest line of text, escape sequences excluded.
// Each byte that is not well-formed UTF-8 counts as one cell (it shows as U+FFFD).
int CellWidth(std::string_view text);

// Length in bytes of the escape sequence that starts at pos (text[pos] is ESC).
std::size_t EscapeLength(std::string_view text, std::size_t pos);

// Width in cells of one code point.
int RuneWidth(char32_t r);

}  // namespace kest::display
