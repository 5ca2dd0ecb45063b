/*
 * Turns a detected plan into one verdict: a skip, the first failing command, the React finding or
 * a pass. Commands run in plan order and add to one raw log, which is filtered as a whole when the
 * result is returned. The React check comes last, so it is reached only after every command has
 * succeeded.
 */
#include "selfcheck/selfcheck.h"

#include "base/quote.h"
#include "selfcheck/detect.h"
#include "selfcheck/log_filter.h"
#include "selfcheck/program.h"
#include "selfcheck/react_check.h"
#include "verify/project_files.h"

namespace kest::selfcheck {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{180};
constexpr const char* kStaticWeb = "Static web project — no build step needed";

Result skip(std::string reason) {
  Result r;
  r.Skipped = true;
  r.SkipReason = std::move(reason);
  return r;
}

}  // namespace

Result Run(const std::string& dir, std::chrono::nanoseconds timeout, const Context& ctx) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  Plan plan = Detect(dir);
  if (plan.kind == Kind::StaticWeb) return skip(kStaticWeb);
  if (plan.kind == Kind::Unknown) return skip(verify::PathExists(dir, "index.html") ? kStaticWeb : "");

  Result result;
  std::string log;
  for (const Command& cmd : plan.commands) {
    const std::string line = cmd.Line();
    // Asked before each command, so a context that ended between two commands starts nothing more;
    // Command then still names the one before, or is empty if none ran.
    if (ctx.Done()) {
      log += "cancelled\n";
      result.Output = FilterBuildOutput(log);
      return result;
    }
    ProgramRun run = RunProgram(cmd, dir, timeout, ctx);
    result.Duration += run.duration;
    log += "$ " + line + "\n" + run.output + "\n";
    result.Command = line;
    if (!run.Succeeded()) {
      if (run.timedOut) log += "timed out after " + FormatDuration(timeout) + "\n";
      if (run.cancelled) log += "cancelled\n";
      result.Output = FilterBuildOutput(log);
      return result;
    }
  }
  if (FindsLegacyReactDOM(dir)) {
    // A fresh Result leaves behind the build log and the summed time, so the finding is reported
    // alone with Duration 0.
    Result react;
    react.Command = kReactCheckCommand;
    react.Output = kReactCheckMessage;
    return react;
  }
  result.Passed = true;
  result.Output = FilterBuildOutput(log);
  return result;
}

}  // namespace kest::selfcheck
