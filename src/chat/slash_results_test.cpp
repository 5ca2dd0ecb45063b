/*
 * Checks the slash command answers word for word, so a change of wording must be made here too.
 * The functions are called directly with made-up meters, statuses and modes, which needs neither a
 * chat model nor a clipboard or project directory. Where a command is used repeatedly, the test
 * feeds one result into the next call, as the chat model does with its stored state.
 */
#include "chat/slash_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::chat {
namespace {

constexpr std::string_view kInputNote =
    "\nprovider-reported input includes Kest's system prompt, tool schemas, safety/verification instructions, "
    "and loaded project context";

TEST(SlashResultsTest, Tokens) {
  // A meter that has counted nothing still gives the full answer, with zeros and the note.
  EXPECT_EQ(tokensResult({}), "session billed tokens: 0 (in 0 / out 0)" + std::string(kInputNote));
  display::TokenMeter meter;
  // The total is the sum of both counts, 1,234,567 + 8,901 = 1,243,468, and the figures are large
  // enough to show the grouping by commas.
  meter.Add(1234567, 8901);
  EXPECT_EQ(tokensResult(meter),
            "session billed tokens: 1,243,468 (in 1,234,567 / out 8,901)" + std::string(kInputNote));
}

TEST(SlashResultsTest, CopyAndRemember) {
  const Status ok;
  const Status failed = Fail("no clipboard program found");
  EXPECT_EQ(copyResult("", ok), "nothing to copy yet");
  // The same answer despite a failed status shows that empty prose is decided before the status is
  // looked at.
  EXPECT_EQ(copyResult("", failed), "nothing to copy yet");
  // Characters, not bytes.
  EXPECT_EQ(copyResult("héllo", ok), "copied 5 characters to the clipboard");
  EXPECT_EQ(copyResult("hello", failed), "copy failed: no clipboard program found");
  EXPECT_EQ(rememberResult(ok), "saved to .kest/memory.md");
  EXPECT_EQ(rememberResult(Fail("read-only file system")), "memory update failed: read-only file system");
}

TEST(SlashResultsTest, ApprovalToggleAndPermissions) {
  // Twice from off (say in auto-safe): on and asking, then off and automatic.
  const ApprovalToggle on = toggleApproval(false);
  EXPECT_TRUE(on.approveMode);
  EXPECT_EQ(on.permission, agent::PermissionAsk);
  EXPECT_EQ(on.result, "approval mode ON — file writes and shell commands will ask for approval");
  // Takes the state returned by the first call, so this stands for typing /approve a second time.
  const ApprovalToggle off = toggleApproval(on.approveMode);
  EXPECT_FALSE(off.approveMode);
  EXPECT_EQ(off.permission, agent::PermissionFullAuto);
  EXPECT_EQ(off.result, "approval mode OFF — writes apply automatically (undo with /rollback)");

  EXPECT_EQ(permissionsResult(agent::PermissionAutoSafe),
            "permission mode: auto-safe (full-auto, auto-safe, ask, read-only)");
  EXPECT_EQ(permissionSetResult(agent::PermissionReadOnly), "permission mode set to read-only");
  EXPECT_TRUE(approveModeFor(agent::PermissionAsk));
  // Covers the other three modes, so that ask is shown to be the sole one that turns the toggle
  // on; the name tells which mode failed.
  for (agent::PermissionMode m : {agent::PermissionFullAuto, agent::PermissionAutoSafe, agent::PermissionReadOnly}) {
    EXPECT_FALSE(approveModeFor(m)) << m.name;
  }
}

TEST(SlashResultsTest, EngineAndModelOverview) {
  EXPECT_EQ(engineResult("openai/gpt-5"), "engine: openai/gpt-5 (use /model to switch)");
  const std::vector<std::string> want = {
      "model: openai/gpt-5",
      "project model: —",
      "suggestions:\n* gpt-5 - GPT-5",
      "usage: /model <model-id> - switch this project without re-entering credentials",
  };
  EXPECT_EQ(modelOverviewResults("openai/gpt-5", "", "* gpt-5 - GPT-5"), want);
  // Row 1 is the project model, the one row that depends on the pinned name: a name given replaces
  // the dash.
  EXPECT_EQ(modelOverviewResults("openai/gpt-5", "gpt-4o", "x")[1], "project model: gpt-4o");
}

}  // namespace
}  // namespace kest::chat
