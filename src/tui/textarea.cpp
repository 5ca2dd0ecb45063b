/*
 * Edits text held as a list of lines, with the cursor as a line index and a byte offset into that
 * line, and draws it wrapped to a width in a window of height_ rows. Update turns a key into an
 * insertion, a deletion or a cursor move. Reset, InsertString and deleteRange change the text;
 * each then drops the cached row starts and leaves at least one line, which the other methods
 * index without checking. View first lets follow scroll the window to the cursor, then renders the
 * rows that wrap gives.
 */
#include "tui/textarea.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"
#include "display/sanitize.h"
#include "display/width.h"

namespace kest::tui {

namespace {

constexpr int kTabCells = 4;
constexpr std::string_view kReverse = "\x1b[7m", kReverseOff = "\x1b[27m";

// The state starts at zero for each pair, so the answer depends on the two runes alone and
// nextChar and prevChar, scanning from opposite ends, agree on where characters begin.
bool breakBetween(char32_t a, char32_t b) {
  utf8proc_int32_t state = 0;
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b), &state);
}

// The end of the character (grapheme cluster) that starts at pos.
std::size_t nextChar(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  DecodedRune d = DecodeRune(s, pos);
  std::size_t i = pos + d.width;
  char32_t prev = d.rune;
  while (i < s.size()) {
    DecodedRune n = DecodeRune(s, i);
    if (breakBetween(prev, n.rune)) break;
    prev = n.rune;
    i += n.width;
  }
  return i;
}

// The start of the character that ends at pos.
std::size_t prevChar(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  DecodedRune d = DecodeLastRune(s, pos);
  std::size_t i = pos - d.width;
  char32_t next = d.rune;
  while (i > 0) {
    DecodedRune p = DecodeLastRune(s, i);
    if (breakBetween(p.rune, next)) break;
    next = p.rune;
    i -= p.width;
  }
  return i;
}

// Width of one whole character as drawn. A tab is a flat 4 cells wherever it stands, matching the
// spaces renderRow writes. Other clusters are capped at 2: two double-width runes joined into one
// character sum to 4 but count as 2.
int charCells(std::string_view c) {
  if (c == "\t") return kTabCells;
  int w = 0;
  for (std::size_t i = 0; i < c.size();) {
    DecodedRune d = DecodeRune(c, i);
    w += display::RuneWidth(d.rune);
    i += d.width;
  }
  return std::min(w, 2);
}

// Both offsets must lie on character boundaries, since the walk goes by whole characters.
int cellsBetween(std::string_view s, std::size_t from, std::size_t to) {
  int cells = 0;
  for (std::size_t i = from; i < to;) {
    std::size_t j = nextChar(s, i);
    cells += charCells(s.substr(i, j - i));
    i = j;
  }
  return cells;
}

bool isBlank(std::string_view c) { return c == " " || c == "\t"; }

// What the text area may hold: no controls but LF and tab, no bidirectional
// controls.
std::string clean(std::string_view text) {
  std::string stripped = display::StripControls(text);
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size();) {
    DecodedRune d = DecodeRune(stripped, i);
    if (!display::IsBidiControl(d.rune)) out.append(stripped, i, d.width);
    i += d.width;
  }
  return out;
}

}  // namespace

TextArea::TextArea() = default;

// Row starts depend on the width, so the cache goes with it. At least one cell is kept whatever
// the caller passes.
void TextArea::SetWidth(int cells) {
  width_ = std::max(1, cells);
  wrapCache_.clear();
}
void TextArea::SetHeight(int rows) { height_ = std::clamp(rows, 1, maxHeight_); }
// Keeping the maximum at 1 or more keeps the bounds of the clamp in SetHeight in order; a height
// already above the new maximum shrinks at once.
void TextArea::SetMaxHeight(int rows) {
  maxHeight_ = std::max(1, rows);
  height_ = std::min(height_, maxHeight_);
}

std::string TextArea::Value() const {
  std::size_t total = 0;
  for (const auto& l : lines_) total += l.size() + 1;
  std::string v;
  v.reserve(total);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) v.push_back('\n');
    v += lines_[i];
  }
  return v;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

// Width, height, placeholder and focus survive; only text, cursor and scroll position start over.
void TextArea::Reset() {
  lines_.assign(1, std::string());
  wrapCache_.clear();
  line_ = col_ = 0;
  topLine_ = topRow_ = 0;
  wantCell_ = -1;
}

