#include "agent/env_probe.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>

#include "base/paths.h"
#include "base/text.h"
#include "shell/command.h"
#include "shell/runner.h"

namespace kest::agent {

namespace {

// Each probe on a thread of its own, or, when none can be started (a limit on
// the user's processes), on the caller once its answer is asked for.
constexpr auto kBesideOrLater = std::launch::async | std::launch::deferred;

constexpr std::string_view kProbeSource = "int main(void){return 0;}\n";

struct runOutcome {
  bool ok = false;
  std::string stdoutText;
};

// Runs argv directly (no shell) in dir with this process's environment; the
// runner kills the group at the limit and waits for it.
runOutcome runDirect(std::vector<std::string> argv, const std::string& dir, std::chrono::nanoseconds limit) {
  shell::Config cfg;
  cfg.WorkDir = dir;
  cfg.Timeout = limit;
  shell::Runner runner = shell::NewRunner(cfg);
  std::vector<std::string> lines;
  shell::Result r =
      shell::Collect(runner.RunArgv(Context::Background(), std::move(argv)), [&](const shell::OutputLine& l) {
        if (!l.IsStderr) lines.push_back(l.Text);
      });
  return {r.ExitCode == 0 && !r.Err, Join(lines, "\n")};
}

// A fresh folder named kest-ccprobe… in the temporary directory, removed with
// everything in it when this goes away.
class probeDir {
 public:
  probeDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-ccprobe-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~probeDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  probeDir(const probeDir&) = delete;
  probeDir& operator=(const probeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::vector<std::string_view> hostArchNames() {
#if defined(__x86_64__)
  return {"x86_64", "amd64"};
#elif defined(__aarch64__)
  return {"aarch64", "arm64"};
#elif defined(__i386__)
  return {"i386", "i486", "i586", "i686"};
#elif defined(__arm__)
  return {"arm"};
#elif defined(__riscv) && __riscv_xlen == 64
  return {"riscv64"};
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return {"powerpc64le", "ppc64le"};
#elif defined(__s390x__)
  return {"s390x"};
#else
  return {};
#endif
}

std::string firstLine(std::string_view text) { return std::string(TrimSpace(text.substr(0, text.find('\n')))); }

std::string runQuick(const std::string& program, const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  std::string path = LookPath(program);
  if (path.empty()) return "";
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  runOutcome r = runDirect(std::move(argv), "", limit);
  return r.ok ? std::string(TrimSpace(r.stdoutText)) : "";
}

bool ccTargetsGoArch(const std::string& compiler, std::chrono::nanoseconds limit) {
  std::string path = LookPath(compiler);
  if (path.empty()) return false;
  runOutcome r = runDirect({path, "-dumpmachine"}, "", limit);
  if (!r.ok) return true;
  std::string triple = ToLowerASCII(TrimSpace(r.stdoutText));
  for (std::string_view arch : hostArchNames()) {
    if (triple.find(arch) != std::string::npos) return true;
  }
  return false;
}

std::pair<bool, std::string> probeCCompiler(std::chrono::nanoseconds limit) {
  probeDir dir;
  if (dir.path().empty()) return {false, ""};
  const std::string source = dir.path() + "/p.c";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out << kProbeSource;
    if (!out.flush()) return {false, ""};
  }
  // Every compiler's -dumpmachine question and test compile run at once, so a
  // hanging one costs one limit, not one per run. A compiler for another
  // architecture still compiles, but its answer is never taken. The trials end
  // before dir is removed.
  struct trial {
    const char* name;
    std::future<bool> targets;
    std::future<bool> compiles;
  };
  std::vector<trial> trials;
  for (const char* name : {"cc", "gcc", "clang"}) {
    std::string path = LookPath(name);
    if (path.empty()) continue;
    std::vector<std::string> argv{path, "-o", dir.path() + "/p-" + name + ".exe", source};
    trials.push_back({name, std::async(kBesideOrLater, [name, limit] { return ccTargetsGoArch(name, limit); }),
                      std::async(kBesideOrLater, [argv = std::move(argv), &dir, limit]() mutable {
                        return runDirect(std::move(argv), dir.path(), limit).ok;
                      })});
  }
  std::pair<bool, std::string> found{false, ""};
  for (trial& t : trials) {
    bool works = t.targets.get() && t.compiles.get();
    if (works && !found.first) found = {true, t.name};
  }
  return found;
}

EnvInfo probeEnvWithin(std::chrono::nanoseconds limit) {
  EnvInfo env;
  env.OS = "linux";
  try {
    env.Shell = shell::FindInterpreter().Name;
    // The compiler and the three versions are asked at once: the slowest program
    // sets the probe's time, not the sum of them.
    auto cc = std::async(kBesideOrLater, [limit] { return probeCCompiler(limit); });
    auto version = [limit](std::string program, const char* arg) {
      return std::async(kBesideOrLater, [program = std::move(program), arg, limit] {
        return firstLine(runQuick(program, {arg}, limit));
      });
    };
    auto goVersion = version("go", "version");
    auto nodeVersion = version("node", "--version");
    // Debian names the interpreter python3 and ships no "python".
    auto pythonVersion = version(LookPath("python").empty() ? "python3" : "python", "--version");
    std::tie(env.HasCC, env.CCName) = cc.get();
    env.GoVersion = goVersion.get();
    env.NodeVer = nodeVersion.get();
    env.PythonVer = pythonVersion.get();
  } catch (...) {
    // A probe never fails: what was not found stays empty.
  }
  return env;
}

EnvInfo ProbeEnv() { return probeEnvWithin(kProbeLimit); }

}  // namespace kest::agent
