/*
 * Decides whether the terminal background is light or dark and remembers the answer for the
 * process. Two parsers turn an environment value or a terminal reply into a Background, or nothing
 * if the text does not fit. The decision lives in one atomic that TerminalBackground fills on
 * first use and SetTerminalBackground can overwrite at any time.
 */
#include "display/background.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace kest::display {

namespace {

// -1: not decided; otherwise the Background's value.
std::atomic<int> decided{-1};

std::optional<int> smallNumber(std::string_view s) {
  // At most three digits, so the value stays within 999 and cannot overflow.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component of "rgb:…", scaled to 0..1.
std::optional<double> component(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int h = hexValue(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  // The largest value for this many digits, so short and long forms share one scale: "f" is 15/15
  // = 1 and "80" is 128/255, about 0.502.
  const double max = static_cast<double>((1u << (4 * s.size())) - 1);
  return v / max;
}

}  // namespace

std::optional<Background> BackgroundFromCOLORFGBG(std::string_view value) {
  // The last semicolon is used, so "15;0" and "15;default;0" both yield 0.
  const std::size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<int> bg = smallNumber(value.substr(semi + 1));
  if (!bg || *bg > 15) return std::nullopt;
  return (*bg == 7 || *bg >= 9) ? Background::Light : Background::Dark;
}

std::optional<Background> BackgroundFromOSC11Reply(std::string_view reply) {
  const std::size_t at = reply.find("\x1b]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  // Nine is the length of the prefix just found, with ESC as one byte.
  std::string_view rest = reply.substr(at + 9);
  // ESC also ends the colour because ST begins with it. Without a terminator the reply may be cut
  // short, so it is not used.
  std::size_t end = rest.find_first_of("\x07\x1b");
  if (end == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, end);
  double rgb[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t slash = rest.find('/');
    std::string_view part = i < 2 ? rest.substr(0, slash) : rest;
    // The first two parts need a slash after them and the third must have none, so exactly three
    // components pass.
    if ((i < 2 && slash == std::string_view::npos) || (i == 2 && rest.find('/') != std::string_view::npos)) {
      return std::nullopt;
    }
    std::optional<double> c = component(part);
    if (!c) return std::nullopt;
    rgb[i] = *c;
    if (i < 2) rest = rest.substr(slash + 1);
  }
  // The weights add up to 1, so a grey keeps its own level: 8080 in each part gives about 0.502
  // and is light, 7f7f about 0.498 and is dark.
  const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  return luminance > 0.5 ? Background::Light : Background::Dark;
}

Background TerminalBackground() {
  int d = decided.load();
  if (d < 0) {
    Background b = Background::Dark;
    if (const char* v = std::getenv("COLORFGBG"); v != nullptr) b = BackgroundFromCOLORFGBG(v).value_or(b);
    int expected = -1;
    // Stores only while the value is still -1, so a background recorded meanwhile by another
    // thread wins. The reload then returns whichever value was kept.
    decided.compare_exchange_strong(expected, static_cast<int>(b));
    d = decided.load();
  }
  return static_cast<Background>(d);
}

void SetTerminalBackground(Background b) { decided.store(static_cast<int>(b)); }

}  // namespace kest::display
