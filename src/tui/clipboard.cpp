#include "tui/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "base/quote.h"

namespace kest::tui {

namespace {

using Clock = std::chrono::steady_clock;

struct Tool {
  const char* name;
  const char* displayVar;  // the tool is tried only when this is set
  std::vector<std::string> writeArgs, readArgs;
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> list = {
      {"wl-copy", "WAYLAND_DISPLAY", {"wl-copy"}, {"wl-paste", "--no-newline"}},
      {"xclip", "DISPLAY", {"xclip", "-selection", "clipboard"}, {"xclip", "-selection", "clipboard", "-o"}},
      {"xsel", "DISPLAY", {"xsel", "--clipboard", "--input"}, {"xsel", "--clipboard", "--output"}},
  };
  return list;
}

bool envSet(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
  }
  return false;
}

// The programs present for this environment: reading uses a tool's reader
// (wl-paste for wl-copy), looked up under its own name.
std::vector<std::pair<std::string, std::vector<std::string>>> present(const ClipboardOptions& o, bool reading) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Tool& t : tools()) {
    if (!envSet(o.env, t.displayVar)) continue;
    std::vector<std::string> args = reading ? t.readArgs : t.writeArgs;
    std::string path = LookPath(args[0]);
    if (!path.empty()) out.emplace_back(std::move(path), std::move(args));
  }
  return out;
}

// Runs one program: input goes to its standard input (or /dev/null when not
// writing), its standard output is collected when reading (else /dev/null), and
// the run ends when the program exits or the time is up.
Result<std::string> runTool(const std::string& path, const std::vector<std::string>& args, const ClipboardOptions& o,
                            std::optional<std::string_view> input) {
  const bool reading = !input.has_value();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(OSError("pipe", "", errno));
  const int ours = reading ? pipeFds[0] : pipeFds[1];
  const int theirs = reading ? pipeFds[1] : pipeFds[0];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (reading) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, theirs, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, theirs, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (err != 0) {
    ::close(ours);
    return Fail(OSError("start", path, err));
  }
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);

  std::string output;
  std::string_view pending = input.value_or(std::string_view());
  int fd = ours;
  if (!reading && pending.empty()) {
    ::close(fd);
    fd = -1;
  }
  auto drain = [&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // true at the end of the output
    }
  };

  const auto deadline = Clock::now() + o.timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    if (fd >= 0) {
      pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 10);
      if (reading && (p.revents & (POLLIN | POLLHUP)) && drain()) {
        ::close(fd);
        fd = -1;
      } else if (!reading && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(fd);  // the end of the text
          fd = -1;
        }
      }
    } else {
      ::poll(nullptr, 0, 10);
    }
  }
  if (fd >= 0) {
    // What the program wrote before it exited is in the pipe already; a process
    // it left behind may hold the pipe open, so read only what is there.
    if (reading && exited) drain();
    ::close(fd);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(BaseName(path) + " did not finish within " + FormatDuration(o.timeout));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail(BaseName(path) + " failed with exit code " + std::to_string(code));
  }
  if (!reading && !pending.empty()) return Fail(BaseName(path) + " did not take the whole text");
  return output;
}

Error noProgram() {
  return Error("no clipboard program found (wl-copy, xclip or xsel)",
               std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

Status WriteClipboard(std::string_view text, const ClipboardOptions& options) {
  auto programs = present(options, false);
  if (programs.empty()) return Fail(noProgram());
  Error last("clipboard");
  for (const auto& [path, args] : programs) {
    auto r = runTool(path, args, options, text);
    if (r) return {};
    last = r.error();
  }
  return Fail(last.Wrap("writing the clipboard"));
}

Result<std::string> ReadClipboard(const ClipboardOptions& options) {
  auto programs = present(options, true);
  if (programs.empty()) return Fail(noProgram());
  Error last("clipboard");
  for (const auto& [path, args] : programs) {
    auto r = runTool(path, args, options, std::nullopt);
    if (r) return r;
    last = r.error();
  }
  return Fail(last.Wrap("reading the clipboard"));
}

std::string OSC52(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\x1b]52;c;";
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out += '\a';
  return out;
}

Status CopyText(std::string_view text, const ClipboardOptions& options, Commands& out) {
  Status s = WriteClipboard(text, options);
  if (!s && Is(s.error(), std::errc::no_such_file_or_directory)) {
    out.WriteControl(OSC52(text));
    return {};
  }
  return s;
}

}  // namespace kest::tui
