// A multi-line text input for the live area: soft-wrapped at its width in cells,
// a viewport of a few rows that follows the cursor, movement by whole characters
// (a wide character or a letter with combining marks is one step), and the usual
// readline editing keys:
//
//   Left/Right, Ctrl+B/Ctrl+F   character        Alt+B/Alt+F, Ctrl+Left/Right  word
//   Up/Down                     row              Home/End, Ctrl+A/Ctrl+E       line
//   Ctrl+Home/Ctrl+End          whole text       Backspace, Delete             character
//   Ctrl+W, Alt+Backspace       word before      Alt+D                         word after
//   Ctrl+U                      to line start    Ctrl+K                        to line end
//   Enter                       line feed        Tab                           tab
//
// The text never holds control characters other than LF and tab: whatever is
// typed or pasted passes the strip form of display/sanitize.h (bidirectional
// controls are removed too), so the value is safe to show and to send.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/key.h"

namespace kest::tui {

class TextArea {
 public:
  TextArea();

  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  // Width in cells of the text (at least 1). A row may take one cell more: for a
  // blank where it breaks, or for the cursor at the end of a full row.
  void SetWidth(int cells);
  int Width() const { return width_; }
  // Rows shown, between 1 and the maximum height.
  void SetHeight(int rows);
  int Height() const { return height_; }
  void SetMaxHeight(int rows);

  void Focus() { focused_ = true; }

  // The text, lines joined by LF.
  std::string Value() const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(std::string_view text);
  // Empties the text.
  void Reset();
  // Inserts at the cursor as if typed.
  void InsertString(std::string_view text);

  // Handles an editing key or a paste; false when the key means nothing here.
  bool Update(const Key& key);

  // Height() rows joined by LF, the cursor drawn in reverse video when focused;
  // the placeholder when the text is empty.
  std::string View();

  // The cursor as a line index and a byte offset in that line.
  std::size_t CursorLine() const { return line_; }
  std::size_t CursorByte() const { return col_; }

 private:
  struct RowPos {
    std::size_t row;  // the wrapped row of the line
    int cell;         // the column in cells
  };

  const std::vector<std::size_t>& wrap(std::size_t line) const;
  std::vector<std::size_t> computeWrap(std::size_t line) const;
  RowPos cursorPos() const;
  void placeCursor(std::size_t line, std::size_t row, int cell);
  void follow();
  void moveVertical(int dir);
  void moveWord(int dir);
  void deleteRange(std::size_t line0, std::size_t col0, std::size_t line1, std::size_t col1);
  std::string renderRow(std::size_t line, std::size_t from, std::size_t to, bool cursorHere) const;

  std::vector<std::string> lines_{std::string()};
  std::size_t line_ = 0, col_ = 0;  // the cursor
  int wantCell_ = -1;               // the column Up/Down aim for
  std::size_t topLine_ = 0, topRow_ = 0;  // the first row shown
  int width_ = 40, height_ = 1, maxHeight_ = 6;
  bool focused_ = false;
  std::string placeholder_;
  // Wrapped rows by line, valid until the next edit or width change: a view asks
  // for the cursor's line several times, and wrapping a long line is not cheap.
  mutable std::vector<std::pair<std::size_t, std::vector<std::size_t>>> wrapCache_;
};

}  // namespace kest::tui
