#include "shell/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

namespace kest::shell {
namespace {

// How often a kill looks again for processes that appeared while it was killing.
constexpr int kMaxKillRounds = 16;

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  pid_t session;
};

// Reads pid, ppid, pgrp and session from /proc/<pid>/stat. The command name in
// parentheses may hold anything, so the fields are read after its last ')'.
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
  return true;
}

std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd.valid()) return out;
  DIR* dir = ::fdopendir(::fcntl(procFd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    ProcInfo info;
    if (readStat(procFd.get(), e->d_name, &info)) out.push_back(info);
  }
  ::closedir(dir);
  return out;
}

// The members of the group or session pgid, and every descendant of a member or of
// a process already known.
std::set<pid_t> collectTree(pid_t pgid, const std::set<pid_t>& known) {
  const auto procs = listProcesses();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::set<pid_t> tree;
  std::vector<pid_t> todo;
  for (const auto& p : procs) {
    children[p.ppid].push_back(p.pid);
    if (p.pgrp == pgid || p.session == pgid || p.pid == pgid || known.count(p.pid) > 0) {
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

}  // namespace

void KillTree(pid_t pgid) {
  if (pgid <= 1) return;
  std::set<pid_t> known;
  for (int round = 0; round < kMaxKillRounds; ++round) {
    std::set<pid_t> tree = collectTree(pgid, known);
    bool fresh = false;
    for (pid_t pid : tree) fresh = fresh || known.count(pid) == 0;
    if (round > 0 && !fresh) return;
    (void)::kill(-pgid, SIGKILL);
    for (pid_t pid : tree) {
      if (pid > 1 && pid != ::getpid()) (void)::kill(pid, SIGKILL);
    }
    known.insert(tree.begin(), tree.end());
  }
}

bool ProcessGroup::Kill() {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  KillTree(leader_);
  return true;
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
  const int waitErr = rc != 0 ? errno : 0;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  RunningGroups().Remove(this);
  if (rc != 0) {
    errno = waitErr;
    return -1;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(leader_, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : status;
}

void GroupSet::Add(const std::shared_ptr<ProcessGroup>& group) {
  std::lock_guard lk(mu_);
  groups_.emplace(group.get(), group);
}

void GroupSet::Remove(const ProcessGroup* group) {
  std::lock_guard lk(mu_);
  groups_.erase(group);
}

int GroupSet::KillAll() {
  std::vector<std::shared_ptr<ProcessGroup>> groups;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, group] : groups_) groups.push_back(group);
  }
  int killed = 0;
  for (const auto& g : groups) killed += g->Kill() ? 1 : 0;
  return killed;
}

std::size_t GroupSet::Size() const {
  std::lock_guard lk(mu_);
  return groups_.size();
}

GroupSet& RunningGroups() {
  // Never destroyed: the exit handler may run after other static objects are gone.
  static GroupSet* const set = [] {
    auto* s = new GroupSet;
    std::atexit([] { RunningGroups().KillAll(); });
    return s;
  }();
  return *set;
}

}  // namespace kest::shell
