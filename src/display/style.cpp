/*
 * Turns text into styled terminal output, either line by line or as a padded block with an
 * optional border. Render normalizes line ends on both paths; the block path then expands tabs,
 * fits lines to a width and pads them into rows before drawing the border. While colour is off
 * sgrOpen yields an empty string and wrapSGR passes text through unchanged. That colour decision
 * is shared by the whole process and made on first need.
 */
#include "display/style.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "display/width.h"

namespace kest::display {

namespace {

// -1: not decided yet; 0: off; 1: on.
std::atomic<int> colorState{-1};

// An empty NO_COLOR does not count as set. The terminal test comes last, so either variable can
// refuse colour even on a terminal.
bool detectColor() {
  if (const char* v = std::getenv("NO_COLOR"); v != nullptr && *v != '\0') return false;
  if (const char* t = std::getenv("TERM"); t != nullptr && std::string_view(t) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

void appendNumber(std::string& out, int v) { out += std::to_string(v); }

// The SGR sequence that switches on the attributes, or "" when there are none or
// colour is off.
std::string sgrOpen(const RGB& fg, bool bold, bool italic) {
  if ((!fg.set && !bold && !italic) || !ColorEnabled()) return {};
  std::string s = "\x1b[";
  bool first = true;
  // Bold with #22d3ee gives "1;38;2;34;211;238": a semicolon goes between parameters, never before
  // the first.
  auto sep = [&] {
    if (!first) s.push_back(';');
    first = false;
  };
  if (bold) {
    sep();
    s += "1";
  }
  if (italic) {
    sep();
    s += "3";
  }
  if (fg.set) {
    sep();
    s += "38;2;";
    appendNumber(s, fg.r);
    s.push_back(';');
    appendNumber(s, fg.g);
    s.push_back(';');
    appendNumber(s, fg.b);
  }
  s.push_back('m');
  return s;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string wrapSGR(const std::string& open, std::string_view text) {
  if (open.empty() || text.empty()) return std::string(text);
  std::string s = open;
  s += text;
  s += kReset;
  return s;
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The pieces are views into text, which must outlive them. Text with n line feeds gives n + 1
// pieces, so empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Greedy word wrap of one line to at most limit cells. Blanks at a break are
// dropped; a word wider than the limit is broken between characters. Escape
// sequences take no room and stay where they are.
std::vector<std::string> wrapLine(std::string_view line, int limit) {
  std::vector<std::string> out;
  std::string cur, spaces, word;
  int curW = 0, spacesW = 0, wordW = 0;
  // The styles opened so far and not yet reset: a row that a wrap ends closes
  // them, and the next row opens them again, so continuation rows keep their
  // colour and no colour bleeds into the box's padding or border.
  std::string active;

  auto newLine = [&] {
    if (!active.empty()) cur += "\x1b[0m";
    out.push_back(cur);
    cur = active;
    curW = 0;
  };
  auto appendEscape = [&](std::string_view seq) {
    cur.append(seq);
    // Only SGR sequences, ESC [ up to a final m, are remembered; others are copied once and not
    // repeated on later rows.
    if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return;
    if (seq == "\x1b[0m" || seq == "\x1b[m") {
      active.clear();
    } else {
      active.append(seq);
    }
  };
  auto flushWord = [&] {
    if (word.empty()) return;
    // With limit 5, "ab cdef" needs 2 + 1 + 4 = 7 cells, so "cdef" starts a new row and the blank
    // is dropped. On an empty row a break would gain nothing.
    if (curW > 0 && curW + spacesW + wordW > limit) {
      newLine();
      spaces.clear();
      spacesW = 0;
    }
    if (curW + spacesW <= limit) {
      cur += spaces;
      curW += spacesW;
    }
    spaces.clear();
    spacesW = 0;
    for (std::size_t i = 0; i < word.size();) {
      if (word[i] == '\x1b') {
        std::size_t n = EscapeLength(word, i);
        appendEscape(std::string_view(word).substr(i, n));
        i += n;
        continue;
      }
      DecodedRune d = DecodeRune(word, i);
      int w = RuneWidth(d.rune);
      // The curW > 0 test lets a two-cell character take a row of its own at limit 1 instead of
      // leaving an empty row before it.
      if (curW > 0 && curW + w > limit) newLine();
      cur.append(word, i, d.width);
      curW += w;
      i += d.width;
    }
    word.clear();
    wordW = 0;
  };

  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      std::size_t n = EscapeLength(line, i);
      // The sequence joins the word without adding to wordW, so a colour opened right before a
      // word moves to the next row with it.
      word.append(line.substr(i, n));
      i += n;
      continue;
    }
    if (line[i] == ' ') {
      flushWord();
      spaces.push_back(' ');
      ++spacesW;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(line, i);
    word.append(line.substr(i, d.width));
    wordW += RuneWidth(d.rune);
    i += d.width;
  }
  flushWord();
  if (curW + spacesW <= limit) cur += spaces;
  out.push_back(cur);
  return out;
}

}  // namespace

bool ColorEnabled() {
  int s = colorState.load(std::memory_order_relaxed);
  if (s < 0) {
    int detected = detectColor() ? 1 : 0;
    int expected = -1;
    // The exchange succeeds only while the state is still undecided, so a SetColorEnabled call
    // made during detection wins; the reload picks up whichever value stands.
    colorState.compare_exchange_strong(expected, detected);
    s = colorState.load(std::memory_order_relaxed);
  }
  return s == 1;
}

void SetColorEnabled(bool enabled) { colorState.store(enabled ? 1 : 0, std::memory_order_relaxed); }

std::string Style::Render(std::string_view text) const {
  if (isBlock()) return renderBlock(text);
  std::string open = sgrOpen(fg_, bold_, italic_);
  std::string normalized = normalizeLineEnds(text);
  if (open.empty()) return normalized;
  std::string out;
  bool first = true;
  for (std::string_view line : splitLines(normalized)) {
    if (!first) out.push_back('\n');
    first = false;
    // Each line opens and closes its own codes, so the colour does not run across a line feed; an
    // empty line gets none.
    out += wrapSGR(open, line);
  }
  return out;
}

std::string Style::renderBlock(std::string_view text) const {
  std::string normalized;
  for (char c : normalizeLineEnds(text)) {
    if (c == '\t') {
      normalized += "    ";
    } else {
      normalized.push_back(c);
    }
  }

  std::vector<std::string> lines;
  int contentWidth = 0;
  if (width_ > 0) {
    // The set width includes the padding but not the border: 20 with 2 on each side leaves 16 for
    // text, and a border makes the box 22 cells wide.
    contentWidth = std::max(1, width_ - padLeft_ - padRight_);
    for (std::string_view line : splitLines(normalized)) {
      if (CellWidth(line) <= contentWidth) {
        lines.emplace_back(line);
        continue;
      }
      for (std::string& piece : wrapLine(line, contentWidth)) lines.push_back(std::move(piece));
    }
  } else {
    for (std::string_view line : splitLines(normalized)) {
      lines.emplace_back(line);
      contentWidth = std::max(contentWidth, CellWidth(line));
    }
  }

  const int inner = contentWidth + padLeft_ + padRight_;
  const std::string open = sgrOpen(fg_, bold_, italic_);
  std::vector<std::string> rows;
  for (int i = 0; i < padTop_; ++i) rows.push_back(std::string(inner, ' '));
  for (const std::string& line : lines) {
    std::string row(padLeft_, ' ');
    row += wrapSGR(open, line);
    // A wide character in a one-cell column can exceed contentWidth; without the clamp a negative
    // sum could turn into a huge count.
    row.append(std::max(0, contentWidth - CellWidth(line)) + padRight_, ' ');
    rows.push_back(std::move(row));
  }
  for (int i = 0; i < padBottom_; ++i) rows.push_back(std::string(inner, ' '));

  std::string out;
  if (!border_) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += rows[i];
    }
    return out;
  }
  const std::string bopen = sgrOpen(borderFg_, false, false);
  const std::string edge = repeat("─", inner);
  out += wrapSGR(bopen, "╭" + edge + "╮");
  // The side closes its own colour, so the border's codes do not reach the row's content.
  const std::string side = wrapSGR(bopen, "│");
  for (const std::string& row : rows) {
    out.push_back('\n');
    out += side;
    out += row;
    out += side;
  }
  out.push_back('\n');
  out += wrapSGR(bopen, "╰" + edge + "╯");
  return out;
}

}  // namespace kest::display
