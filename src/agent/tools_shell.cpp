// run_shell and setup_project: the tools that run programs in the project.
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "agent/agent.h"
#include "agent/permissions.h"
#include "agent/project_files.h"
#include "agent/shellcmd.h"
#include "agent/summary.h"
#include "agent/tool_input.h"
#include "agent/tool_support.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "pathutil/safe.h"
#include "shell/runner.h"

namespace kest::agent {

namespace {

constexpr size_t kShellOutputLimit = 24576;
constexpr size_t kShellOutputKeep = 12288;
constexpr size_t kSetupLogLimit = 24576;
constexpr auto kSetupTimeout = std::chrono::seconds(240);

ToolResult failed(std::string text) { return {std::move(text), false}; }
ToolResult invalidInput(const Error& e) { return failed(std::string(kInvalidInput) + e.message()); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Streams every line of a started command as the tool's output, also after a
// cancel, before the result is taken.
shell::Result collectOutput(shell::Started& started, std::string_view tool,
                            const std::function<void(const Event&)>& emit) {
  shell::Result res = shell::Collect(started, [&](const shell::OutputLine& line) {
    Event ev;
    ev.Kind = kEventToolOutput;
    ev.Tool = std::string(tool);
    ev.Text = line.Text;
    emit(ev);
  });
  started.Cancel();
  return res;
}

// The commands of one setup_project call. Each runs without a shell, so the
// module and every dependency reach the program as one argument each, whatever
// characters they hold; its lines are streamed as tool output, and the log keeps
// "$ <command>" and what it printed, with the runner's error (a missing program, a
// time-out, a cancel) at the end, as a shell would have printed it.
class setupSession {
 public:
  setupSession(const Context& ctx, shell::Runner& runner, std::function<void(const Event&)> emit)
      : ctx_(ctx), runner_(runner), emit_(std::move(emit)) {}

  // Runs argv and logs it; false when it failed.
  bool run(std::vector<std::string> argv) {
    log += "$ " + Join(argv, " ") + "\n";
    shell::Started started = runner_.RunArgv(ctx_, std::move(argv));
    shell::Result res = collectOutput(started, "setup_project", emit_);
    log += res.Output;
    if (res.Err) {
      if (!res.Output.empty()) log.push_back('\n');
      log += res.Err->message();
    }
    log.push_back('\n');
    return res.ExitCode == 0 && !res.Err;
  }

  std::string log;

 private:
  const Context& ctx_;
  shell::Runner& runner_;
  std::function<void(const Event&)> emit_;
};

// A module or dependency name that begins with "-" would be read as an option:
// the refusal to give, else nothing.
std::optional<ToolResult> refuseOption(std::string_view arg) {
  if (TrimSpace(arg).starts_with('-')) {
    return failed("invalid name " + Quote(arg) + ": module and dependency names cannot begin with \"-\"");
  }
  return std::nullopt;
}

// Each language's setup in dir: the failure to report, or nothing when it is done
// (its commands' log is in the session).
std::optional<ToolResult> setupGo(setupSession& session, const EnvInfo& env, const std::string& dir,
                                  const setupInput& in) {
  if (env.GoVersion.empty()) return failed("Go is not installed on this machine");
  std::vector<std::string> wanted;
  for (const std::string& d : in.deps) {
    std::string dep(TrimSpace(d));
    if (dep.empty()) continue;
    if (auto bad = refuseOption(dep)) return bad;
    if (dep.find('@') == std::string::npos) dep += "@latest";
    wanted.push_back(std::move(dep));
  }
  if (!exists(dir + "/go.mod")) {
    // The module name matters only here: with a go.mod in place it is ignored.
    std::string name = std::string(TrimSpace(in.module));
    if (auto bad = refuseOption(name)) return bad;
    if (name.empty()) name = sanitizeModuleName(BaseName(dir));
    if (!session.run({"go", "mod", "init", name})) return failed(session.log);
  }
  for (const std::string& dep : wanted) {
    if (!session.run({"go", "get", dep})) {
      return failed(session.log + "\ndependency installation failed — pick a different package or fix the name.");
    }
  }
  if (hasGoSources(dir) && !session.run({"go", "mod", "tidy"})) return failed(session.log);
  return std::nullopt;
}

std::optional<ToolResult> setupNode(setupSession& session, const EnvInfo& env, const std::string& dir,
                                    const setupInput& in) {
  if (env.NodeVer.empty()) return failed("Node.js is not installed on this machine");
  for (const std::string& d : in.deps) {
    if (auto bad = refuseOption(d)) return bad;
  }
  if (!exists(dir + "/package.json") && !session.run({"npm", "init", "-y"})) return failed(session.log);
  if (!in.deps.empty()) {
    std::vector<std::string> argv = {"npm", "install"};
    argv.insert(argv.end(), in.deps.begin(), in.deps.end());
    if (!session.run(std::move(argv))) return failed(session.log);
  }
  return std::nullopt;
}

std::optional<ToolResult> setupPython(setupSession& session, const setupInput& in) {
  for (const std::string& d : in.deps) {
    if (auto bad = refuseOption(d)) return bad;
  }
  if (!in.deps.empty()) {
    std::vector<std::string> argv = {"pip", "install"};
    argv.insert(argv.end(), in.deps.begin(), in.deps.end());
    if (!session.run(std::move(argv))) return failed(session.log);
  }
  return std::nullopt;
}

}  // namespace

ToolResult Agent::toolRunShell(const Context& ctx, const std::string& input) {
  decodedInput<commandInput> decoded = decodeCommandInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  const std::string* command = &decoded.in.command;
  if (!actionAllowed()) return failed(std::string(kReadOnlyShellRefusal));
  if (std::optional<std::string> refusal = approveCommand(*command)) return failed(std::move(*refusal));

  ShellFlavour flavour = Env.Shell == "cmd" ? ShellFlavour::Cmd : ShellFlavour::Bash;
  Result<PreparedCommand> prep = prepareCommand(*command, shellCwd, Dir, flavour);
  if (!prep) return failed(prep.error().message());

  for (const std::string& rel : prep->MkDirs) {
    Result<std::string> dir = pathutil::SafeRel(Dir, rel);
    if (!dir) return failed("unsafe mkdir rejected: " + dir.error().message());
    if (auto made = openProjectDir(Dir, *dir, true); !made) return failed("mkdir failed: " + made.error().message());
  }
  // A cd only moves into a folder that is there: it never makes one. The command
  // starts in the very folder opened here, through its descriptor: entering it by
  // path again would follow a link swapped in meanwhile.
  std::vector<std::string> entered = {prep->RunDir};  // the run directory first
  if (prep->PersistentDir != shellCwd) entered.push_back(prep->PersistentDir);
  std::string workDir = Dir;
  UniqueFd workDirFd;
  for (std::size_t i = 0; i < entered.size(); ++i) {
    const std::string& rel = entered[i];
    if (rel.empty()) continue;
    Result<std::string> dir = pathutil::SafeRel(Dir, rel);
    if (!dir) return failed("unsafe cd rejected: " + dir.error().message());
    auto there = openProjectDir(Dir, *dir, false);
    if (!there) return failed("could not enter working directory: " + shownOpenError(there.error(), rel).message());
    if (i == 0) {
      workDir = JoinPath(Dir, *dir);
      workDirFd = std::move(*there);
    }
  }
  shellCwd = prep->PersistentDir;

  std::string prefix;
  if (!prep->Notes.empty()) prefix = "[harness] " + Join(prep->Notes, "; ") + "\n";
  if (prep->CommandLine.empty()) return {prefix + "working directory is now " + displayDir(shellCwd), true};

  shell::Config cfg;
  cfg.WorkDir = workDir;
  cfg.WorkDirFd = workDirFd.get();
  cfg.Timeout = ShellTimeout > std::chrono::nanoseconds(0) ? ShellTimeout : shell::kDefaultTimeout;
  cfg.Env = BuildEnv(Env);
  shell::Runner runner = shell::NewRunner(std::move(cfg));
  shell::Started run = runner.Run(ctx, prep->CommandLine);
  shell::Result res = collectOutput(run, "run_shell", [this](const Event& ev) { emit(ev); });

  std::string output = CutHeadTail(res.Output, kShellOutputLimit, kShellOutputKeep, "\n...[output truncated]...\n");
  if (res.Err) {
    return failed(prefix + "command failed: " + res.Err->message() + "\nexit code: " + std::to_string(res.ExitCode) +
                  "\noutput:\n" + output);
  }
  if (res.ExitCode != 0) {
    return failed(prefix + "exit code: " + std::to_string(res.ExitCode) + "\noutput:\n" + output +
                  "\nThe command failed — diagnose and fix the problem, then retry.");
  }
  return {prefix + "exit code: 0\n" + (TrimSpace(output).empty() ? std::string("(no output)") : output), true};
}

ToolResult Agent::toolSetupProject(const Context& ctx, const std::string& input) {
  decodedInput<setupInput> decoded = decodeSetupInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  if (!actionAllowed()) return failed(std::string(kReadOnlyRefusal));
  if (std::optional<std::string> refusal =
          approveAction("setup_project", summarizeSetup(decoded.in), kApproveSetup, "setup:" + input)) {
    return failed(std::move(*refusal));
  }

  shell::Config cfg;
  cfg.WorkDir = Dir;
  cfg.Timeout = kSetupTimeout;
  cfg.Env = BuildEnv(Env);
  shell::Runner runner = shell::NewRunner(std::move(cfg));
  setupSession session(ctx, runner, [this](const Event& ev) { emit(ev); });
  const std::string lang = ToLowerASCII(decoded.in.language);
  std::optional<ToolResult> bad;
  if (lang == "go") {
    bad = setupGo(session, Env, Dir, decoded.in);
  } else if (lang == "node") {
    bad = setupNode(session, Env, Dir, decoded.in);
  } else if (lang == "python") {
    bad = setupPython(session, decoded.in);
  } else {
    return failed("unsupported language " + Quote(decoded.in.language) + " (go, node, python)");
  }
  if (bad) return std::move(*bad);

  dirty = true;
  return {cutHead(session.log, kSetupLogLimit, "\n...[truncated]") + "\nproject setup complete", true};
}

}  // namespace kest::agent
