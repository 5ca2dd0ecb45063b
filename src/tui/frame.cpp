/*
 * Turns view text into rows and computes the terminal bytes that replace one set of rows with
 * another; nothing here writes to a terminal. LayoutFrame feeds escapes and glyphs to a
 * RowBuilder, which cuts rows by cell count. DrawFrame compares the result with the previous rows,
 * relying on the cursor resting on the old frame's last row, and leaves it on the new one's.
 */
#include "tui/frame.h"

#include <algorithm>

#include "base/text.h"
#include "display/width.h"

namespace kest::tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr int kTabWidth = 4;

bool isSGR(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }
bool isReset(std::string_view seq) { return seq == "\x1b[m" || seq == "\x1b[0m"; }

std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

class RowBuilder {
 public:
  RowBuilder(int width, std::vector<std::string>& rows) : width_(width), rows_(rows) { row_ = active_; }

  void escape(std::string_view seq) {
    if (!isSGR(seq)) return;
    if (isReset(seq)) {
      active_.clear();
    } else {
      // Sequences pile up in order until a plain reset, so replaying them at the start of a row
      // rebuilds the same style.
      active_.append(seq);
    }
    row_.append(seq);
  }

  void glyph(std::string_view bytes, int w) {
    // Zero-width marks never break a row, so they stay with their base character. At width 3 after
    // "ab", a two-cell glyph gives 2 + 2 > 3 and starts a new row.
    if (w > 0 && used_ + w > width_) breakRow();
    row_.append(bytes);
    used_ += w;
  }

  void breakRow() {
    if (!active_.empty()) row_.append("\x1b[0m");
    rows_.push_back(std::move(row_));
    row_ = active_;
    used_ = 0;
  }

 private:
  int width_;
  std::vector<std::string>& rows_;
  std::string row_;
  std::string active_;  // the SGR sequences in force
  int used_ = 0;
};

}  // namespace

std::vector<std::string> LayoutFrame(std::string_view view, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
  std::vector<std::string> rows;
  if (view.empty()) return rows;
  RowBuilder b(width, rows);
  for (std::size_t i = 0; i < view.size();) {
    const char c = view[i];
    if (c == kEsc) {
      std::size_t n = display::EscapeLength(view, i);
      b.escape(view.substr(i, n));
      i += n;
      continue;
    }
    if (c == '\n') {
      b.breakRow();
      ++i;
      continue;
    }
    if (c == '\t') {
      for (int k = 0; k < kTabWidth; ++k) b.glyph(" ", 1);
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(view, i);
    if (d.rune >= 0x80 && d.rune <= 0x9f) {  // C1 controls take no part in a frame
      i += d.width;
      continue;
    }
    // d.width counts bytes, not cells: an undecodable byte becomes a one-cell replacement
    // character.
    if (d.rune == kRuneError && d.width == 1) {
      b.glyph("\uFFFD", 1);
    } else {
      b.glyph(view.substr(i, d.width), std::min(2, display::RuneWidth(d.rune)));
    }
    i += d.width;
  }
  b.breakRow();
  // Cut only after the whole view is laid out, so a style opened in a dropped row still reaches
  // the rows kept.
  if (rows.size() > static_cast<std::size_t>(height)) rows.erase(rows.begin(), rows.end() - height);
  return rows;
}

std::string ToFrameTop(std::size_t rows) {
  std::string s;
  // Terminals take a count of 0 as 1, so no move is written for a single row.
  if (rows > 1) s += csi(static_cast<int>(rows - 1), 'A');
  s += '\r';
  return s;
}

std::string EraseRows(int rows) {
  std::string s = "\r";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) s += "\x1b[B";
    s += "\x1b[2K";
  }
  if (rows > 1) s += csi(rows - 1, 'A');
  return s;
}

std::string DrawFrame(const std::vector<std::string>& oldRows, const std::vector<std::string>& newRows, int width) {
  if (oldRows == newRows) return {};
  // Unequal frames mean at least one row on one side, so total - 1 below cannot wrap around.
  const std::size_t m = oldRows.size(), n = newRows.size(), total = std::max(m, n);
  std::string s = ToFrameTop(m);
  for (std::size_t i = 0; i < total; ++i) {
    // A line feed scrolls at the bottom of the screen, making room for a growing frame; a
    // cursor-down would stop there.
    if (i > 0) s += "\r\n";
    if (i < n) {
      if (i >= m || newRows[i] != oldRows[i]) {
        s += newRows[i];
        // A row that fills the width leaves the cursor on its last cell, where an
        // erase would take that cell too; it has nothing left to erase anyway.
        if (display::CellWidth(newRows[i]) < width) s += "\x1b[K";
      }
    } else {
      s += "\x1b[2K";
    }
  }
  // Going from three rows to one, the cursor is on row 2 and rest is 0, so it moves up two.
  const std::size_t rest = n > 0 ? n - 1 : 0;
  if (total - 1 > rest) s += csi(static_cast<int>(total - 1 - rest), 'A');
  s += '\r';
  return s;
}

int ReflowedRows(std::string_view row, int oldWidth, int newWidth) {
  const int w = display::CellWidth(row);
  if (newWidth >= oldWidth || newWidth <= 0 || w <= newWidth) return 1;
  // Rounds up: 10 cells at width 4 give (10 + 3) / 4 = 3 rows.
  return (w + newWidth - 1) / newWidth;
}

int RowsAboveAfterReflow(const std::vector<std::string>& rows, int oldWidth, int newWidth) {
  int above = 0;
  // The last row is left out; writing the bound as i + 1 also keeps an empty frame from wrapping
  // the unsigned size.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) above += ReflowedRows(rows[i], oldWidth, newWidth);
  return above;
}

std::string PrintBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  if (out.empty() || out.back() != '\n') out += "\r\n";
  return out;
}

}  // namespace kest::tui
