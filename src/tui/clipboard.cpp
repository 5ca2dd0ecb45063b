#include "tui/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "shell/process_group.h"
#include "shell/spawn.h"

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
// the run ends when the program exits or the time is up. A writer that exits well
// may leave a holder behind that serves the text: its group is released, so the
// text stays on the clipboard after kest exits.
Result<std::string> runTool(const std::string& path, const std::vector<std::string>& args, const ClipboardOptions& o,
                            std::optional<std::string_view> input) {
  const bool reading = !input.has_value();
  shell::SpawnRequest req;
  req.Argv = args;
  req.Argv[0] = path;
  req.Env = o.env;
  req.PipeStdin = !reading;
  req.DiscardStdout = !reading;
  req.DiscardStderr = true;
  auto spawned = shell::Spawn(req);
  if (!spawned) return Fail(spawned.error());
  const std::shared_ptr<shell::ProcessGroup> group = spawned->Group;
  UniqueFd ours = reading ? std::move(spawned->Stdout) : std::move(spawned->Stdin);
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  std::string output;
  std::string_view pending = input.value_or(std::string_view());
  if (!reading && pending.empty()) ours.reset();
  auto drain = [&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(ours.get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n == 0;  // true at the end of the output
    }
  };

  const auto deadline = Clock::now() + o.timeout;
  bool exited = false;
  while (!exited) {
    if (group->Ended()) {
      exited = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    if (ours.valid()) {
      pollfd p{ours.get(), static_cast<short>(reading ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 10);
      if (reading && (p.revents & (POLLIN | POLLHUP)) && drain()) {
        ours.reset();
      } else if (!reading && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = ::write(ours.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) ours.reset();  // the end of the text
      }
    } else {
      ::poll(nullptr, 0, 10);
    }
  }
  if (ours.valid()) {
    // What the program wrote before it exited is in the pipe already; a process
    // it left behind may hold the pipe open, so read only what is there.
    if (reading && exited) drain();
    ours.reset();
  }
  if (!exited) {
    group->Kill();
    (void)group->Wait();
    return Fail(BaseName(path) + " did not finish within " + FormatDuration(o.timeout));
  }
  const int status = group->Wait();
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Fail(BaseName(path) + " failed with exit code " + std::to_string(code));
  }
  if (!reading) (void)shell::RunningGroups().Release(group);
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
