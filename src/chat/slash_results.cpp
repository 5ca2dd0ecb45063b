/*
 * Turns the state or outcome of a slash command into the text shown to the user. The functions
 * have no effects of their own: the caller appends the note or fills the clipboard first and
 * passes in the Status, which becomes either a success text or one carrying the error's message.
 * toggleApproval likewise only returns the new state, and the caller must store it. Engine and
 * model names are stripped to a single line before they are put into an answer.
 */
#include "chat/slash_results.h"

#include "base/text.h"
#include "display/format.h"
#include "display/sanitize.h"

namespace kest::chat {

std::string tokensResult(const display::TokenMeter& meter) {
  return "session billed tokens: " + display::FormatCommas(meter.TotalSessionTokens()) + " (in " +
         display::FormatCommas(meter.SessionInputTokens) + " / out " +
         display::FormatCommas(meter.SessionOutputTokens) +
         ")\nprovider-reported input includes Kest's system prompt, tool schemas, safety/verification "
         "instructions, and loaded project context";
}

std::string copyResult(std::string_view prose, const Status& written) {
  if (prose.empty()) return "nothing to copy yet";
  if (!written) return "copy failed: " + written.error().message();
  // Counts characters rather than bytes: "héllo" takes six bytes in UTF-8 but is reported as 5.
  return "copied " + std::to_string(RuneCount(prose)) + " characters to the clipboard";
}

std::string rememberResult(const Status& appended) {
  if (!appended) return "memory update failed: " + appended.error().message();
  return "saved to .kest/memory.md";
}

ApprovalToggle toggleApproval(bool approveMode) {
  if (approveMode) {
    // The earlier mode is not remembered: from auto-safe, two toggles end in full-auto.
    return {false, agent::PermissionFullAuto,
            "approval mode OFF — writes apply automatically (undo with /rollback)"};
  }
  return {true, agent::PermissionAsk, "approval mode ON — file writes and shell commands will ask for approval"};
}

std::string permissionsResult(agent::PermissionMode current) {
  return "permission mode: " + std::string(current.name) + " (full-auto, auto-safe, ask, read-only)";
}

std::string permissionSetResult(agent::PermissionMode mode) {
  return "permission mode set to " + std::string(mode.name);
}

// Read-only also gives false, so an /approve after it goes through toggleApproval(false) and
// changes the mode to ask.
bool approveModeFor(agent::PermissionMode mode) { return mode == agent::PermissionAsk; }

std::string engineResult(std::string_view engineName) {
  return "engine: " + display::StripLine(engineName) + " (use /model to switch)";
}

std::vector<std::string> modelOverviewResults(std::string_view engineName, std::string_view pinnedModel,
                                              std::string_view suggestions) {
  return {
      "model: " + display::StripLine(engineName),
      "project model: " + (pinnedModel.empty() ? std::string("—") : display::StripLine(pinnedModel)),
      "suggestions:\n" + std::string(suggestions),
      "usage: /model <model-id> - switch this project without re-entering credentials",
  };
}

}  // namespace kest::chat
