// The list of slash commands shown above the status line while the user types a
// command: which rows match the typed text, which row stays highlighted as the
// text changes, what Tab or Enter completes, and how the list is drawn. The key
// handling owns the list and the highlighted index; these functions only compute.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::chat {

struct slashSuggestion {
  std::string_view Command;  // "/recall"
  std::string_view Usage;    // "/recall <query>"
  std::string_view Desc;     // "search memory and wiki"
  bool operator==(const slashSuggestion&) const = default;
};

// The most rows shown at once.
inline constexpr std::size_t kMaxSlashSuggestions = 8;

// The commands offered, in the order shown: a row of slashCommands() each, its
// alias left out.
std::span<const slashSuggestion> slashSuggestionTable();

// The rows for the text area's value, at most kMaxSlashSuggestions: none unless
// the trimmed value begins with "/" and holds no line feed. Rows whose command
// begins with the typed word (lower-cased, cut at the first blank or tab) come
// first; after them, rows whose usage and description hold the word without its
// "/", both in table order.
std::vector<slashSuggestion> slashSuggestions(std::string_view value);

// The index to highlight in now after the list changed from before, where
// beforeIndex was highlighted: the same command when now still holds it, else 0.
std::size_t keptSuggestionIndex(const std::vector<slashSuggestion>& before, std::size_t beforeIndex,
                                const std::vector<slashSuggestion>& now);

// The text area's value once row is applied: its command, and a blank after it
// when it takes an argument.
std::string suggestionCompletion(const slashSuggestion& row);

// Whether Enter on value completes the highlighted row instead of sending: a
// single word beginning with "/" that is not already a whole command.
bool shouldAcceptSlashSuggestion(std::string_view value);

// The list as the live view shows it for a terminal width columns wide, each row
// dimmed and cut to the width less 4 (at least 24 bytes), the highlighted row
// marked with "> "; an empty list gives "".
std::string renderSlashSuggestions(const std::vector<slashSuggestion>& rows, std::size_t highlighted, int width);

}  // namespace kest::chat
