#include "chat/slash_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "display/style.h"

namespace kest::chat {
namespace {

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
    EXPECT_EQ(cmd.entry == nullptr ? "" : cmd.entry->name, c.command);
    EXPECT_EQ(cmd.refusal, c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(cmd.arg, c.arg);
    }
  }
}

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
    const SlashCommand cmd = parseSlash(c.input, true);
    EXPECT_EQ(cmd.refusal, "");
    EXPECT_EQ(cmd.permission, c.mode);
  }
}

TEST(ParseSlashTest, OnlyClearRollbackAndModelRefuseWhileRunning) {
  for (const SlashEntry& entry : slashCommands()) {
    SCOPED_TRACE(std::string(entry.name));
    const SlashCommand cmd = parseSlash(std::string(entry.name) + " ask", true);
    EXPECT_EQ(cmd.entry, &entry);
    const bool refuses = entry.name == "/clear" || entry.name == "/rollback" || entry.name == "/model";
    EXPECT_EQ(!cmd.refusal.empty(), refuses) << cmd.refusal;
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
