/*
 * Walks text byte by byte, jumping over escape sequences, to strip them or to measure what
 * remains. EscapeLength decides where a sequence ends, and both StripANSI and CellWidth advance by
 * its result, so they agree on what is invisible.
 */
#include "display/width.h"

#include <algorithm>

#include <utf8proc.h>

#include "base/text.h"

namespace kest::display {

namespace {
constexpr char kEsc = '\x1b';
}

std::size_t EscapeLength(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 1;
  // A lone ESC at the end is one byte long; the result is never 0, so the callers' loops move on.
  if (i >= text.size()) return 1;
  char kind = text[i++];
  if (kind == '[') {  // CSI: parameter and intermediate bytes, then one final byte
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i++]);
      if (c >= 0x40 && c <= 0x7e) break;
    }
    return i - pos;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end with BEL (OSC only) or ST (ESC \).
    while (i < text.size()) {
      if (kind == ']' && text[i] == '\a') return i + 1 - pos;
      if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - pos;
      ++i;
    }
    // An unterminated string sequence swallows the rest of the text.
    return i - pos;
  }
  return 2;
}

std::string StripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      i += EscapeLength(text, i);
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

int RuneWidth(char32_t r) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  // A negative width would shrink the line's sum, so it counts as no cells.
  return w < 0 ? 0 : w;
}

int CellWidth(std::string_view text) {
  int widest = 0, line = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEsc) {
      i += EscapeLength(text, i);
      continue;
    }
    if (text[i] == '\n') {
      widest = std::max(widest, line);
      line = 0;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text, i);
    line += RuneWidth(d.rune);
    i += d.width;
  }
  // The last line has no line feed to close it, so it is compared here.
  return std::max(widest, line);
}

}  // namespace kest::display
