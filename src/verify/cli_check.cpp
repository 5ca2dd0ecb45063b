#include "base/quote.h"
#include "base/text.h"
#include "verify/command.h"
#include "verify/pipeline.h"

namespace kest::verify {

Step RunCLICheck(const std::string& dir, const Env& env, const Check& check, const Limits& limits) {
  Step s;
  if (TrimSpace(check.Command).empty()) {
    s.Name = "cli check";
    s.Output = "empty command";
    return s;
  }
  s.Name = "run: " + check.Command;
  s.Command = check.Command;
  CommandResult r = RunCommand(dir, env, check.Command, std::min(limits.run, limits.cliCap));
  s.Duration = r.Duration;
  const int want = check.ExpectExit.value_or(0);
  if (r.Err) {
    // A command that timed out or never started did not show its exit code: the
    // -1 of a killed process must not pass a check that expects -1.
    s.Output = r.Output + "\n" + *r.Err;
    return s;
  }
  if (r.ExitCode != want) {
    s.Output =
        "exit code " + std::to_string(r.ExitCode) + " (expected " + std::to_string(want) + ")\n" + r.Output;
    return s;
  }
  if (!check.ExpectContains.empty() && r.Output.find(check.ExpectContains) == std::string::npos) {
    s.Output = "output does not contain " + Quote(check.ExpectContains) + "\n" + r.Output;
    return s;
  }
  s.Passed = true;
  s.Output = r.Output;
  return s;
}

}  // namespace kest::verify
