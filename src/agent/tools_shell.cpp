// run_shell and setup_project: the tools that run programs in the project.
#include <sys/stat.h>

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

// What one setup command gave: its output, with the runner's error (a missing
// program, a time-out, a cancel) at the end, as a shell would have printed it.
struct setupRun {
  bool ok = false;
  std::string output;
};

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
  // A cd only moves into a folder that is there: it never makes one.
  std::vector<std::string> entered = {prep->RunDir};
  if (prep->PersistentDir != shellCwd) entered.push_back(prep->PersistentDir);
  for (const std::string& rel : entered) {
    if (rel.empty()) continue;
    Result<std::string> dir = pathutil::SafeRel(Dir, rel);
    if (!dir) return failed("unsafe cd rejected: " + dir.error().message());
    if (auto there = openProjectDir(Dir, *dir, false); !there) {
      return failed("could not enter working directory: " + shownOpenError(there.error(), rel).message());
    }
  }
  shellCwd = prep->PersistentDir;

  std::string prefix;
  if (!prep->Notes.empty()) prefix = "[harness] " + Join(prep->Notes, "; ") + "\n";
  if (prep->CommandLine.empty()) return {prefix + "working directory is now " + displayDir(shellCwd), true};

  std::string workDir = Dir;
  if (!prep->RunDir.empty()) {
    Result<std::string> dir = pathutil::SafeJoin(Dir, prep->RunDir);
    if (!dir) return failed("unsafe cd rejected: " + dir.error().message());
    workDir = std::move(*dir);
  }

  shell::Config cfg;
  cfg.WorkDir = workDir;
  cfg.Timeout = ShellTimeout > std::chrono::nanoseconds(0) ? ShellTimeout : shell::kDefaultTimeout;
  cfg.Env = BuildEnv(Env);
  shell::Runner runner = shell::NewRunner(std::move(cfg));
  shell::Started run = runner.Run(ctx, prep->CommandLine);
  // Every line is drained, also after a cancel, before the result is taken.
  shell::Result res = shell::Collect(run, [&](const shell::OutputLine& line) {
    Event ev;
    ev.Kind = kEventToolOutput;
    ev.Tool = "run_shell";
    ev.Text = line.Text;
    emit(ev);
  });
  run.Cancel();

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
  const std::string& language = decoded.in.language;
  const std::string& module = decoded.in.module;
  const std::vector<std::string>& deps = decoded.in.deps;
  if (!actionAllowed()) return failed(std::string(kReadOnlyRefusal));
  if (std::optional<std::string> refusal =
          approveAction("setup_project", summarizeSetup(decoded.in), kApproveSetup, "setup:" + input)) {
    return failed(std::move(*refusal));
  }

  // Each command runs without a shell: the module and every dependency reach the
  // program as one argument each, whatever characters they hold. One that begins
  // with "-" would be read as an option, so it is refused.
  auto option = [](std::string_view arg) -> std::optional<ToolResult> {
    if (TrimSpace(arg).starts_with('-')) {
      return failed("invalid name " + Quote(arg) + ": module and dependency names cannot begin with \"-\"");
    }
    return std::nullopt;
  };

  shell::Config cfg;
  cfg.WorkDir = Dir;
  cfg.Timeout = kSetupTimeout;
  cfg.Env = BuildEnv(Env);
  shell::Runner runner = shell::NewRunner(std::move(cfg));
  auto runArgv = [&](std::vector<std::string> argv) {
    shell::Started run = runner.RunArgv(ctx, std::move(argv));
    shell::Result res = shell::Collect(run, [&](const shell::OutputLine& line) {
      Event ev;
      ev.Kind = kEventToolOutput;
      ev.Tool = "setup_project";
      ev.Text = line.Text;
      emit(ev);
    });
    run.Cancel();
    setupRun out;
    out.ok = res.ExitCode == 0 && !res.Err;
    out.output = std::move(res.Output);
    if (res.Err) {
      if (!out.output.empty()) out.output.push_back('\n');
      out.output += res.Err->message();
    }
    return out;
  };

  std::string log;
  std::string lang = ToLowerASCII(language);
  if (lang == "go") {
    if (Env.GoVersion.empty()) return failed("Go is not installed on this machine");
    std::vector<std::string> wanted;
    for (const std::string& d : deps) {
      std::string dep(TrimSpace(d));
      if (dep.empty()) continue;
      if (auto bad = option(dep)) return *bad;
      if (dep.find('@') == std::string::npos) dep += "@latest";
      wanted.push_back(std::move(dep));
    }
    if (!exists(Dir + "/go.mod")) {
      // The module name matters only here: with a go.mod in place it is ignored.
      std::string name = std::string(TrimSpace(module));
      if (auto bad = option(name)) return *bad;
      if (name.empty()) name = sanitizeModuleName(BaseName(Dir));
      setupRun r = runArgv({"go", "mod", "init", name});
      log += "$ go mod init " + name + "\n" + r.output + "\n";
      if (!r.ok) return failed(log);
    }
    for (const std::string& dep : wanted) {
      setupRun r = runArgv({"go", "get", dep});
      log += "$ go get " + dep + "\n" + r.output + "\n";
      if (!r.ok) return failed(log + "\ndependency installation failed — pick a different package or fix the name.");
    }
    if (hasGoSources(Dir)) {
      setupRun r = runArgv({"go", "mod", "tidy"});
      log += "$ go mod tidy\n" + r.output + "\n";
      if (!r.ok) return failed(log);
    }
  } else if (lang == "node") {
    if (Env.NodeVer.empty()) return failed("Node.js is not installed on this machine");
    for (const std::string& d : deps) {
      if (auto bad = option(d)) return *bad;
    }
    if (!exists(Dir + "/package.json")) {
      setupRun r = runArgv({"npm", "init", "-y"});
      log += "$ npm init -y\n" + r.output + "\n";
      if (!r.ok) return failed(log);
    }
    if (!deps.empty()) {
      std::vector<std::string> argv = {"npm", "install"};
      argv.insert(argv.end(), deps.begin(), deps.end());
      setupRun r = runArgv(argv);
      log += "$ npm install " + Join(deps, " ") + "\n" + r.output + "\n";
      if (!r.ok) return failed(log);
    }
  } else if (lang == "python") {
    for (const std::string& d : deps) {
      if (auto bad = option(d)) return *bad;
    }
    if (!deps.empty()) {
      std::vector<std::string> argv = {"pip", "install"};
      argv.insert(argv.end(), deps.begin(), deps.end());
      setupRun r = runArgv(argv);
      log += "$ pip install " + Join(deps, " ") + "\n" + r.output + "\n";
      if (!r.ok) return failed(log);
    }
  } else {
    return failed("unsupported language " + Quote(language) + " (go, node, python)");
  }

  dirty = true;
  return {cutHead(log, kSetupLogLimit, "\n...[truncated]") + "\nproject setup complete", true};
}

}  // namespace kest::agent
