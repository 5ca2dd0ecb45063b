/*
 * Turns a SpawnRequest into a running child process through posix_spawn, and hands back its
 * process group with the parent's pipe ends. Spawn first rejects unusable arguments and settles
 * the program path, then makes the pipes, and only then queues the file actions that the child
 * carries out in order before exec. The group is registered while sweeps are held back, so the
 * hold must begin before the child exists and last until the entry is made. When the start fails,
 * the working directory is probed afterwards to decide whether it or the program gets the blame.
 */
#include "shell/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/paths.h"
#include "base/quote.h"
#include "shell/environment.h"

namespace kest::shell {
namespace {

// A pipe whose ends are close-on-exec and above the three standard descriptors,
// so that putting them in place in the child never collides with them.
kest::Result<std::pair<UniqueFd, UniqueFd>> makePipe(std::string_view which) {
  int fds[2];
  // O_CLOEXEC is set as the pipe is created, leaving no moment in which another thread's exec
  // could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OSError("", "", errno).Wrap(std::string(which) + " pipe"));
  UniqueFd r(fds[0]), w(fds[1]);
  for (UniqueFd* end : {&r, &w}) {
    if (end->get() > 2) continue;
    // Picks the lowest free descriptor from 3 up: with standard input closed, pipe2 may return 0
    // and 3, and the 0 then becomes 4 if that is free.
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(OSError("", "", errno).Wrap(std::string(which) + " pipe"));
    end->reset(moved);
  }
  return std::make_pair(std::move(r), std::move(w));
}

// Ties both posix_spawn objects to a scope, so each return from Spawn after their creation
// destroys them. Copying is deleted because two owners would destroy the same objects twice.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

kest::Result<Spawned> Spawn(const SpawnRequest& request) {
  if (request.Argv.empty() || request.Argv[0].empty()) return Fail("start: no program given");
  // The child receives C strings, so an argument "a\0b" would silently arrive as "a".
  for (const auto& a : request.Argv) {
    if (holdsNul(a)) return Fail(Error("start: an argument holds a NUL byte", std::make_error_code(std::errc::invalid_argument)));
  }
  std::string program = request.Argv[0];
  // Only the path to execute is replaced by the lookup; the child still sees Argv[0] as the caller
  // wrote it.
  if (program.find('/') == std::string::npos) {
    program = LookPath(request.Argv[0]);
    if (program.empty()) {
      return Fail(Error("start: exec: " + Quote(request.Argv[0]) + ": executable file not found in $PATH",
                        std::make_error_code(std::errc::no_such_file_or_directory)));
    }
  }

  // Each stream kest holds the other end of: read, write.
  std::pair<UniqueFd, UniqueFd> in, out, err;
  // With both flags set, discarding wins over merging.
  const bool stderrPiped = !request.MergeStderr && !request.DiscardStderr;
  for (auto [wanted, which, ends] : {std::tuple{request.PipeStdin, "stdin", &in},
                                     std::tuple{!request.DiscardStdout, "stdout", &out},
                                     std::tuple{stderrPiped, "stderr", &err}}) {
    if (!wanted) continue;
    auto made = makePipe(which);
    if (!made) return Fail(made.error());
    *ends = std::move(*made);
  }

  SpawnAttrs sa;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The folder's descriptor is entered first: a low number (0-2, when kest was
  // started with a standard stream closed) would be replaced by the pipes below,
  // and any other is closed by the closefrom.
  if (request.WorkDirFd >= 0) ::posix_spawn_file_actions_addfchdir_np(&sa.actions_, request.WorkDirFd);
  if (request.PipeStdin) {
    ::posix_spawn_file_actions_adddup2(&sa.actions_, in.first.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  if (request.DiscardStdout) {
    ::posix_spawn_file_actions_addopen(&sa.actions_, 1, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&sa.actions_, out.second.get(), 1);
  }
  // Merging copies whatever descriptor 1 has become, so this must follow the standard output
  // action; with DiscardStdout both end up on /dev/null.
  if (stderrPiped) {
    ::posix_spawn_file_actions_adddup2(&sa.actions_, err.second.get(), 2);
  } else if (request.MergeStderr && !request.DiscardStderr) {
    ::posix_spawn_file_actions_adddup2(&sa.actions_, 1, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&sa.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&sa.actions_, 3);
  // Exec comes after all file actions, so a relative program such as "./x" is resolved from the
  // new working directory, not from this process's.
  if (request.WorkDirFd < 0 && !request.WorkDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&sa.actions_, request.WorkDir.c_str());
  }

  // The pointers borrow from request.Argv, and those in envp from env, so both must stay unchanged
  // until posix_spawn returns. Each array ends with a null pointer.
  std::vector<char*> argv;
  argv.reserve(request.Argv.size() + 1);
  for (const auto& a : request.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(request.Env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  GroupSet& groups = RunningGroups();
  // Until the group is entered, no sweep may take the new child for an orphan.
  auto hold = groups.HoldSweeps();
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn reports one errno for every step in the child: a working
    // directory that cannot be entered is named as such.
    struct stat st;
    if (request.WorkDirFd >= 0) {
      if (::fstat(request.WorkDirFd, &st) != 0) return Fail(OSError("chdir", request.WorkDir, errno).Wrap("start"));
      if (!S_ISDIR(st.st_mode)) return Fail(OSError("chdir", request.WorkDir, ENOTDIR).Wrap("start"));
      // Looking up "." from the descriptor tests search permission on the held folder itself,
      // whatever WorkDir names by now.
      if (::faccessat(request.WorkDirFd, ".", X_OK, 0) != 0) {
        return Fail(OSError("chdir", request.WorkDir, errno).Wrap("start"));
      }
    } else if (!request.WorkDir.empty()) {
      if (::stat(request.WorkDir.c_str(), &st) != 0) return Fail(OSError("chdir", request.WorkDir, errno).Wrap("start"));
      if (!S_ISDIR(st.st_mode)) return Fail(OSError("chdir", request.WorkDir, ENOTDIR).Wrap("start"));
      if (::access(request.WorkDir.c_str(), X_OK) != 0) return Fail(OSError("chdir", request.WorkDir, errno).Wrap("start"));
    }
    // The directory passed the probes, so the program is named. The saved rc is used because errno
    // may since have been changed by other calls.
    return Fail(OSError("fork/exec", program, rc).Wrap("start"));
  }
  // The child leads its own session, so its pid is also its process group id.
  auto group = std::make_shared<ProcessGroup>(pid);
  groups.Add(group);
  // Only the parent's ends are moved out. The child's ends stay in the local pairs and go with
  // them, since a write end kept open here would keep readers from ever seeing end of file.
  return Spawned{std::move(group), std::move(out.first), std::move(err.first), std::move(in.second)};
}

}  // namespace kest::shell