// Inserts at the cursor and leaves the cursor after the new text. With the cursor between "ab" and
// "cd", inserting "X\nY\nZ" gives the lines "abX", "Y" and "Zcd", the cursor two lines down at
// offset 1.
void TextArea::InsertString(std::string_view text) {
  const std::string t = clean(text);
  if (t.empty()) return;
  wantCell_ = -1;
  wrapCache_.clear();
  std::string& cur = lines_[line_];
  const std::size_t nl = t.find('\n');
  if (nl == std::string::npos) {
    cur.insert(col_, t);
    col_ += t.size();
    return;
  }
  // What followed the cursor is set aside and rejoined to the last inserted line.
  std::string tail = cur.substr(col_);
  cur.erase(col_);
  cur.append(t, 0, nl);
  std::vector<std::string> added;
  std::size_t start = nl + 1;
  for (;;) {
    std::size_t next = t.find('\n', start);
    if (next == std::string::npos) {
      added.push_back(t.substr(start));
      break;
    }
    added.push_back(t.substr(start, next - start));
    start = next + 1;
  }
  // Taken before the tail is added, because the cursor belongs between the inserted text and the
  // tail.
  const std::size_t lastLen = added.back().size();
  added.back() += tail;
  // This may move the strings in memory, so cur must not be used from here on.
  lines_.insert(lines_.begin() + static_cast<long>(line_) + 1, std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  line_ += added.size();
  col_ = lastLen;
}

// Deletes from the first position up to the second and leaves the cursor at the first. The
// positions must be in text order and on character boundaries. When they are on different lines,
// what is left of both is joined: from (0, 2) to (1, 1), "abc" and "def" become "abef".
void TextArea::deleteRange(std::size_t line0, std::size_t col0, std::size_t line1, std::size_t col1) {
  wrapCache_.clear();
  if (line0 == line1) {
    lines_[line0].erase(col0, col1 - col0);
  } else {
    lines_[line0].erase(col0);
    lines_[line0] += lines_[line1].substr(col1);
    lines_.erase(lines_.begin() + static_cast<long>(line0) + 1, lines_.begin() + static_cast<long>(line1) + 1);
  }
  line_ = line0;
  col_ = col0;
  wantCell_ = -1;
}

// Start offsets of the wrapped rows of a line: breaks after a blank where one is
// in the row, else between characters.
const std::vector<std::size_t>& TextArea::wrap(std::size_t line) const {
  for (const auto& [l, starts] : wrapCache_) {
    if (l == line) return starts;
  }
  // Dropping all entries at 16 keeps the linear search short. The returned reference lasts only
  // until the cache next changes, which another call to wrap can do, so callers that keep the
  // starts copy them.
  if (wrapCache_.size() >= 16) wrapCache_.clear();
  wrapCache_.emplace_back(line, computeWrap(line));
  return wrapCache_.back().second;
}

// Walks the characters once, noting the offset after the latest blank as the preferred break. At
// width 5, "ab cde" overflows at "e" with that offset at 3, so the starts are 0 and 3 and "cd" is
// carried to the second row. A word with no blank before it in its row is cut where it overflows.
// An empty line still has one row.
std::vector<std::size_t> TextArea::computeWrap(std::size_t line) const {
  const std::string& s = lines_[line];
  std::vector<std::size_t> starts{0};
  std::size_t rowStart = 0, afterBlank = std::string::npos;
  int cells = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t j = nextChar(s, i);
    const int w = charCells(std::string_view(s).substr(i, j - i));
    const bool blank = isBlank(std::string_view(s).substr(i, j - i));
    if (blank && cells + w > width_ && cells > 0 && cells <= width_) {
      // One blank may hang past the width, so a row never starts with the blank
      // that separates it from the row before.
      cells += w;
      afterBlank = j;
      i = j;
      continue;
    }
    // Requiring cells > 0 gives a character wider than the whole width a row to itself instead of
    // an empty row before it.
    if (cells + w > width_ && cells > 0) {
      rowStart = (afterBlank != std::string::npos && afterBlank > rowStart && afterBlank <= i) ? afterBlank : i;
      starts.push_back(rowStart);
      // The characters between the new row start and i have already been passed, so their cells
      // are counted into the new row.
      cells = cellsBetween(s, rowStart, i);
      afterBlank = std::string::npos;
    }
    cells += w;
    if (blank) afterBlank = j;
    i = j;
  }
  return starts;
}

// The row is the last one that starts at or before col_. An offset on a boundary therefore belongs
// to the later row: with starts 0 and 3, offset 3 is row 1, cell 0.
TextArea::RowPos TextArea::cursorPos() const {
  const std::vector<std::size_t> starts = wrap(line_);
  std::size_t r = std::upper_bound(starts.begin(), starts.end(), col_) - starts.begin() - 1;
  return {r, cellsBetween(lines_[line_], starts[r], col_)};
}

