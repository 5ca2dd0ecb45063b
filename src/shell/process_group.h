// A started command's process group, and the one set that knows every group kest
// started that still has a process in it.
//
// Every command runs in a session of its own, so its group ID is the leader's
// process ID. Killing takes the whole tree: the members of the group and of the
// session, and, transitively, their children, also those that left both (setsid),
// each round collected from /proc before anything is signalled, until a round finds
// nothing new.
//
// kest is the reaper of its own orphans (a child subreaper): a process of a
// command's tree whose parent ends is handed to kest, not to init, so it never
// leaves kest's sight. An adopted orphan that has ended is reaped by the set's
// Sweep; one that still runs when kest exits is killed with its tree. Only children
// that lead no group kest waits for are reaped there, and only those of other
// sessions than kest's own: a program started outside this package (the clipboard
// tools) is left to whoever started it.
//
// The group ID is ours while any process still carries it as its group or session
// (the kernel gives no new process that ID until then). So a group whose leader has
// been reaped stays in the set, and is signalled at exit, for as long as /proc shows
// a member; an empty one is dropped and never signalled again. Wait marks the leader
// reaped under the same lock that Kill takes.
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

  // Waits for the leader to end and reaps it; the group stays in RunningGroups()
  // until nothing is left of it. Returns the wait status (see waitpid), or -1 with
  // errno set when waiting failed.
  int Wait();

  // True once Wait has reaped the leader.
  bool LeaderReaped();

 private:
  const pid_t leader_;
  std::mutex mu_;
  bool reaped_ = false;
};

// The groups started that still have a process in them, and the reaping of the
// orphans they leave: what kest's exit kills.
class GroupSet {
 public:
  // Held across starting a child and entering its group with Add, so that a sweep
  // never takes a new child that ended at once for an orphan and reaps it.
  std::unique_lock<std::mutex> HoldSweeps();
  void Add(const std::shared_ptr<ProcessGroup>& group);
  // Reaps the adopted orphans that have ended and drops the groups whose leader
  // has been reaped and in which no process is left.
  void Sweep();
  // Kills every group that still has a process in it, and every adopted orphan
  // with its descendants; returns how many groups were signalled.
  int KillAll();
  std::size_t Size() const;

 private:
  std::mutex sweepMu_;  // taken before mu_
  mutable std::mutex mu_;
  std::unordered_map<const ProcessGroup*, std::shared_ptr<ProcessGroup>> groups_;
};

// The process-wide set. Its first use makes this process the reaper of its
// orphans and arranges that a normal exit of the program (exit() or a return from
// main) kills what is left in it.
GroupSet& RunningGroups();

// Kills the tree of the group pgid (see above) while a process of the group or
// session pgid is still there; the caller makes sure the ID names the group it
// started.
void KillTree(pid_t pgid);

}  // namespace kest::shell
