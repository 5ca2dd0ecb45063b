// The chat's file diff view: a framed, coloured line diff of one file, headed by
// its path and the numbers of added and removed lines, with long unchanged
// stretches folded, at most 80 lines, and lines cut to the terminal's width. It is
// a text the chat prints above its live area when a write is asked for or done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::chat {

// One line of the view.
struct diffLine {
  std::int32_t kind = ' ';  // '+' added, '-' removed, ' ' unchanged
  std::string text;         // the line without its line feed
  bool operator==(const diffLine&) const = default;
};

// The lines of the line diff of oldContent and newContent, in file order; inside
// each changed stretch the removed lines come before the added ones.
std::vector<diffLine> computeDiff(std::string_view oldContent, std::string_view newContent);

// The framed view at a terminal width of width columns. An empty oldContent is a
// new file: every line of newContent is shown as added. File text and path are
// shown with their control characters visible (the user approves what they see).
std::string renderFileDiff(std::string_view path, std::string_view oldContent, std::string_view newContent,
                           int width);

}  // namespace kest::chat
