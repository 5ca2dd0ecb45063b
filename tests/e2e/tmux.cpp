/*
 * Drives a tmux server by running the tmux client once for each operation and reading what it
 * prints. The public methods build an argument list, run() puts this session's socket in front of
 * it, and runProgram() spawns the client, drains its output and reaps it. Start has to succeed
 * before there is a pane for keys, pastes and captures to act on, and the destructor kills the
 * server only after such a start. The waits on the pane ask the server afresh at each poll and
 * keep nothing between polls.
 */
#include "e2e/tmux.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

namespace kest::e2e {

namespace {

// Runs argv (found on PATH) with the given environment; returns its standard
// output. Standard input is /dev/null, errors go to ours.
std::string runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* status) {
  int fds[2];
  // If this fails, *status is left as the caller set it; Available and Start begin with -1, so
  // they read it as failure.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so descriptor 1 is the only end of the pipe the child
  // keeps.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (err == 0) {
    char buf[8192];
    // Drain before waitpid: a child that fills the pipe blocks until someone reads, and would
    // never exit.
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(fds[0]);
  int st = -1;
  if (err == 0) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A failed spawn or a death by signal gives -1, so 0 can only mean a normal exit with success.
  if (status) *status = (err == 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> currentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The "=" is part of the prefix, so a variable such as TMUX_TMPDIR stays.
    std::string_view v(*e);
    // The tests' own tmux, never a session the developer may be in.
    if (v.rfind("TMUX=", 0) == 0 || v.rfind("TMUX_PANE=", 0) == 0) continue;
    env.emplace_back(v);
  }
  return env;
}

}  // namespace

bool Tmux::Available() {
  int status = -1;
  runProgram({"tmux", "-V"}, currentEnv(), &status);
  return status == 0;
}

// socket_ is built from dir_, not from the moved-from parameter, so dir_ must stay declared before
// it.
Tmux::Tmux(std::string dir) : dir_(std::move(dir)), socket_(dir_ + "/tmux.sock") {}

Tmux::~Tmux() {
  if (started_) run({"kill-server"});
}

std::string Tmux::run(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, currentEnv(), status);
}

bool Tmux::Start(const std::string& command, int width, int height, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height)};
  for (const auto& e : env) {
    args.push_back("-e");
    args.push_back(e);
  }
  args.push_back("sh");
  args.push_back("-c");
  args.push_back(command);
  int status = -1;
  run(args, &status);
  started_ = status == 0;
  if (!started_) return false;
  // Keeps the pane after its program ends; WaitForExit needs it there to ask about.
  run({"set-option", "-g", "remain-on-exit", "on"});
  run({"set-option", "-g", "history-limit", "5000"});
  // A window keeps the size given, whatever clients (none) would ask.
  run({"set-option", "-g", "window-size", "manual"});
  return true;
}

void Tmux::SendKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) run({"send-keys", "-t", "0", k});
}

// With -l the text "Enter" arrives as five letters, not as the key.
void Tmux::Type(std::string_view text) { run({"send-keys", "-t", "0", "-l", std::string(text)}); }

void Tmux::Paste(std::string_view text) {
  run({"set-buffer", "-b", "testpaste", std::string(text)});
  run({"paste-buffer", "-p", "-b", "testpaste", "-t", "0"});
}

// All buffers are loaded first, then one client call carries the whole sequence. Two pieces with a
// 50 ms pause give: paste testwrite0 ; run-shell -d 0.050 ; paste testwrite1.
void Tmux::Write(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  std::vector<std::string> args;
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.3f", static_cast<double>(pause.count()) / 1000);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string buffer = "testwrite" + std::to_string(i);
    run({"set-buffer", "-b", buffer, pieces[i]});
    if (i > 0) args.insert(args.end(), {";", "run-shell", "-d", delay});
    if (i > 0) args.push_back(";");
    // Unbracketed, line feeds kept.
    args.insert(args.end(), {"paste-buffer", "-r", "-b", buffer, "-t", "0"});
  }
  run(args);
}

void Tmux::Resize(int width, int height) {
  run({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string Tmux::Command(const std::vector<std::string>& args) { return run(args); }

std::string Tmux::Capture() {
  std::string s = run({"capture-pane", "-p", "-J", "-S", "-", "-t", "0"});
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> Tmux::Screen() {
  std::string s = run({"capture-pane", "-p", "-t", "0"});
  std::vector<std::string> rows;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "", "b": blank rows keep their place, and the final line feed adds no
  // row.
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    rows.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return rows;
}

// cond runs before the clock is checked, so a zero timeout still tests once. The wait can overrun
// by one sleep plus the time cond takes.
bool Tmux::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Tmux::WaitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return pred(Capture()); }, timeout);
}

bool Tmux::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool Tmux::WaitForExit(std::chrono::milliseconds timeout) {
  // The prefix test ignores the line feed after the "1"; empty output from a failed call counts as
  // not ended yet.
  return WaitUntil([&] { return run({"display-message", "-p", "-t", "0", "#{pane_dead}"}).rfind("1", 0) == 0; },
                   timeout);
}

}  // namespace kest::e2e
