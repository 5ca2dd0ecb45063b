// A small, immutable text style for the terminal: foreground colour, bold, italic,
// a rounded border with its own colour, inner padding and a block width. Rendering
// never changes the style, so styles are built once (most are constants) and shared.
//
// Colours are 24-bit, written "#rrggbb". Whether escape codes are emitted at all is
// one process-wide switch (ColorEnabled); borders, padding and width are layout and
// are drawn either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kest::display {

// True when styled output carries SGR escape codes. Unless set explicitly, the first
// call decides: colour only when standard output is a terminal, NO_COLOR is unset or
// empty, and TERM is not "dumb".
bool ColorEnabled();
// Overrides the decision for the rest of the process (tests, flags).
void SetColorEnabled(bool enabled);

struct RGB {
  std::uint8_t r = 0, g = 0, b = 0;
  bool set = false;  // false: no colour
};

// "#rrggbb" (either case) to a colour; anything else gives an unset colour.
constexpr RGB ParseHexColor(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 7 || hex[0] != '#') return {};
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = nibble(hex[i + 1]);
    if (v[i] < 0) return {};
  }
  return RGB{static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
             static_cast<std::uint8_t>(v[4] * 16 + v[5]), true};
}

class Style {
 public:
  constexpr Style() = default;

  constexpr Style Foreground(std::string_view hex) const {
    Style s = *this;
    s.fg_ = ParseHexColor(hex);
    return s;
  }
  constexpr Style Bold(bool on = true) const {
    Style s = *this;
    s.bold_ = on;
    return s;
  }
  constexpr Style Italic(bool on = true) const {
    Style s = *this;
    s.italic_ = on;
    return s;
  }
  // The rounded box ╭╮╰╯─│ on all four sides.
  constexpr Style RoundedBorder(bool on = true) const {
    Style s = *this;
    s.border_ = on;
    return s;
  }
  constexpr Style BorderForeground(std::string_view hex) const {
    Style s = *this;
    s.borderFg_ = ParseHexColor(hex);
    return s;
  }
  // Blank rows above and below, blank columns left and right, inside the border.
  constexpr Style Padding(int top, int right, int bottom, int left) const {
    Style s = *this;
    s.padTop_ = nonNegative(top);
    s.padRight_ = nonNegative(right);
    s.padBottom_ = nonNegative(bottom);
    s.padLeft_ = nonNegative(left);
    return s;
  }
  constexpr Style Padding(int vertical, int horizontal) const {
    return Padding(vertical, horizontal, vertical, horizontal);
  }
  // Width of the block in terminal cells, padding included, border excluded. Longer
  // lines are word-wrapped (a word wider than the space is broken), shorter ones
  // filled with blanks. 0 means as wide as the widest line.
  constexpr Style Width(int cells) const {
    Style s = *this;
    s.width_ = nonNegative(cells);
    return s;
  }

  constexpr RGB GetForeground() const { return fg_; }
  constexpr int GetWidth() const { return width_; }

  // The text with this style's attributes. Several lines are styled line by line;
  // with a border, padding or width they form one block, every line as wide as the
  // block, and the box encloses all of them. No line feed is added at the end.
  std::string Render(std::string_view text) const;

 private:
  static constexpr int nonNegative(int v) { return v < 0 ? 0 : v; }
  bool isBlock() const {
    return border_ || width_ > 0 || padTop_ > 0 || padRight_ > 0 || padBottom_ > 0 || padLeft_ > 0;
  }
  std::string renderBlock(std::string_view text) const;

  RGB fg_;
  bool bold_ = false;
  bool italic_ = false;
  bool border_ = false;
  RGB borderFg_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int width_ = 0;
};

}  // namespace kest::display
