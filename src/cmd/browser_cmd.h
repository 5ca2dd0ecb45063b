// kest browser and the native-messaging start of the browser extension.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest browser install: registers the program with Chrome and Edge.
struct BrowserInstallOptions {
  std::string store;  // --store (persistent on browser)
  std::string extensionID;  // --extension-id, default the published extension
};
Status runBrowserInstall(const BrowserInstallOptions& opts);

// kest browser host: serves the native-messaging host without the origin check.
struct BrowserHostOptions {
  std::string store;  // --store
};
Status runBrowserHostCommand(const BrowserHostOptions& opts);

// The native-messaging start: the browser runs kest with the extension's origin
// ("chrome-extension://<id>/") as the first argument. Serves the host until the
// browser closes the connection.
Status RunBrowserHost(std::string_view origin);

}  // namespace kest::cmd
