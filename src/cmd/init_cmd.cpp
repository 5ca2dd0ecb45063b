#include "cmd/init_cmd.h"

#include <chrono>
#include <iostream>

#include "base/paths.h"
#include "cmd/modernize.h"
#include "cmd/wiki.h"
#include "display/styles.h"
#include "selfcheck/selfcheck.h"

namespace kest::cmd {

namespace {

// Records the baseline in the project settings, keeping every other field; a
// project whose .kest cannot be written simply keeps no record.
void writeBaselineConfig(const std::string& dir, bool passed, const std::string& command) {
  kestProjectConfig cfg = readKestProjectConfig(dir);
  cfg.BaselinePassed = passed;
  cfg.BaselineCommand = command;
  (void)writeKestProjectConfig(dir, cfg);
}

void runBaselineCheck(const std::string& dir, const InitOptions& opts, std::ostream& out) {
  if (opts.modernize) modernizeProject(dir, opts.force, out);
  selfcheck::Result result = selfcheck::Run(dir, std::chrono::nanoseconds(0));
  if (result.Skipped) {
    writeBaselineConfig(dir, true, "");
    return;
  }
  if (result.Passed) {
    writeBaselineConfig(dir, true, result.Command);
    return;
  }
  out << "\n"
      << "Found pre-existing build issues in this project.\n"
      << "\n"
      << "  Error: " << baselineErrorLine(result.Output) << "\n"
      << "  Suggested fix: " << buildFixSuggestion(result.Output) << "\n"
      << "\n"
      << "Run `kest` and ask the agent to fix the build — it verifies fixes automatically.\n";
  writeBaselineConfig(dir, false, result.Command);
}

}  // namespace

Status runInit(const InitOptions& opts) {
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error().Wrap("getting working directory"));
  auto created = ensureKestWiki(*cwd);
  if (!created) return Fail(created.error());
  std::ostream& out = std::cout;
  if (*created) {
    out << display::SuccessStyle.Render("✓") << " " << display::SuccessStyle.Render("Initialized Kest wiki in .kest/")
        << "\n";
    out.flush();
    runBaselineCheck(*cwd, opts, out);
    out << display::DimStyle.Render("  Next: run `kest` and ask the agent to explore the project") << "\n";
  } else {
    out << display::DimStyle.Render("Already initialized — .kest/ exists.") << "\n";
  }
  return {};
}

}  // namespace kest::cmd
