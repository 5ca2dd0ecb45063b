// The live area's frames: the view text laid out as terminal rows, and the bytes
// that turn the rows on screen into new ones. Both are pure, so the drawing rules
// are tested without a terminal.
//
// The program keeps one convention: after a frame is written the cursor rests in
// column 0 of the frame's last row (or, for an empty frame, where the frame would
// start). From there it can always find the live area's top again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kest::tui {

// The view as rows of at most width cells (width and height at least 1): lines
// are broken at the width (a wide character that does not fit starts the next
// row), tabs become four blanks, and only the bottom height rows are kept. SGR
// sequences are kept and carried over a break, so each row is styled on its own
// and ends with a reset when a style is open; other escape sequences and control
// characters are dropped. One trailing line feed ends the last line rather than
// starting an empty one; an empty view has no rows.
std::vector<std::string> LayoutFrame(std::string_view view, int width, int height);

// The bytes that change the frame on screen from oldRows to newRows, writing only
// the rows that differ: the cursor goes to the top of the old frame, changed rows
// are rewritten and their ends erased, rows the new frame no longer has are
// erased, and the cursor ends in column 0 of the new frame's last row. Empty when
// the frames are equal.
std::string DrawFrame(const std::vector<std::string>& oldRows, const std::vector<std::string>& newRows, int width);

// Moves from the resting place of a frame of rows to the frame's top, column 0.
std::string ToFrameTop(std::size_t rows);

// From the top row of a region of rows screen rows, erases them one by one and
// comes back to the top. Row by row rather than "erase to the end of the
// screen": some terminals (tmux among them) copy a screen cleared from its top
// corner into the scrollback, which would leave old frames there.
std::string EraseRows(int rows);

// The screen rows one row drawn at oldWidth takes once a reflowing terminal has
// re-wrapped it to newWidth (rows never join again when the terminal widens).
int ReflowedRows(std::string_view row, int oldWidth, int newWidth);
// The number of screen rows above the resting row that a frame drawn at oldWidth
// takes once re-wrapped to newWidth.
int RowsAboveAfterReflow(const std::vector<std::string>& rows, int oldWidth, int newWidth);

// Printed text as the terminal should get it: every line ending as CR LF, a line
// end added when the text does not end with one.
std::string PrintBytes(std::string_view text);

}  // namespace kest::tui
