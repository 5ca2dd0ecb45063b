// A started command's process group, and the one set that knows every group kest
// started that still runs.
//
// Every command runs in a session of its own, so its group ID is the leader's
// process ID. Killing takes the whole tree: the members of the group and of the
// session, and, transitively, their children, also those that left both (setsid),
// each round collected from /proc before anything is signalled, until a round finds
// nothing new. A group is never signalled once its leader has been reaped: its ID
// could then name someone else's group. Wait marks the group ended under the same
// lock that Kill takes, and only then reaps the leader.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kest::shell {

class ProcessGroup {
 public:
  // leader: a child of this process that leads its own session and group.
  explicit ProcessGroup(pid_t leader) : leader_(leader) {}
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  pid_t Leader() const { return leader_; }

  // Kills the whole tree with SIGKILL, unless the leader has been reaped. True when
  // it signalled.
  bool Kill();

  // Waits for the leader to end, marks the group ended and reaps the leader.
  // Returns the wait status (see waitpid), or -1 with errno set when waiting failed.
  int Wait();

 private:
  const pid_t leader_;
  std::mutex mu_;
  bool ended_ = false;
};

// The groups started and not yet reaped, process-wide: what kest's exit kills.
class GroupSet {
 public:
  void Add(const std::shared_ptr<ProcessGroup>& group);
  void Remove(const ProcessGroup* group);
  // Kills every group still in the set; returns how many were signalled.
  int KillAll();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<const ProcessGroup*, std::shared_ptr<ProcessGroup>> groups_;
};

// The process-wide set. Its first use also arranges that a normal exit of the
// program (exit() or a return from main) kills what is left in it.
GroupSet& RunningGroups();

// Kills the tree of the group pgid (see above) without any check; the caller makes
// sure the ID still names the group it started.
void KillTree(pid_t pgid);

}  // namespace kest::shell
