/*
 * Runs a user's command line to its end and returns a bounded result, which a separate pure
 * function turns into printable text. The stored output stays raw; control sequences are stripped
 * when the text is made.
 */
#include "chat/user_shell.h"

#include "base/context.h"
#include "base/text.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "shell/environment.h"
#include "shell/runner.h"

namespace kest::chat {

shellDoneMsg runUserShell(const std::string& projectDir, std::string_view line) {
  const shell::Runner runner = shell::NewRunner(
      {.WorkDir = projectDir, .Timeout = kUserShellTimeout, .Env = shell::ChildEnvironment(std::nullopt)});
  // A background context is not cancelled from outside, leaving the time-out as the runner's
  // limit.
  const shell::Result result = shell::Collect(runner.Run(Context::Background(), line));
  shellDoneMsg done{.command = std::string(line), .output = result.Output, .exit = result.ExitCode};
  // The marker is added after the cut, so truncated output can exceed the limit by its length.
  if (done.output.size() > kUserShellOutputBytes) {
    done.output = std::string(CutToBytes(done.output, kUserShellOutputBytes)) + std::string(kUserShellTruncated);
  }
  return done;
}

std::string shellDoneText(const shellDoneMsg& done) {
  std::string out = display::DimStyle.Render("$ " + display::StripControls(done.command)) + "\n";
  out += display::StripControls(done.output);
  if (done.exit != 0) out += "\n" + display::ErrorStyle.Render("exit code " + std::to_string(done.exit));
  return out + "\n";
}

}  // namespace kest::chat
