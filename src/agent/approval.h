// The questions the agent asks its user before it changes something, and the
// answers. An Agent holds one Approver; whether that object can also answer
// command and action questions is asked of it at the moment of each question, so
// a caller implements only the kinds it wants to be asked.
#pragma once

#include <string>

namespace kest::agent {

// An approver's answer. Any value other than Deny and AllowAlways counts as
// AllowOnce (an approver may return any int, as static_cast<ApprovalDecision>(n)).
enum class ApprovalDecision : int {
  Deny = 0,
  AllowOnce = 1,
  // Allow this call and every later one with the same key for the rest of the
  // Agent's life.
  AllowAlways = 2,
};

// Answers questions about file writes. The path is project-relative with "/"
// separators; oldContent is empty for a new file. Called on the run's thread,
// which waits for the answer.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual ApprovalDecision ApproveWrite(const std::string& path, const std::string& oldContent,
                                        const std::string& newContent) = 0;
};

// Answers questions about shell commands (the command exactly as the model sent it).
class CommandApprover {
 public:
  virtual ~CommandApprover() = default;
  virtual ApprovalDecision ApproveCommand(const std::string& command) = 0;
};

// Answers questions about other actions: deleting a file, setting up the project,
// running a verification. The target is what the user is shown.
class ActionApprover {
 public:
  virtual ~ActionApprover() = default;
  virtual ApprovalDecision ApproveAction(const std::string& tool, const std::string& target) = 0;
};

}  // namespace kest::agent
