/*
 * Tests the suggestion list against the real command table, from matching through highlighting and
 * completion to the drawn text. Expected lists therefore depend on the names, order, usage and
 * descriptions in that table, and adding or rewording a command can change them. The helpers
 * reduce rows to their command names and look up single rows. Several tests feed one function's
 * result into another, as happens while a user types.
 */
#include "chat/slash_suggestions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display/style.h"

namespace kest::chat {
namespace {

using Commands = std::vector<std::string>;

Commands commandsOf(const std::vector<slashSuggestion>& rows) {
  Commands out;
  for (const slashSuggestion& r : rows) out.emplace_back(r.Command);
  return out;
}

// Returns a reference into the static table, so it stays valid after the call. An unknown command
// is recorded as a failure, and the first row is returned because the function must still return
// something.
const slashSuggestion& row(std::string_view command) {
  for (const slashSuggestion& r : slashSuggestionTable()) {
    if (r.Command == command) return r;
  }
  ADD_FAILURE() << "no row " << command;
  return slashSuggestionTable()[0];
}

TEST(SlashSuggestionsTest, MatchesByCommandThenByText) {
  // Within a case, command matches come before text matches. For "/mo", /model and /models lead,
  // and /recall follows because its description contains "memory".
  const struct {
    std::string value;
    Commands want;
  } cases[] = {
      {"/", {"/help", "/clear", "/tokens", "/status", "/copy", "/memory", "/wiki", "/recall"}},
      {"/mo", {"/model", "/models", "/clear", "/memory", "/recall", "/remember", "/approve", "/permissions"}},
      {"/MO", {"/model", "/models", "/clear", "/memory", "/recall", "/remember", "/approve", "/permissions"}},
      // Found through its usage, which holds the letter.
      {"/x", {"/exit"}},
      // Both groups together are cut to eight rows.
      {"/s", {"/status", "/sh", "/help", "/clear", "/tokens", "/copy", "/memory", "/wiki"}},
      {"/rem", {"/remember"}},
      {"/remember ", {"/remember"}},
      {"  /recall some query", {"/recall"}},
      {"/wiki\tfoo", {"/wiki", "/recall"}},
      {"/zzz", {}},
      {"", {}},
      {"   ", {}},
      {"hello /help", {}},
      {"/he\nmore", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(commandsOf(slashSuggestions(c.value)), c.want);
  }
}

TEST(SlashSuggestionsTest, TableLeavesOutTheHiddenSpellings) {
  // begin and end come from two separate calls, which works because both spans view the same
  // static vector.
  const Commands table = commandsOf({slashSuggestionTable().begin(), slashSuggestionTable().end()});
  // The count has to be raised when a command is added, which also guards against an alias
  // slipping in as a row of its own.
  EXPECT_EQ(table.size(), 20u);
  for (const char* hidden : {"/quit", "/cost"}) EXPECT_EQ(std::count(table.begin(), table.end(), hidden), 0);
}

TEST(SlashSuggestionsTest, HighlightFollowsTheCommand) {
  const auto slash = slashSuggestions("/");
  const auto mo = slashSuggestions("/mo");
  const auto mod = slashSuggestions("/mod");
  // The indices below rest on this order, so the test stops here if it differs.
  ASSERT_EQ(commandsOf(mod), (Commands{"/model", "/models", "/approve", "/permissions"}));
  const struct {
    std::string name;
    // References to the lists above, which outlive the table. The empty list given as {} is a
    // temporary whose life is extended to that of cases.
    const std::vector<slashSuggestion>& before;
    std::size_t index;
    const std::vector<slashSuggestion>& now;
    std::size_t want;
  } cases[] = {
      {"models kept at its new place", mo, 1, mod, 1},
      {"permissions moves up", mo, 7, mod, 3},
      {"status gone from the list", slash, 3, mod, 0},
      {"index past the old list", mo, 8, mod, 0},
      {"empty new list", mo, 2, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, /permissions is at 7 in the "/mo" list and at 3 in the "/mod" list, while index
    // 8 is just past the eight old rows and falls back to 0.
    EXPECT_EQ(keptSuggestionIndex(c.before, c.index, c.now), c.want);
  }
}

TEST(SlashSuggestionsTest, CompletionAddsABlankForAnArgument) {
  EXPECT_EQ(suggestionCompletion(row("/remember")), "/remember ");
  EXPECT_EQ(suggestionCompletion(row("/models")), "/models ");
  EXPECT_EQ(suggestionCompletion(row("/help")), "/help");
  // The completed text offers only the chosen command, and Enter then sends it.
  EXPECT_EQ(commandsOf(slashSuggestions(suggestionCompletion(row("/remember")))), Commands{"/remember"});
  // The added blank is trimmed before the comparison, so the text equals a whole command and is
  // not completed again.
  EXPECT_FALSE(shouldAcceptSlashSuggestion(suggestionCompletion(row("/remember"))));
}

TEST(SlashSuggestionsTest, EnterCompletesOnlyAPartialWord) {
  // Only the shape of the text and equality with a command count, not whether a command begins
  // with it: "/x" is accepted although it starts none. "/he\tx" is refused for its tab.
  const struct {
    std::string value;
    bool want;
  } cases[] = {
      {"/he", true},   {"  /he ", true}, {"/x", true},       {"/HELP", true},
      {"/help", false}, {"/help ", false}, {"/sh", false},   {"/recall q", false},
      {"/he\tx", false}, {"", false},     {"hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shouldAcceptSlashSuggestion(c.value), c.want);
  }
}

TEST(SlashSuggestionsTest, Render) {
  // Turns styling off so that the expected strings are plain text without escape sequences.
  display::SetColorEnabled(false);
  const std::vector<slashSuggestion> rows = {row("/help"), row("/recall")};
  EXPECT_EQ(renderSlashSuggestions(rows, 1, 80),
            "  /help                show commands and keys\n"
            "> /recall <query>      search memory and wiki");
  // Cut to the width less 4, and never below 24 bytes.
  EXPECT_EQ(renderSlashSuggestions(rows, 0, 30),
            "> /help                sho…\n"
            "  /recall <query>      sea…");
  // Width 10 would leave 6 bytes, so the floor of 24 applies. The marker takes 2, the padded usage
  // 20 and the blank 1, which leaves one byte of description; the ellipsis comes on top of the
  // limit.
  EXPECT_EQ(renderSlashSuggestions(rows, 0, 10),
            "> /help                s…\n"
            "  /recall <query>      s…");
  EXPECT_EQ(renderSlashSuggestions({}, 0, 80), "");
}

}  // namespace
}  // namespace kest::chat
