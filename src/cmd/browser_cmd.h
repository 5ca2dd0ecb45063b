// kest browser install, kest browser host, and the start of the program by a
// browser as the extension's native-messaging host.
//
// The manifest, the settings file and the browsers' folders are
// browserbridge/manifest.h's.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace kest::cmd {

// kest browser install: registers the program with Chrome and Edge.
struct BrowserInstallOptions {
  std::string store;        // --store (persistent on browser) as given ("" for the default archive)
  std::string extensionID;  // --extension-id, default the published extension
  std::string executable;   // the running program; "" asks the system
};
// Checks the extension ID ("--extension-id must be the 32-letter ID shown by the
// Kest extension"), installs the host (browserbridge::InstallHost), then prints the
// success line on out.
Status runBrowserInstall(const BrowserInstallOptions& opts, std::ostream& out);

// kest browser host: serves the native-messaging host on the given streams without
// the origin check.
struct BrowserHostOptions {
  std::string store;  // --store as given ("" for the default archive)
  int in = 0;         // the browser's end of the pipe: requests
  int out = 1;        // replies; nothing else is ever written there
};
Status runBrowserHostCommand(const BrowserHostOptions& opts);

// The native-messaging start: the browser runs kest with the extension's origin as
// the first argument.
struct BrowserHostStart {
  std::string origin;  // the first program argument, "chrome-extension://<id>/"
  int in = 0;
  int out = 1;
};
// The origin must be one that the installed manifest allows, byte for byte; the
// archive is the one settings.json names. Serves the host until the browser closes
// the pipe.
Status runBrowserHost(const BrowserHostStart& start);

}  // namespace kest::cmd
