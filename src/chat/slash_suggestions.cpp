/*
 * Computes the list of commands offered while the user types. The typed text is matched against
 * one fixed table, first by command and then by descriptive text, and the resulting rows are what
 * the highlight, completion and drawing functions work on. No function keeps the current list or
 * index; the caller passes them in each time. The table is the only lasting state and does not
 * change once built.
 */
#include "chat/slash_suggestions.h"

#include <algorithm>

#include "base/text.h"
#include "chat/reports.h"
#include "chat/slash_commands.h"
#include "display/styles.h"

namespace kest::chat {

namespace {

// Usage is padded to this many columns so that the descriptions line up.
constexpr std::size_t kUsageColumns = 20;
// A row is cut to the terminal width less this margin, and never below kMinRowBytes.
constexpr int kRowMargin = 4;
constexpr int kMinRowBytes = 24;

}  // namespace

std::span<const slashSuggestion> slashSuggestionTable() {
  // Built on the first call and kept for the life of the program, so the returned span stays
  // valid. The rows hold views, so the text behind slashCommands() must stay in place too.
  static const std::vector<slashSuggestion> rows = [] {
    std::vector<slashSuggestion> out;
    for (const SlashEntry& e : slashCommands()) out.push_back({e.name, e.usage, e.suggestion});
    return out;
  }();
  return rows;
}

std::vector<slashSuggestion> slashSuggestions(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  if (trimmed.empty() || !trimmed.starts_with('/') || trimmed.find('\n') != std::string_view::npos) return {};
  std::string word = ToLower(trimmed);
  // Without a blank find_first_of gives npos, and min then keeps the whole word. "/recall some
  // query" becomes "/recall".
  word.resize(std::min(word.size(), word.find_first_of(" \t")));
  const std::string_view term = std::string_view(word).substr(1);

  std::vector<slashSuggestion> byCommand;
  std::vector<slashSuggestion> byText;
  for (const slashSuggestion& row : slashSuggestionTable()) {
    // The else below puts a row into one group at most, so joining them yields no duplicates.
    if (ToLower(row.Command).starts_with(word)) {
      byCommand.push_back(row);
    } else if (!term.empty() && ToLower(std::string(row.Usage) + " " + std::string(row.Desc)).contains(term)) {
      byText.push_back(row);
    }
  }
  byCommand.insert(byCommand.end(), byText.begin(), byText.end());
  // Cut after joining, so text matches only fill the places left over: "/mo" has two command
  // matches and room for six others.
  if (byCommand.size() > kMaxSlashSuggestions) byCommand.resize(kMaxSlashSuggestions);
  return byCommand;
}

std::size_t keptSuggestionIndex(const std::vector<slashSuggestion>& before, std::size_t beforeIndex,
                                const std::vector<slashSuggestion>& now) {
  if (beforeIndex >= before.size()) return 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].Command == before[beforeIndex].Command) return i;
  }
  return 0;
}

std::string suggestionCompletion(const slashSuggestion& row) {
  std::string out(row.Command);
  if (row.Usage.contains(' ')) out += ' ';
  return out;
}

bool shouldAcceptSlashSuggestion(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  if (trimmed.empty() || trimmed.find_first_of(" \t") != std::string_view::npos) return false;
  for (const slashSuggestion& row : slashSuggestionTable()) {
    // Compared with case, so "/HELP" does not count as whole and Enter completes it to "/help".
    if (row.Command == trimmed) return false;
  }
  return trimmed.starts_with('/');
}

std::string renderSlashSuggestions(const std::vector<slashSuggestion>& rows, std::size_t highlighted, int width) {
  // The floor is applied while the value is still signed; a width below 4 would otherwise wrap to
  // a huge size. Width 30 gives 26 bytes, width 10 gives 24.
  const std::size_t maxBytes = static_cast<std::size_t>(std::max(width - kRowMargin, kMinRowBytes));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string line = std::string(i == highlighted ? "> " : "  ") + padRight(rows[i].Usage, kUsageColumns) +
                             " " + std::string(rows[i].Desc);
    // Cut before styling, so escape sequences are neither counted nor split.
    lines.push_back(display::DimStyle.Render(trimTo(line, maxBytes)));
  }
  return Join(lines, "\n");
}

}  // namespace kest::chat
