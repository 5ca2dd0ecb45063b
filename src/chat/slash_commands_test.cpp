/*
 * Checks the slash commands from three sides: what parseSlash makes of a typed line, whether the
 * command table agrees with itself, and the exact text shown to the user. The parsing tests
 * compare literal lines with the expected row, argument and refusal. The table test walks the rows
 * and holds each against the parser, the help text and the suggestions, so a new row is covered
 * without a new case. The help text is also compared whole, and that literal has to be edited
 * along with the table. Tests that look at rendered output turn color off first.
 */
#include "chat/slash_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "chat/slash_suggestions.h"
#include "display/style.h"

namespace kest::chat {
namespace {

// One line as typed and what parseSlash should make of it. For a case with a refusal, arg is not
// compared.
struct ParseCase {
  std::string input;
  bool running;
  std::string command;  // the row's name; "" for none
  std::string arg;
  std::string refusal;
};

TEST(ParseSlashTest, CommandsArgumentsAndRefusals) {
  const ParseCase cases[] = {
      // The word is compared exactly; anything after a word-less command is ignored.
      {"/help", false, "/help", "", ""},
      {"/help me please", false, "/help", "", ""},
      {"/HELP", false, "", "", "unknown command /HELP — see /help"},
      {"/frobnicate now", false, "", "", "unknown command /frobnicate — see /help"},
      {"/recallx foo", false, "", "", "unknown command /recallx — see /help"},
      {"/quit", true, "/exit", "", ""},
      {"/exit", true, "/exit", "", ""},
      {"/cost", false, "/tokens", "", ""},
      // The rest of the line, trimmed, blanks inside kept.
      {"/recall", false, "/recall", "", "usage: /recall <query>"},
      {"/recall   build  cache  ", false, "/recall", "build  cache", ""},
      {"/remember", false, "/remember", "", "usage: /remember <note>"},
      {"/remember use ninja", true, "/remember", "use ninja", ""},
      {"/sh", false, "/sh", "", "usage: /sh <command>"},
      {"/sh\tls -la | wc -l", true, "/sh", "ls -la | wc -l", ""},
      {"/models", false, "/models", "", ""},
      {"/models claude sonnet", false, "/models", "claude sonnet", ""},
      // /model answers without an argument, but never while a task runs.
      {"/model", false, "/model", "", ""},
      {"/model  gpt-5 ", false, "/model", "gpt-5", ""},
      {"/model", true, "/model", "", "cannot switch models while a task is running"},
      {"/model gpt-5", true, "/model", "", "cannot switch models while a task is running"},
      // /rollback takes one word; being busy is told before the missing number.
      {"/rollback", false, "/rollback", "", "usage: /rollback <n> — see /history for snapshot numbers"},
      {"/rollback 3 please", false, "/rollback", "3", ""},
      {"/rollback", true, "/rollback", "", "cannot roll back while a task is running"},
      {"/rollback 2", true, "/rollback", "", "cannot roll back while a task is running"},
      {"/clear", false, "/clear", "", ""},
      {"/clear", true, "/clear", "", "cannot clear while a task is running"},
      {"/permissions", false, "/permissions", "", ""},
      {"/permissions bogus", false, "/permissions", "bogus",
       "usage: /permissions full-auto|auto-safe|ask|read-only"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input + (c.running ? " (running)" : ""));
    const SlashCommand cmd = parseSlash(c.input, c.running);
    // An unknown word leaves entry null, so it is read as "" here. An alias is reported under its
    // row's name, which is why "/quit" expects "/exit".
    EXPECT_EQ(cmd.entry == nullptr ? "" : cmd.entry->name, c.command);
    EXPECT_EQ(cmd.refusal, c.refusal);
    // A refused command may still hold an argument: "/permissions bogus" keeps "bogus" next to its
    // usage text, while a busy refusal returns before arg is filled.
    if (c.refusal.empty()) {
      EXPECT_EQ(cmd.arg, c.arg);
    }
  }
}

// The mode word is accepted in capitals, unlike the command word, and a word after it is ignored.
TEST(ParseSlashTest, PermissionWordNamesTheMode) {
  const struct {
    std::string input;
    agent::PermissionMode mode;
  } cases[] = {
      {"/permissions ask", agent::PermissionAsk},
      {"/permissions AUTO-SAFE", agent::PermissionAutoSafe},
      {"/permissions read-only extra", agent::PermissionReadOnly},
      {"/permissions full-auto", agent::PermissionFullAuto},
      {"/permissions", agent::PermissionMode{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Running is true here, so the empty refusals also show that the mode can be changed during a
    // task.
    const SlashCommand cmd = parseSlash(c.input, true);
    EXPECT_EQ(cmd.refusal, "");
    EXPECT_EQ(cmd.permission, c.mode);
  }
}

TEST(ParseSlashTest, OnlyClearRollbackAndModelRefuseWhileRunning) {
  for (const SlashEntry& entry : slashCommands()) {
    SCOPED_TRACE(std::string(entry.name));
    // The word "ask" suits every argument kind: it is a valid mode, a non-empty argument for the
    // kinds that need one, and ignored by the rest. Any refusal must therefore come from the row's
    // busy text.
    const SlashCommand cmd = parseSlash(std::string(entry.name) + " ask", true);
    // Comparing addresses works because each call of slashCommands returns the same static table.
    EXPECT_EQ(cmd.entry, &entry);
    const bool refuses = entry.name == "/clear" || entry.name == "/rollback" || entry.name == "/model";
    EXPECT_EQ(!cmd.refusal.empty(), refuses) << cmd.refusal;
  }
}

// The text after a row's word: one its argument kind accepts.
std::string argumentFor(SlashArg arg) { return arg == SlashArg::Mode ? " ask" : " 1"; }

// A listed line: indent, usage, at least one blank, description. Returns the
// column the description starts at, or 0 when the line is not that.
std::size_t descriptionColumn(std::string_view line, std::string_view indent, std::string_view usage,
                              std::string_view desc) {
  // The blank at the end of head is the one that must separate usage and description; further
  // padding is checked as the gap.
  const std::string head = std::string(indent) + std::string(usage) + " ";
  // The size test keeps head and description from overlapping in the line. Without it the unsigned
  // subtraction below could wrap around to a huge length.
  if (!line.starts_with(head) || !line.ends_with(desc) || line.size() < head.size() + desc.size()) return 0;
  const std::string_view gap = line.substr(head.size(), line.size() - head.size() - desc.size());
  // An empty gap also gives npos, so a single blank is enough, as after "/remember <note>" in the
  // help text.
  if (gap.find_first_not_of(' ') != std::string_view::npos) return 0;
  // Counted in characters rather than bytes, so text outside ASCII does not shift the column. A
  // real match cannot give 0, as head holds at least one blank.
  return RuneCount(line) - RuneCount(desc);
}

// Every row can be typed and is carried out by its own handler, and /help and the
// suggestions list it under a usage that begins with its word, with the
// descriptions in one column.
TEST(SlashTableTest, RowsAreReachableAndListed) {
  // Styling would put escape sequences into the lines, and the comparisons by prefix and column
  // below would fail.
  display::SetColorEnabled(false);
  const std::span<const SlashEntry> table = slashCommands();
  const std::vector<std::string> help = Split(slashHelpText(), "\n");
  // Guards the indexing that follows. The heading is help[0], the 20 rows are help[1] to help[20],
  // and the blank line is help[21].
  ASSERT_GT(help.size(), table.size() + 1);
  EXPECT_EQ(help[0], "commands:");
  EXPECT_EQ(help[table.size() + 1], "") << "one help line per row";
  const std::span<const slashSuggestion> offered = slashSuggestionTable();
  ASSERT_EQ(offered.size(), table.size());
  const std::vector<std::string> rendered = Split(renderSlashSuggestions({offered.begin(), offered.end()}, 0, 500), "\n");
  ASSERT_EQ(rendered.size(), table.size());

  std::set<std::string_view> words;
  std::size_t helpColumn = 0, suggestionColumn = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const SlashEntry& row = table[i];
    SCOPED_TRACE(std::string(row.name));
    ASSERT_NE(row.handler, nullptr);
    // Pointers to members can be compared for equality but not ordered, so they cannot go into a
    // set as the words do. Each handler is compared with those of the earlier rows instead.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(table[j].handler, row.handler) << "same handler as " << table[j].name;

    for (std::string_view word : {row.name, row.alias}) {
      if (word.empty()) continue;
      EXPECT_TRUE(word.starts_with('/')) << word;
      // parseSlash looks up only the first word of the line, so a name with a blank in it could
      // never be matched.
      EXPECT_EQ(word.find_first_of(" \t"), std::string_view::npos) << word;
      // The set spans names and aliases of all rows. The lookup returns the first match, so a
      // repeated word would hide the later row.
      EXPECT_TRUE(words.insert(word).second) << word << " is used twice";
      const SlashCommand typed = parseSlash(std::string(word) + argumentFor(row.arg), false);
      EXPECT_EQ(typed.entry, &row) << word;
      EXPECT_EQ(typed.refusal, "") << word;
    }

    // What must be checked has its answer for when it is missing or unusable.
    const bool required = row.arg == SlashArg::Rest || row.arg == SlashArg::Word;
    // Holds in both directions: a row whose argument is never refused must not carry a usage
    // answer either.
    EXPECT_EQ(!row.badArgument.empty(), required || row.arg == SlashArg::Mode);
    if (!row.badArgument.empty()) {
      EXPECT_TRUE(row.badArgument.starts_with("usage: " + std::string(row.name) + " ")) << row.badArgument;
    }
    if (required) {
      EXPECT_EQ(parseSlash(row.name, false).refusal, row.badArgument);
    }

    // Completion adds a blank after the word exactly when the command takes more.
    EXPECT_EQ(row.usage.contains(' '), row.arg != SlashArg::None) << row.usage;
    for (std::string_view usage : {row.usage, row.helpUsage}) {
      // The blank after the name matters: without it, "/models [query]" would pass as a usage of
      // /model.
      EXPECT_TRUE(usage == row.name || usage.starts_with(std::string(row.name) + " ")) << usage;
    }

    const std::size_t h = descriptionColumn(help[i + 1], "  ", row.helpUsage, row.help);
    EXPECT_NE(h, 0u) << help[i + 1];
    // The first row sets the column that the others must share. For /help that is 2 of indent plus
    // 17 of padding, 19.
    if (i == 0) helpColumn = h;
    EXPECT_EQ(h, helpColumn) << help[i + 1];
    // The first suggestion is rendered as the selected one, so it starts with "> " in place of two
    // blanks.
    const std::size_t s = descriptionColumn(rendered[i], i == 0 ? "> " : "  ", row.usage, row.suggestion);
    EXPECT_NE(s, 0u) << rendered[i];
    if (i == 0) suggestionColumn = s;
    EXPECT_EQ(s, suggestionColumn) << rendered[i];
    // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
    EXPECT_EQ(offered[i], (slashSuggestion{row.name, row.usage, row.suggestion}));
    // Typed whole, the command is the row highlighted.
    const std::vector<slashSuggestion> listed = slashSuggestions(row.name);
    ASSERT_FALSE(listed.empty());
    // This matters most for /model, which is also the beginning of /models: the exact word has to
    // come first.
    EXPECT_EQ(listed.front().Command, row.name);
  }
  // An alias is a spelling for those who know it: neither listed nor offered.
  for (const SlashEntry& row : table) {
    if (row.alias.empty()) continue;
    for (const std::string& line : help) EXPECT_FALSE(line.starts_with("  " + std::string(row.alias))) << line;
    for (const slashSuggestion& s : offered) EXPECT_NE(s.Command, row.alias);
  }
}

TEST(SlashHelpTest, WholeText) {
  const std::string want =
      "commands:\n"
      "  /help            show this help\n"
      "  /clear           clear the conversation (Ctrl+L clears the screen only)\n"
      "  /tokens          session token usage\n"
      "  /status          show engine, safety, memory, and run state\n"
      "  /copy            copy the last response to the clipboard\n"
      "  /memory          show project memory\n"
      "  /wiki            list Kest wiki documents\n"
      "  /recall <query>  search Kest memory and wiki\n"
      "  /remember <note> save a note to project memory\n"
      "  /history         list undo snapshots\n"
      "  /rollback <n>    restore the project to snapshot n\n"
      "  /runs            list recent verification ledgers\n"
      "  /audit           show recent tool activity\n"
      "  /approve         toggle file-write and shell-command approval mode\n"
      "  /permissions     show/set full-auto, auto-safe, ask, or read-only\n"
      "  /engine          show the active AI engine\n"
      "  /model <id>      switch this project's model\n"
      "  /models [query]  list suggested models\n"
      "  /sh <command>    run a shell command yourself\n"
      "  /exit            quit\n"
      "\n"
      "keys:\n"
      "  Enter            send\n"
      "  Tab              complete slash command\n"
      "  Alt+Enter        insert a newline\n"
      "  Ctrl+D           send\n"
      "  Ctrl+V           paste\n"
      "  Esc              cancel the running task\n"
      "  Ctrl+C           cancel task / quit";
  EXPECT_EQ(slashHelpText(), want);
}

// In the last case the title sequence, from \x1b]0; to \x07, and the screen clearing \x1b[2J
// vanish whole, leaving only the "x" between them. The second case shows that an inner line feed
// survives and that the following line gets no mark.
TEST(SlashResultLineTest, MarksTheFirstLineAndStripsControls) {
  display::SetColorEnabled(false);
  const struct {
    std::string result;
    std::string want;
  } cases[] = {
      {"saved to .kest/memory.md", "· saved to .kest/memory.md\n"},
      {"model: openai\nproject model: —", "· model: openai\nproject model: —\n"},
      {"engine: \x1b]0;pwned\x07x\x1b[2J (use /model to switch)", "· engine: x (use /model to switch)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(slashResultLine(c.result), c.want);
}

}  // namespace
}  // namespace kest::chat
