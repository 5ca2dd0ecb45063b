/*
 * Breaks styled spans into terminal lines, counting cells instead of bytes. Wrap cuts the spans at
 * blanks into words, which may run across several spans, and hands each to a LineBuilder, which
 * decides where lines end. Styling is added only when text is put on a line, so escape sequences
 * never count towards a width. SpansWidth measures the same content unwrapped.
 */
#include "markdown/layout.h"

#include "base/text.h"
#include "display/width.h"

namespace kest::markdown {

namespace {

// A word: the pieces of consecutive spans between blanks.
struct Word {
  std::vector<Span> pieces;
  int width = 0;
};

int textWidth(std::string_view s) {
  int w = 0;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    w += display::RuneWidth(d.rune);
    i += d.width;
  }
  return w;
}

// Fills one line at a time; lineWidth_ holds the cells used in line_, whose size in bytes differs
// once it has escapes or multibyte characters.
class LineBuilder {
 public:
  explicit LineBuilder(int width) : width_(width < 1 ? 1 : width) {}

  void addWord(const Word& w, bool spaceBefore) {
    if (w.pieces.empty()) return;
    const int gap = (spaceBefore && lineWidth_ > 0) ? 1 : 0;
    // The blank counts towards the fit but is dropped at a break: at width 10 with 6 cells used, a
    // word of 4 needs 11 and starts the next line without it.
    if (lineWidth_ > 0 && lineWidth_ + gap + w.width > width_) {
      breakLine();
    } else if (gap) {
      line_.push_back(' ');
      ++lineWidth_;
    }
    if (w.width <= width_ - lineWidth_) {
      for (const Span& p : w.pieces) line_ += Styled(p.text, p.attrs);
      lineWidth_ += w.width;
      return;
    }
    // Wider than a whole line: cut between characters.
    for (const Span& p : w.pieces) {
      // The line is empty here, since a word too wide for the rest has just broken it. At width 4,
      // "abcdefghij" gives "abcd" and "efgh", and "ij" stays open for the next word.
      std::string chunk;
      for (std::size_t i = 0; i < p.text.size();) {
        DecodedRune d = DecodeRune(p.text, i);
        const int cw = display::RuneWidth(d.rune);
        // On an empty line a character is placed even when it is too wide, such as a two-cell one
        // at width 1; breaking there would only add an empty line.
        if (lineWidth_ + cw > width_ && lineWidth_ > 0) {
          line_ += Styled(chunk, p.attrs);
          chunk.clear();
          breakLine();
        }
        chunk.append(p.text, i, d.width);
        lineWidth_ += cw;
        i += d.width;
      }
      line_ += Styled(chunk, p.attrs);
    }
  }

  void breakLine() {
    lines_.push_back(std::move(line_));
    line_.clear();
    lineWidth_ = 0;
  }

  std::vector<std::string> finish() {
    // A line ended by a hard break is already stored, so a trailing break adds no empty line.
    if (!line_.empty() || lineWidth_ > 0) breakLine();
    return std::move(lines_);
  }

 private:
  int width_;
  std::string line_;
  int lineWidth_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace

std::string Styled(std::string_view text, const Attrs& a) {
  if (text.empty() || a.plain() || !display::ColorEnabled()) return std::string(text);
  std::string open = "\x1b[";
  auto add = [&](std::string_view code) {
    // The opening is two bytes long, so the first code gets no separator: bold and underline give
    // "1;4".
    if (open.size() > 2) open.push_back(';');
    open.append(code);
  };
  if (a.bold) add("1");
  if (a.dim) add("2");
  if (a.italic) add("3");
  if (a.underline) add("4");
  if (a.strike) add("9");
  if (a.fg.set) {
    add("38;2;" + std::to_string(a.fg.r) + ";" + std::to_string(a.fg.g) + ";" + std::to_string(a.fg.b));
  }
  open.push_back('m');
  open.append(text);
  open.append("\x1b[0m");
  return open;
}

std::vector<std::string> Wrap(const std::vector<Span>& spans, int width) {
  LineBuilder lines(width);
  Word word;
  // pendingSpace notes a blank since the last word; it moves to spaceBefore when the next word
  // begins, and addWord gets it when that word is complete.
  bool spaceBefore = false, pendingSpace = false, any = false;
  auto flush = [&] {
    if (!word.pieces.empty()) {
      lines.addWord(word, spaceBefore);
      any = true;
    }
    word = Word{};
  };
  for (const Span& s : spans) {
    if (s.text == "\n") {
      flush();
      lines.breakLine();
      spaceBefore = pendingSpace = false;
      continue;
    }
    std::size_t i = 0;
    while (i < s.text.size()) {
      if (s.text[i] == ' ') {
        flush();
        pendingSpace = true;
        ++i;
        continue;
      }
      std::size_t end = s.text.find(' ', i);
      if (end == std::string::npos) end = s.text.size();
      std::string_view piece(s.text.data() + i, end - i);
      if (word.pieces.empty()) {
        spaceBefore = pendingSpace;
        pendingSpace = false;
      }
      // A word continues across spans until a blank, so a bold "foo" followed by a plain "bar"
      // cannot be parted at the seam. Pieces with equal attributes merge and share one escape
      // sequence.
      if (!word.pieces.empty() && word.pieces.back().attrs == s.attrs) {
        word.pieces.back().text.append(piece);
      } else {
        word.pieces.push_back({std::string(piece), s.attrs});
      }
      word.width += textWidth(piece);
      i = end;
    }
  }
  flush();
  // Blanks and hard breaks alone give no lines, even though the breaks have stored empty ones.
  if (!any) return {};
  return lines.finish();
}

int SpansWidth(const std::vector<Span>& spans) {
  int w = 0;
  bool space = false, started = false;
  for (const Span& s : spans) {
    if (s.text == "\n") continue;
    for (std::size_t i = 0; i < s.text.size();) {
      if (s.text[i] == ' ') {
        space = true;
        ++i;
        continue;
      }
      // A run of blanks counts one cell, and only between characters: "a  b " is 3 wide.
      if (space && started) ++w;
      space = false;
      started = true;
      DecodedRune d = DecodeRune(s.text, i);
      w += display::RuneWidth(d.rune);
      i += d.width;
    }
  }
  return w;
}

}  // namespace kest::markdown
