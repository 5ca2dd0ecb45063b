/*
 * Decides whether a mutating tool call may go ahead. The three approve methods share one pattern:
 * wantsApproval and the remembered keys can let the call pass without a question, otherwise the
 * approver is asked and its answer goes through read. An empty result means go ahead, and a text
 * is the refusal.
 */
#include "agent/permissions.h"

#include "agent/agent.h"

namespace kest::agent {

namespace {

// Any answer but Deny and AllowAlways allows the one call.
enum class verdict { deny, once, always };

verdict read(ApprovalDecision d) {
  // Switching on the integer sends values outside the enumerators to default: an answer of 7
  // allows the call once.
  switch (static_cast<int>(d)) {
    case static_cast<int>(ApprovalDecision::Deny):
      return verdict::deny;
    case static_cast<int>(ApprovalDecision::AllowAlways):
      return verdict::always;
    default:
      return verdict::once;
  }
}

}  // namespace

PermissionMode Agent::permissionMode() const { return Permission.empty() ? PermissionFullAuto : Permission; }

bool Agent::actionAllowed() const { return permissionMode() != PermissionReadOnly; }

// With auto-safe and no approver, a write falls through to the last line and needs no question,
// while a command does. Read-only isn't refused here, so actionAllowed has to be asked separately.
bool Agent::wantsApproval(std::string_view kind) const {
  PermissionMode mode = permissionMode();
  if (mode == PermissionAsk) return true;
  if (mode == PermissionAutoSafe && kind != kApproveWrite) return true;
  // full-auto, and any mode name this program does not know.
  return Approver != nullptr;
}

std::optional<std::string> Agent::approveWrite(const std::string& relPath, const std::string& oldContent,
                                               const std::string& newContent) {
  if (!wantsApproval(kApproveWrite) || autoApprovedFiles.contains(relPath)) return std::nullopt;
  // Only ask mode gets here, since the other modes want no approval for a write without an
  // approver.
  if (Approver == nullptr) return std::string(kNoWriteApprover);
  switch (read(Approver->ApproveWrite(relPath, oldContent, newContent))) {
    case verdict::deny:
      return std::string(kWriteDenied);
    case verdict::always:
      autoApprovedFiles.insert(relPath);
      break;
    case verdict::once:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> Agent::approveCommand(const std::string& command) {
  if (!wantsApproval(kApproveCommand) || autoApprovedCmds.contains(command)) return std::nullopt;
  // The cast gives null both without an approver and with one that can't answer for commands, so
  // one test covers the two.
  auto* asker = dynamic_cast<CommandApprover*>(Approver.get());
  if (asker == nullptr) return std::string(kNoCommandApprover);
  switch (read(asker->ApproveCommand(command))) {
    case verdict::deny:
      return std::string(kCommandDenied);
    case verdict::always:
      autoApprovedCmds.insert(command);
      break;
    case verdict::once:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> Agent::approveAction(const std::string& tool, const std::string& target,
                                                std::string_view kind, const std::string& key) {
  // The key is what gets remembered; the user is shown tool and target.
  if (!wantsApproval(kind) || autoApprovedActs.contains(key)) return std::nullopt;
  auto* asker = dynamic_cast<ActionApprover*>(Approver.get());
  if (asker == nullptr) return std::string(kNoActionApprover);
  switch (read(asker->ApproveAction(tool, target))) {
    case verdict::deny:
      return std::string(kActionDenied);
    case verdict::always:
      autoApprovedActs.insert(key);
      break;
    case verdict::once:
      break;
  }
  return std::nullopt;
}

}  // namespace kest::agent
