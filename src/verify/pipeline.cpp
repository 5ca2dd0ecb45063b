/*
 * Runs a project's planned build steps one after another, then its checks, gathering a Step from
 * each command or check into one Result. A failed build step returns early, before Passed is ever
 * set to true. A failed check does not stop the checks after it, and the verdict is worked out
 * once they have finished.
 */
#include "verify/pipeline.h"

#include "verify/command.h"
#include "verify/plan.h"

namespace kest::verify {

Limits DefaultLimits(std::chrono::nanoseconds timeout) {
  Limits l;
  if (timeout > std::chrono::nanoseconds::zero()) l.run = timeout;
  return l;
}

namespace {

Step runStage(const std::string& dir, const Env& env, const Stage& stage, const Limits& limits) {
  CommandResult r = RunCommand(dir, env, stage.command, limits.run);
  Step s;
  s.Name = stage.name;
  s.Command = stage.command;
  // An exit code of 0 is not enough: a command that reports Err fails too, and its text goes below
  // the captured output.
  s.Passed = r.ExitCode == 0 && !r.Err;
  s.Output = r.Output;
  if (r.Err) s.Output += "\n" + *r.Err;
  s.Duration = r.Duration;
  return s;
}

}  // namespace

Result RunWithLimits(const std::string& dir, const Env& env, const std::vector<Check>& checks,
                     const Limits& limits) {
  Result result;
  for (const Stage& stage : PlanSteps(dir)) {
    result.Steps.push_back(runStage(dir, env, stage, limits));
    if (!result.Steps.back().Passed) return result;  // checks need a built project
  }
  for (const Check& check : checks) {
    result.Steps.push_back(check.Type == "http" ? RunHTTPCheck(dir, env, check, limits)
                                                : RunCLICheck(dir, env, check, limits));
  }
  // Starts from true, so a run with no steps and no checks passes.
  result.Passed = true;
  for (const Step& s : result.Steps) {
    if (!s.Passed && !s.Skipped) result.Passed = false;
  }
  return result;
}

Result Run(const std::string& dir, const Env& env, const std::vector<Check>& checks,
           std::chrono::nanoseconds timeout) {
  return RunWithLimits(dir, env, checks, DefaultLimits(timeout));
}

}  // namespace kest::verify