// Puts the cursor on the last character boundary in the row that is not beyond the given cell, so
// aiming at the middle of a wide character lands before it. In "ab cde" with starts 0 and 3,
// asking for cell 10 of row 0 gives offset 2, before the blank, because offset 3 would show on row
// 1.
void TextArea::placeCursor(std::size_t line, std::size_t row, int cell) {
  const std::vector<std::size_t> starts = wrap(line);
  row = std::min(row, starts.size() - 1);
  const std::string& s = lines_[line];
  const std::size_t end = row + 1 < starts.size() ? starts[row + 1] : s.size();
  std::size_t i = starts[row];
  int cells = 0;
  while (i < end) {
    const std::size_t j = nextChar(s, i);
    const int w = charCells(std::string_view(s).substr(i, j - i));
    if (cells + w > cell) break;
    // Not past a row's end onto the next row's first character.
    if (j == end && row + 1 < starts.size()) break;
    cells += w;
    i = j;
  }
  line_ = line;
  col_ = i;
}

// Moves by wrapped rows, not by lines. The cell is remembered on the first step and kept over the
// following ones, so passing through a short row does not lose the column. On the first row, up
// goes to the start of the text; on the last, down goes to its end.
void TextArea::moveVertical(int dir) {
  const RowPos pos = cursorPos();
  if (wantCell_ < 0) wantCell_ = pos.cell;
  if (dir < 0) {
    if (pos.row > 0) {
      placeCursor(line_, pos.row - 1, wantCell_);
    } else if (line_ > 0) {
      placeCursor(line_ - 1, wrap(line_ - 1).size() - 1, wantCell_);
    } else {
      col_ = 0;
    }
  } else {
    const std::size_t rows = wrap(line_).size();
    if (pos.row + 1 < rows) {
      placeCursor(line_, pos.row + 1, wantCell_);
    } else if (line_ + 1 < lines_.size()) {
      placeCursor(line_ + 1, 0, wantCell_);
    } else {
      col_ = lines_[line_].size();
    }
  }
}

// Moves over blanks, then over a word, in the direction given; across lines.
void TextArea::moveWord(int dir) {
  // A word move is horizontal, so the next vertical move takes its cell from the new position.
  wantCell_ = -1;
  auto at = [&](std::size_t l, std::size_t c, bool before) {
    const std::string& s = lines_[l];
    const std::size_t p = before ? prevChar(s, c) : c;
    return std::string_view(s).substr(p, nextChar(s, p) - p);
  };
  // From the end of "foo  bar" this stops at offset 5, and from there at 0. A line boundary ends a
  // word but is skipped like a blank while no word has been reached.
  if (dir < 0) {
    bool inWord = false;
    for (;;) {
      if (col_ == 0) {
        if (inWord || line_ == 0) return;
        --line_;
        col_ = lines_[line_].size();
        continue;
      }
      const bool blank = isBlank(at(line_, col_, true));
      if (inWord && blank) return;
      if (!blank) inWord = true;
      col_ = prevChar(lines_[line_], col_);
    }
  }
  bool inWord = false;
  for (;;) {
    if (col_ >= lines_[line_].size()) {
      if (inWord || line_ + 1 >= lines_.size()) return;
      ++line_;
      col_ = 0;
      continue;
    }
    const bool blank = isBlank(at(line_, col_, false));
    if (inWord && blank) return;
    if (!blank) inWord = true;
    col_ = nextChar(lines_[line_], col_);
  }
}

