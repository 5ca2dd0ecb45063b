// Styled inline text and its word wrap, for the Markdown renderer. A run of
// inline content is a list of spans, each a text with its attributes; Wrap breaks
// it into lines of at most a given number of terminal cells, breaking at blanks,
// and breaking a word only when it is wider than a whole line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "display/style.h"

namespace kest::markdown {

struct Attrs {
  display::RGB fg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  bool dim = false;
  bool operator==(const Attrs& o) const {
    return fg.set == o.fg.set && fg.r == o.fg.r && fg.g == o.fg.g && fg.b == o.fg.b && bold == o.bold &&
           italic == o.italic && underline == o.underline && strike == o.strike && dim == o.dim;
  }
  bool plain() const { return !fg.set && !bold && !italic && !underline && !strike && !dim; }
};

// One piece of inline text. A span whose text is "\n" is a hard line break.
struct Span {
  std::string text;
  Attrs attrs;
};

// The text in its attributes: one SGR sequence before and a reset after, or the
// text alone when it has none or colour output is off.
std::string Styled(std::string_view text, const Attrs& attrs);

// The spans wrapped to width cells (at least 1). Runs of blanks collapse to one
// at a break and are dropped at the start and end of a line. Each line is styled
// text without a line feed; an empty input gives no lines.
std::vector<std::string> Wrap(const std::vector<Span>& spans, int width);

// Width in cells of the spans laid out on one line (hard breaks ignored).
int SpansWidth(const std::vector<Span>& spans);

}  // namespace kest::markdown
