#include "shell/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "kestfs/walk.h"

namespace kest::shell {
namespace {

// How often a kill looks again for processes that appeared while it was killing.
constexpr int kMaxKillRounds = 16;

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  pid_t session;
  char state;  // 'Z' for a process that has ended and waits to be reaped
};

// Reads pid, state, ppid, pgrp and session from /proc/<pid>/stat. The command name
// in parentheses may hold anything, so the fields are read after its last ')'.
bool readStat(int procFd, const char* name, ProcInfo* info) {
  const std::string path = std::string(name) + "/stat";
  UniqueFd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state;
  int ppid, pgrp, session;
  if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return false;
  info->pid = static_cast<pid_t>(std::atoi(name));
  info->ppid = ppid;
  info->pgrp = pgrp;
  info->session = session;
  info->state = state;
  return true;
}

std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd.valid()) return out;
  (void)kestfs::ForEachEntry(procFd.get(), "/proc", [&](std::string_view name, unsigned char) {
    if (name[0] < '1' || name[0] > '9') return true;
    ProcInfo info;
    if (readStat(procFd.get(), std::string(name).c_str(), &info)) out.push_back(info);
    return true;
  });
  return out;
}

using Seed = std::function<bool(const ProcInfo&)>;

bool inGroup(const ProcInfo& p, pid_t pgid) { return p.pgrp == pgid || p.session == pgid; }

// A child handed to us when its parent ended, from a command's tree (a program
// started outside this package stays in kest's own session).
bool adoptedOrphan(const ProcInfo& p, pid_t self, pid_t ownSession) {
  return p.ppid == self && p.session != ownSession;
}

// The processes seed picks, and every descendant of them or of a process already
// known.
std::set<pid_t> collectTree(const std::vector<ProcInfo>& procs, const Seed& seed, const std::set<pid_t>& known) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::set<pid_t> tree;
  std::vector<pid_t> todo;
  for (const auto& p : procs) {
    children[p.ppid].push_back(p.pid);
    if (seed(p) || known.count(p.pid) > 0) {
      if (tree.insert(p.pid).second) todo.push_back(p.pid);
    }
  }
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (tree.insert(child).second) todo.push_back(child);
    }
  }
  return tree;
}

// Kills what seed picks with its descendants, and the group pgid when one is
// given, round after round until a round finds nothing new. Nothing at all when
// the first round finds nothing: the group ID may then be free for anyone's use.
// True when it signalled.
bool killTrees(const Seed& seed, pid_t pgid) {
  std::set<pid_t> known;
  for (int round = 0; round < kMaxKillRounds; ++round) {
    std::set<pid_t> tree = collectTree(listProcesses(), seed, known);
    if (round == 0 && tree.empty()) return false;
    bool fresh = false;
    for (pid_t pid : tree) fresh = fresh || known.count(pid) == 0;
    if (round > 0 && !fresh) break;
    if (pgid > 1) (void)::kill(-pgid, SIGKILL);
    for (pid_t pid : tree) {
      if (pid > 1 && pid != ::getpid()) (void)::kill(pid, SIGKILL);
    }
    known.insert(tree.begin(), tree.end());
  }
  return true;
}

// Reaps the child pid if it has ended; true when it did.
bool reapEnded(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  // Look first, without reaping: only a child that has ended is taken.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return false;
  }
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

}  // namespace

void KillTree(pid_t pgid) {
  if (pgid <= 1) return;
  (void)killTrees([pgid](const ProcInfo& p) { return inGroup(p, pgid); }, pgid);
}

bool ProcessGroup::Kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  KillTree(leader_);
  return true;
}

bool ProcessGroup::LeaderReaped() {
  std::lock_guard lk(mu_);
  return reaped_;
}

bool ProcessGroup::Ended() {
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  // A leader that cannot be waited for at all has ended as far as the caller can
  // tell: its Wait returns at once with the error.
  const int rc = ::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT);
  return rc != 0 || info.si_pid != 0;
}

