#include "cmd/init_cmd.h"

#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/paths.h"
#include "base/signals.h"
#include "display/styles.h"
#include "project/project_config.h"
#include "project/wiki.h"
#include "selfcheck/modernize.h"
#include "selfcheck/selfcheck.h"

namespace kest::cmd {

namespace {

// Records the baseline in the project settings, keeping every other field; a
// project whose .kest cannot be written simply keeps no record.
void writeBaselineConfig(const std::string& dir, bool passed, const std::string& command) {
  project::kestProjectConfig cfg = project::readKestProjectConfig(dir);
  cfg.BaselinePassed = passed;
  cfg.BaselineCommand = command;
  (void)project::writeKestProjectConfig(dir, cfg);
}

// An interrupted check says nothing about the project: nothing is recorded then.
Status runBaselineCheck(const std::string& dir, const InitOptions& opts, std::ostream& out, const Context& ctx) {
  if (opts.modernize) selfcheck::modernizeProject(dir, opts.force, out);
  selfcheck::Result result = selfcheck::Run(dir, std::chrono::nanoseconds(0), ctx);
  if (ctx.Done()) return Fail(Error("baseline check interrupted"));
  if (result.Skipped) {
    writeBaselineConfig(dir, true, "");
    return {};
  }
  if (result.Passed) {
    writeBaselineConfig(dir, true, result.Command);
    return {};
  }
  out << "\n"
      << "Found pre-existing build issues in this project.\n"
      << "\n"
      << "  Error: " << selfcheck::baselineErrorLine(result.Output) << "\n"
      << "  Suggested fix: " << selfcheck::buildFixSuggestion(result.Output) << "\n"
      << "\n"
      << "Run `kest` and ask the agent to fix the build — it verifies fixes automatically.\n";
  writeBaselineConfig(dir, false, result.Command);
  return {};
}

}  // namespace

Status runInit(const InitOptions& opts) {
  // Ctrl+C stops the baseline check, whose commands run in sessions of their own
  // and would not hear it, and kest's exit kills what is left of them.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalHandler interrupt(kTerminatingSignals, [&cancel](int) {
    cancel();
    return true;
  });
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error().Wrap("getting working directory"));
  auto created = project::ensureKestWiki(*cwd);
  if (!created) return Fail(created.error());
  std::ostream& out = std::cout;
  if (*created) {
    out << display::SuccessStyle.Render("✓") << " " << display::SuccessStyle.Render("Initialized Kest wiki in .kest/")
        << "\n";
    out.flush();
    Status checked = runBaselineCheck(*cwd, opts, out, ctx);
    if (!checked) return checked;
    out << display::DimStyle.Render("  Next: run `kest` and ask the agent to explore the project") << "\n";
  } else {
    out << display::DimStyle.Render("Already initialized — .kest/ exists.") << "\n";
  }
  return {};
}

}  // namespace kest::cmd