// Returns true when the key belongs to the text area, even if it had nothing to do, such as
// Backspace at the very start; false leaves the key to the caller.
bool TextArea::Update(const Key& key) {
  const bool ctrl = key.mods & ModCtrl, alt = key.mods & ModAlt;
  std::string& cur = lines_[line_];
  auto horizontal = [&] { wantCell_ = -1; };
  switch (key.code) {
    case KeyCode::Paste: InsertString(key.text); return true;
    case KeyCode::Enter: InsertString("\n"); return true;
    case KeyCode::Tab:
      if (key.mods) return false;
      InsertString("\t");
      return true;
    case KeyCode::Backspace: {
      if (alt) {
        // moveWord moves the cursor to the start of the range, so the old position is saved as its
        // end.
        const std::size_t l1 = line_, c1 = col_;
        moveWord(-1);
        deleteRange(line_, col_, l1, c1);
      } else if (col_ > 0) {
        deleteRange(line_, prevChar(cur, col_), line_, col_);
      } else if (line_ > 0) {
        // At the start of a line the range covers just the line break, which joins the line to the
        // one before.
        deleteRange(line_ - 1, lines_[line_ - 1].size(), line_, 0);
      }
      return true;
    }
    case KeyCode::Delete:
      if (col_ < cur.size()) {
        deleteRange(line_, col_, line_, nextChar(cur, col_));
      } else if (line_ + 1 < lines_.size()) {
        deleteRange(line_, col_, line_ + 1, 0);
      }
      return true;
    case KeyCode::Left:
      if (ctrl || alt) {
        moveWord(-1);
      } else if (col_ > 0) {
        col_ = prevChar(cur, col_);
      } else if (line_ > 0) {
        --line_;
        col_ = lines_[line_].size();
      }
      horizontal();
      return true;
    case KeyCode::Right:
      if (ctrl || alt) {
        moveWord(1);
      } else if (col_ < cur.size()) {
        col_ = nextChar(cur, col_);
      } else if (line_ + 1 < lines_.size()) {
        ++line_;
        col_ = 0;
      }
      horizontal();
      return true;
    case KeyCode::Up: moveVertical(-1); return true;
    case KeyCode::Down: moveVertical(1); return true;
    // Home and End work on the whole line, not on the wrapped row; with Ctrl they go to the start
    // or end of the text.
    case KeyCode::Home:
      if (ctrl) line_ = 0;
      col_ = 0;
      horizontal();
      return true;
    case KeyCode::End:
      if (ctrl) line_ = lines_.size() - 1;
      col_ = lines_[line_].size();
      horizontal();
      return true;
    case KeyCode::Rune: break;
    default: return false;
  }

  if (!ctrl && !alt) {
    InsertString(key.text);
    return true;
  }
  const std::string& k = key.text;
  if (ctrl && !alt) {
    // The control letters are replayed as the matching editing keys, so each has a single
    // implementation. The replayed key is not a Rune, so the call does not come back here.
    if (k == "a") return Update(Key{KeyCode::Home, {}, 0});
    if (k == "e") return Update(Key{KeyCode::End, {}, 0});
    if (k == "b") return Update(Key{KeyCode::Left, {}, 0});
    if (k == "f") return Update(Key{KeyCode::Right, {}, 0});
    if (k == "p") return Update(Key{KeyCode::Up, {}, 0});
    if (k == "n") return Update(Key{KeyCode::Down, {}, 0});
    if (k == "h") return Update(Key{KeyCode::Backspace, {}, 0});
    if (k == "d") return Update(Key{KeyCode::Delete, {}, 0});
    if (k == "w") return Update(Key{KeyCode::Backspace, {}, ModAlt});
    if (k == "u") {
      deleteRange(line_, 0, line_, col_);
      return true;
    }
    // Deletes to the end of the line, or the line break itself when the cursor is already there,
    // so repeating it goes on into the following lines.
    if (k == "k") {
      if (col_ < cur.size()) {
        deleteRange(line_, col_, line_, cur.size());
      } else if (line_ + 1 < lines_.size()) {
        deleteRange(line_, col_, line_ + 1, 0);
      }
      return true;
    }
    return false;
  }
  if (alt && !ctrl) {
    if (k == "b") return Update(Key{KeyCode::Left, {}, ModAlt});
    if (k == "f") return Update(Key{KeyCode::Right, {}, ModAlt});
    if (k == "d") {
      // The word move goes forward here, so the saved position is the start of the range and
      // deleteRange brings the cursor back to it.
      const std::size_t l0 = line_, c0 = col_;
      moveWord(1);
      const std::size_t l1 = line_, c1 = col_;
      deleteRange(l0, c0, l1, c1);
      return true;
    }
  }
  return false;
}