int ProcessGroup::Wait() {
  // Wait for the end without reaping, so that the group ID stays ours while a kill
  // may still be under way.
  siginfo_t info;
  int rc;
  do {
    info.si_pid = 0;
    rc = ::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int waitErr = rc != 0 ? errno : 0;
  int status = 0;
  {
    std::lock_guard lk(mu_);
    if (rc == 0) {
      pid_t got;
      do {
        got = ::waitpid(leader_, &status, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) waitErr = errno;
    }
    reaped_ = true;
  }
  RunningGroups().Sweep();
  if (waitErr != 0) {
    errno = waitErr;
    return -1;
  }
  return status;
}

std::unique_lock<std::mutex> GroupSet::HoldSweeps() { return std::unique_lock(sweepMu_); }

void GroupSet::Add(const std::shared_ptr<ProcessGroup>& group) {
  bool closing;
  {
    std::lock_guard lk(mu_);
    groups_.emplace(group.get(), group);
    // The kernel gave the leader this ID, so nothing carries a released group's
    // use of it any more.
    released_.erase(group->Leader());
    closing = closing_;
  }
  if (closing) (void)group->Kill();
}

bool GroupSet::Release(const std::shared_ptr<ProcessGroup>& group) {
  if (!group->LeaderReaped()) return false;
  std::lock_guard lk(mu_);
  // A group a sweep already dropped had nothing left to release.
  if (groups_.erase(group.get()) > 0) released_.insert(group->Leader());
  return true;
}

void GroupSet::Close() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

bool GroupSet::Closing() const {
  std::lock_guard lk(mu_);
  return closing_;
}

void GroupSet::Sweep() {
  std::lock_guard hold(sweepMu_);
  // Leaders still to be reaped by their own Wait; taken before /proc is read, so a
  // leader missing here was reaped before that.
  std::set<pid_t> awaited;
  std::vector<std::shared_ptr<ProcessGroup>> ended;
  bool anyReleased;
  {
    std::lock_guard lk(mu_);
    anyReleased = !released_.empty();
    for (const auto& [key, group] : groups_) {
      if (group->LeaderReaped()) {
        ended.push_back(group);
      } else {
        awaited.insert(group->Leader());
      }
    }
  }
  std::vector<ProcInfo> procs = listProcesses();
  const pid_t self = ::getpid();
  const pid_t ownSession = ::getsid(0);
  std::erase_if(procs, [&](const ProcInfo& p) {
    return p.state == 'Z' && adoptedOrphan(p, self, ownSession) && awaited.count(p.pid) == 0 && reapEnded(p.pid);
  });
  if (ended.empty() && !anyReleased) return;
  std::set<pid_t> carried;
  for (const auto& p : procs) {
    carried.insert(p.pgrp);
    carried.insert(p.session);
  }
  std::lock_guard lk(mu_);
  for (const auto& g : ended) {
    if (carried.count(g->Leader()) == 0) groups_.erase(g.get());
  }
  // An ID released after /proc was read is carried, or nothing can carry it again.
  std::erase_if(released_, [&](pid_t id) { return carried.count(id) == 0; });
}

int GroupSet::KillAll() {
  std::lock_guard hold(sweepMu_);
  std::vector<std::shared_ptr<ProcessGroup>> groups;
  std::set<pid_t> released;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, group] : groups_) groups.push_back(group);
    released = released_;
  }
  int killed = 0;
  for (const auto& g : groups) {
    // A group whose leader is gone is killed while a member still carries its ID;
    // no sweep can reap that member meanwhile.
    const pid_t pgid = g->Leader();
    const bool signalled =
        g->Kill() || killTrees([pgid](const ProcInfo& p) { return inGroup(p, pgid); }, pgid);
    killed += signalled ? 1 : 0;
  }
  const pid_t self = ::getpid();
  const pid_t ownSession = ::getsid(0);
  (void)killTrees(
      [&](const ProcInfo& p) {
        return adoptedOrphan(p, self, ownSession) && released.count(p.pgrp) == 0 && released.count(p.session) == 0;
      },
      0);
  return killed;
}

std::size_t GroupSet::Size() const {
  std::lock_guard lk(mu_);
  return groups_.size();
}

GroupSet& RunningGroups() {
  // Never destroyed: the exit handler may run after other static objects are gone.
  static GroupSet* const set = [] {
    // Orphans of the commands' trees (a background job, a daemon that forked twice)
    // come back to kest instead of init, so the exit can still find them.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto* s = new GroupSet;
    std::atexit([] {
      RunningGroups().Close();
      RunningGroups().KillAll();
    });
    return s;
  }();
  return *set;
}

}  // namespace kest::shell
