/*
 * Serves the browser extension's native-messaging pipe and registers the program for it. Both host
 * entry points settle on an archive and a home folder, then block in serve until the host ends;
 * they differ in where the archive comes from, the --store option or the approval for the given
 * origin. The installer reaches InstallHost only after its earlier checks have passed.
 */
#include "cmd/browser_cmd.h"

#include <csignal>

#include "base/paths.h"
#include "browserbridge/host.h"
#include "browserbridge/manifest.h"
#include "cmd/memory_cmd.h"
#include "cmd/memory_signals.h"
#include "cmd/version.h"

namespace kest::cmd {
namespace {

Status serve(std::string archivePath, std::string home, int in, int out) {
  // The browser may close its end at any time; that is a write error for this
  // request, not a signal that kills the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  // Must outlive the Serve call, which works with a context taken from this object.
  ShutdownSignals signals;
  browserbridge::Host host{std::move(archivePath), std::move(home), Version()};
  return host.Serve(in, out, signals.context());
}

}  // namespace

Status runBrowserInstall(const BrowserInstallOptions& options, std::ostream& out) {
  if (!browserbridge::ValidExtensionID(options.extensionID)) {
    return Fail("--extension-id must be the 32-letter ID shown by the Kest extension");
  }
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto program = ProgramPath(options.executable);
  if (!program) return Fail(program.error());
  auto store = resolvedMemoryStore(options.store);
  if (!store) return Fail(store.error());

  if (auto installed = browserbridge::InstallHost(*home, *program, options.extensionID, *store); !installed) {
    return installed;
  }

  out << "Kest browser connected. Open the extension, select a project, and enable capture. Updates "
         "replacing this installed executable are used automatically.\n";
  return {};
}

Status runBrowserHostCommand(const BrowserHostOptions& options) {
  auto store = resolvedMemoryStore(options.store);
  if (!store) return Fail(store.error());
  auto home = HomeDir();
  // A missing home folder is tolerated here and passed on as an empty string, while runBrowserHost
  // fails because it needs the folder to look up the approved store.
  return serve(std::move(*store), home ? *home : std::string(), options.in, options.out);
}

Status runBrowserHost(const BrowserHostStart& start) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto store = browserbridge::ApprovedStore(*home, start.origin);
  if (!store) return Fail(store.error());
  return serve(std::move(*store), std::move(*home), start.in, start.out);
}

}  // namespace kest::cmd
