/*
 * Runs child processes for tests either over three pipes or on a pseudo-terminal. On the pipe
 * path, spawnWithPipes hands its descriptors to collect, which RunProcess calls directly and
 * StartedProcess runs on a thread sharing Impl with the test. On the terminal path nothing reads
 * in the background: output_ grows only when a call pumps the master descriptor. Both classes keep
 * a reaped flag beside the pid, because the kernel may reuse the number once waitpid has collected
 * the process.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kest::e2e {

namespace {

void check(int rc, const char* what) {
  // pipe2 returns -1 and sets errno, while posix_spawnp returns the error number itself.
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc == -1 ? errno : rc));
}

// The pointers borrow from v, so v has to outlive the spawn or exec that uses them. The closing
// null ends the array.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

struct Spawned {
  pid_t pid = -1;
  int inFd = -1, outFd = -1, errFd = -1;
};

Spawned spawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // A child that exits before reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  // dup2 clears close-on-exec on its copies, so the child keeps only those. Without the flag it
  // would also hold the write end of its own input and never read end of file.
  check(pipe2(in, O_CLOEXEC), "pipe");
  check(pipe2(out, O_CLOEXEC), "pipe");
  check(pipe2(err, O_CLOEXEC), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<char*> args = cStrings(argv);
  std::vector<char*> envp = cStrings(env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept out[1] or err[1] open, collect would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    check(rc, "posix_spawnp");
  }
  return Spawned{pid, in[1], out[0], err[0]};
}

// Feeds input, collects both outputs until both are closed; closes every descriptor.
void collect(Spawned p, std::string_view input, ProcessResult& result) {
  std::size_t written = 0;
  int inFd = p.inFd;
  if (input.empty()) {
    if (inFd >= 0) close(inFd);
    inFd = -1;
  } else {
    // A blocking write could stop this loop while the child is itself stuck writing output, and
    // neither would move again.
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  int outFd = p.outFd, errFd = p.errFd;
  char buf[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // EAGAIN keeps the pipe for the next round. A child that stopped reading gives EPIPE,
        // which drops the rest of the input.
        if ((w < 0 && errno != EAGAIN) || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == outFd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
}

// Follows the shell: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for pid up to timeout, then kills it and waits for good.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no timeout, so it is polled. Checking before the deadline test lets even a
    // timeout of 0 notice a process that has already ended.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return exitStatus(status);
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitStatus(status);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string_view input) {
  Spawned p = spawnWithPipes(argv, env);
  ProcessResult result;
  // Collecting comes first: a child with more output than a pipe holds can't exit until someone
  // reads it.
  collect(p, input, result);
  int status = 0;
  while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exitStatus(status);
  return result;
}

// The reader thread fills result.out and result.err through a plain pointer to this object, so it
// must be joined before they are read or the object goes away.
struct StartedProcess::Impl {
  std::string input;
  int inFd = -1;  // the open standard input of StartWithOpenInput
  ProcessResult result;
  std::thread reader;
  bool reaped = false;
};

std::unique_ptr<StartedProcess> StartedProcess::Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env, std::string input) {
  std::unique_ptr<StartedProcess> p(new StartedProcess());
  p->impl_ = std::make_unique<Impl>();
  p->impl_->input = std::move(input);
  Spawned s = spawnWithPipes(argv, env);
  p->pid_ = s.pid;
  Impl* impl = p->impl_.get();
  impl->reader = std::thread([impl, s] { collect(s, impl->input, impl->result); });
  return p;
}

std::unique_ptr<StartedProcess> StartedProcess::StartWithOpenInput(const std::vector<std::string>& argv,
                                                                   const std::vector<std::string>& env) {
  std::unique_ptr<StartedProcess> p(new StartedProcess());
  p->impl_ = std::make_unique<Impl>();
  Spawned s = spawnWithPipes(argv, env);
  p->pid_ = s.pid;
  Impl* impl = p->impl_.get();
  // The descriptor gets one owner here; left in s, collect would close it at once because its
  // input is empty.
  impl->inFd = s.inFd;
  s.inFd = -1;  // the test writes it; the reader only collects
  impl->reader = std::thread([impl, s] { collect(s, {}, impl->result); });
  return p;
}

void StartedProcess::Write(std::string_view data) {
  while (impl_->inFd >= 0 && !data.empty()) {
    const ssize_t n = write(impl_->inFd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StartedProcess::CloseInput() {
  if (impl_->inFd >= 0) close(impl_->inFd);
  impl_->inFd = -1;
}

bool StartedProcess::Signal(int sig) { return !impl_->reaped && kill(pid_, sig) == 0; }

bool StartedProcess::Exited() {
  if (impl_->reaped) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  impl_->result.status = exitStatus(status);
  impl_->reaped = true;
  return true;
}

ProcessResult StartedProcess::Wait(std::chrono::milliseconds timeout) {
  // The status comes first, then the input, then the join, after which result no longer changes. A
  // program that runs until end of file needs CloseInput before Wait, or it lasts until the
  // timeout and is killed.
  if (!impl_->reaped) {
    impl_->result.status = reap(pid_, timeout);
    impl_->reaped = true;
  }
  CloseInput();
  // Outputs close when the process (and whatever inherited them) is gone.
  if (impl_->reader.joinable()) impl_->reader.join();
  return impl_->result;
}

StartedProcess::~StartedProcess() {
  if (impl_ && !impl_->reaped) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(0));
  } else if (impl_) {
    // Exited may have reaped the process without joining the reader, and destroying a joinable
    // std::thread terminates the test program.
    CloseInput();
    if (impl_->reader.joinable()) impl_->reader.join();
  }
}

std::unique_ptr<PtyProcess> PtyProcess::Start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) {
  // Both arrays are built before the fork, because allocating in the child could deadlock on a
  // lock another thread held.
  std::vector<char*> args = cStrings(argv);
  std::vector<char*> envp = cStrings(env);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails; 127 is the shell's code for a command not found. _exit skips
    // the exit handlers inherited from the test.
    _exit(127);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->pid_ = pid;
  p->master_ = master;
  return p;
}

PtyProcess::~PtyProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::Type(std::string_view text) {
  while (!text.empty()) {
    ssize_t w = write(master_, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(w));
  }
}

void PtyProcess::pump(std::chrono::milliseconds wait) {
  pollfd fd{master_, POLLIN, 0};
  // One call does at most one read of up to 4096 bytes, so callers loop. A timeout or a failed
  // read leaves output_ as it was.
  if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  ssize_t r = read(master_, buf, sizeof buf);
  if (r > 0) output_.append(buf, static_cast<std::size_t>(r));
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers all output since the start, so text shown before the call matches at once.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::string PtyProcess::Output() {
  pump(std::chrono::milliseconds(0));
  return output_;
}

bool PtyProcess::EchoOn() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Reading goes on while waiting, or a process that fills the terminal's buffer would block and
    // never exit.
    pump(std::chrono::milliseconds(10));
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = exitStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = exitStatus(status);
      break;
    }
  }
  reaped_ = true;
  // What the process wrote before it ended is still in the terminal's buffer.
  for (int i = 0; i < 50; ++i) {
    std::size_t before = output_.size();
    pump(std::chrono::milliseconds(10));
    // The first pass that brings nothing ends the drain; 50 passes of up to 4096 bytes cap it at
    // 204800 bytes.
    if (output_.size() == before) break;
  }
  return status_;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Single quotes allow no escapes inside, so the quote is closed, an escaped one added and a
      // new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void SignalBurst(pid_t pid, std::chrono::milliseconds total) {
  constexpr auto kGap = std::chrono::milliseconds(3);
  const int signals[] = {SIGHUP, SIGINT, SIGTERM};
  const auto end = std::chrono::steady_clock::now() + total;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // Fails once the pid is gone. A process that has ended but isn't reaped still accepts signals,
    // so the burst then runs its full time.
    if (::kill(pid, signals[i % 3]) != 0) return;
    std::this_thread::sleep_for(kGap);
  }
}

}  // namespace kest::e2e
