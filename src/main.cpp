// kest: one executable for the memory (archive, MCP server, browser host) and the
// coding agent. A browser starting its native-messaging host passes the extension's
// origin as the first argument; a kest reading or writing the stored API key starts
// kest again to make that one call; everything else is the command line.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "base/signals.h"
#include "cmd/browser_cmd.h"
#include "cmd/execute.h"
#include "cmd/version.h"
#include "config/secret_store.h"
#include "display/sanitize.h"
#include "shell/process_group.h"

namespace {
constexpr std::string_view kVersion = "0.10.0-alpha.7";
constexpr std::string_view kExtensionOrigin = "chrome-extension://";
}  // namespace

int main(int argc, char** argv) {
  // Before anything starts a thread: the call may be all that can still start one.
  if (argc == 3 && std::string_view(argv[1]) == kest::config::kSecretCallArgument) {
    return kest::config::ServeSecretCall(argv[2]);
  }
  // Before any thread: SIGINT, SIGTERM, SIGHUP and the job-control signals stay
  // blocked in every thread, and one thread hands them to the command that takes
  // them. One that nobody takes ends kest by the signal, after what kest started
  // has been killed (its commands run in sessions of their own and never hear it).
  kest::StartSignals([] {
    kest::shell::RunningGroups().Close();
    kest::shell::RunningGroups().KillAll();
  });
  // Past a file-size limit (ulimit -f) a write then fails with EFBIG, like any
  // other write error, instead of killing the process mid-save with its lock and
  // temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // The commands kest runs (a project's tests, the agent's shell) must not read the
  // API key from kest's environment or memory: the /proc files that show them
  // (environ, mem) open only to root while the process is not dumpable. The
  // children become dumpable again when they exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  kest::cmd::SetVersion(std::string(kVersion));
  if (argc > 1 && std::string_view(argv[1]).starts_with(kExtensionOrigin)) {
    kest::Status status;
    try {
      status = kest::cmd::runBrowserHost({argv[1]});
    } catch (const std::bad_alloc&) {
      status = kest::Fail("out of memory");
    }
    kest::AbsorbTerminatingSignals();
    if (!status) {
      std::fflush(stdout);
      std::string line = kest::display::StripControls(status.error().message()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return 1;
    }
    return 0;
  }
  kest::cmd::Execute(argc, argv);
  return 0;
}