// Scrolls as little as needed to show the cursor. The top is a line and a wrapped row within it,
// so a long line can be partly scrolled out.
void TextArea::follow() {
  // An edit or a new width may have removed the old top line or row, so both are brought into
  // range before use.
  if (topLine_ >= lines_.size()) topLine_ = lines_.size() - 1, topRow_ = 0;
  topRow_ = std::min(topRow_, wrap(topLine_).size() - 1);
  const RowPos c = cursorPos();
  if (line_ < topLine_ || (line_ == topLine_ && c.row < topRow_)) {
    topLine_ = line_;
    topRow_ = c.row;
  } else {
    // Rows from the top to the cursor, counted no further than the height.
    int count = 0;
    std::size_t l = topLine_, r = topRow_;
    std::size_t rowsInLine = wrap(l).size();
    // The cursor is at or below the top here, so the walk meets it before running out of lines.
    // With height 3 and the cursor 5 rows down, it stops at 3 and the code below steps back 2 rows
    // from the cursor to find the new top.
    while (!(l == line_ && r == c.row) && count < height_) {
      ++count;
      if (++r >= rowsInLine) {
        ++l;
        r = 0;
        rowsInLine = wrap(l).size();
      }
    }
    if (count >= height_) {
      // The cursor goes to the bottom row.
      l = line_;
      r = c.row;
      for (int k = 1; k < height_; ++k) {
        if (r > 0) {
          --r;
        } else if (l > 0) {
          --l;
          r = wrap(l).size() - 1;
        } else {
          break;
        }
      }
      topLine_ = l;
      topRow_ = r;
    }
  }
  // No empty rows at the bottom while rows above are hidden.
  int below = 0;
  for (std::size_t l = topLine_; l < lines_.size() && below < height_; ++l) {
    below += static_cast<int>(wrap(l).size() - (l == topLine_ ? topRow_ : 0));
  }
  // With height 5 and only 2 rows from the top to the end of the text, the top moves back 3 rows,
  // or fewer if the text starts sooner. The cursor stays in view because everything below the top
  // then still fits.
  while (below < height_ && (topLine_ > 0 || topRow_ > 0)) {
    if (topRow_ > 0) {
      --topRow_;
    } else {
      --topLine_;
      topRow_ = wrap(topLine_).size() - 1;
    }
    ++below;
  }
}

// Draws the bytes from one offset up to another, with the cursor as reverse video over its
// character; a tab becomes spaces, so its width does not depend on the terminal's tab stops.
std::string TextArea::renderRow(std::size_t line, std::size_t from, std::size_t to, bool cursorHere) const {
  const std::string& s = lines_[line];
  std::string out;
  for (std::size_t i = from; i < to;) {
    const std::size_t j = nextChar(s, i);
    std::string_view c = std::string_view(s).substr(i, j - i);
    std::string shown = c == "\t" ? std::string(kTabCells, ' ') : std::string(c);
    if (cursorHere && i == col_) {
      out += kReverse;
      out += shown;
      out += kReverseOff;
    } else {
      out += shown;
    }
    i = j;
  }
  // Past the last character there is nothing to reverse, so a blank stands in. This happens only
  // at the end of a line, since cursorPos gives an offset on a row boundary to the next row.
  if (cursorHere && col_ >= to) {
    out += kReverse;
    out += ' ';
    out += kReverseOff;
  }
  return out;
}

// Not const, because drawing also settles the scroll position.
std::string TextArea::View() {
  std::vector<std::string> rows;
  if (lines_.size() == 1 && lines_[0].empty()) {
    std::string first;
    std::string_view ph = placeholder_;
    if (focused_) {
      // When focused, the cursor covers the placeholder's first character, which is then removed
      // so that it is not drawn twice.
      const std::size_t end = ph.empty() ? 0 : nextChar(ph, 0);
      first += kReverse;
      first += ph.empty() ? std::string(" ") : std::string(ph.substr(0, end));
      first += kReverseOff;
      ph.remove_prefix(end);
    }
    if (!ph.empty()) {
      // The placeholder is cut to the width, like any row.
      std::string_view cut = ph;
      int cells = focused_ ? 1 : 0;
      std::size_t i = 0;
      while (i < cut.size()) {
        const std::size_t j = nextChar(cut, i);
        const int w = charCells(cut.substr(i, j - i));
        if (cells + w > width_) break;
        cells += w;
        i = j;
      }
      first += "\x1b[2m";
      first += cut.substr(0, i);
      first += "\x1b[22m";
    }
    rows.push_back(first);
  } else {
    follow();
    const RowPos c = cursorPos();
    for (std::size_t l = topLine_; l < lines_.size() && static_cast<int>(rows.size()) < height_; ++l) {
      // A copy, because renderRow and later wrap calls should not depend on an entry the cache may
      // drop.
      const std::vector<std::size_t> starts = wrap(l);
      for (std::size_t r = l == topLine_ ? topRow_ : 0; r < starts.size() && static_cast<int>(rows.size()) < height_;
           ++r) {
        const std::size_t to = r + 1 < starts.size() ? starts[r + 1] : lines_[l].size();
        rows.push_back(renderRow(l, starts[r], to, focused_ && l == line_ && r == c.row));
      }
    }
  }
  while (static_cast<int>(rows.size()) < height_) rows.emplace_back();
  // The rows were padded with empty ones up to height_, so the block keeps its height whatever the
  // text; line feeds go only between rows, with none at the end.
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += rows[i];
  }
  return out;
}

}  // namespace kest::tui
