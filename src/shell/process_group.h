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
// sessions than kest's own: a child forked outside this package is left to
// whoever started it.
//
// The group ID is ours while any process still carries it as its group or session
// (the kernel gives no new process that ID until then). So a group whose leader has
// been reaped stays in the set, and is signalled at exit, for as long as /proc shows
// a member; an empty one is dropped and never signalled again. Wait marks the leader
// reaped under the same lock that Kill takes.
//
// Some programs exist to leave a process behind that outlives kest (a clipboard
// tool's holder that serves the copied text). Their group is released once its
// leader has been reaped: it leaves the set, and neither its members nor orphans
// adopted from its group or session are killed at exit; such orphans are still
// reaped by Sweep when they end. The released ID is forgotten once no process
// carries it.
//
// Once the set is closing (kest is on its way out) a group entered with Add is
// killed at once, so that a command started by a thread nobody stopped does not
// slip past the exit's KillAll.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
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

  // True when the leader has ended (reaped or not); never blocks and never reaps,
  // so a caller can poll it against a deadline and then Wait without blocking.
  bool Ended();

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
  // Enters the group; while closing, also kills its whole tree at once.
  void Add(const std::shared_ptr<ProcessGroup>& group);
  // Takes a group whose leader has been reaped out of the set, so that what it
  // left behind outlives kest (see above). False, and nothing changes, while the
  // leader has not been reaped.
  bool Release(const std::shared_ptr<ProcessGroup>& group);
  // Reaps the adopted orphans that have ended and drops the groups whose leader
  // has been reaped and in which no process is left.
  void Sweep();
  // Kills every group that still has a process in it, and every adopted orphan
  // that is not of a released group, with its descendants; returns how many
  // groups were signalled.
  int KillAll();
  // From now on Add kills each new group at once. There is no way back: it is
  // entered on the way out, before the last KillAll.
  void Close();
  bool Closing() const;
  std::size_t Size() const;

 private:
  std::mutex sweepMu_;  // taken before mu_
  mutable std::mutex mu_;
  std::unordered_map<const ProcessGroup*, std::shared_ptr<ProcessGroup>> groups_;
  std::set<pid_t> released_;  // IDs of released groups that a process may still carry
  bool closing_ = false;
};

// The process-wide set. Its first use makes this process the reaper of its
// orphans and arranges that a normal exit of the program (exit() or a return from
// main) closes the set and kills what is left in it.
GroupSet& RunningGroups();

// Kills the tree of the group pgid (see above) while a process of the group or
// session pgid is still there; the caller makes sure the ID names the group it
// started.
void KillTree(pid_t pgid);

}  // namespace kest::shell
