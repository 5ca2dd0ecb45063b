#include "cmd/browser_cmd.h"

#include <iostream>

#include "cmd/browser_actions.h"

namespace kest::cmd {

Status runBrowserInstall(const BrowserInstallOptions& o) {
  return RunBrowserInstall(BrowserInstallActionOptions{o.store, o.extensionID, ""}, std::cout);
}

Status runBrowserHostCommand(const BrowserHostOptions& o) {
  return RunBrowserHostCommand(BrowserHostActionOptions{o.store});
}

Status RunBrowserHost(std::string_view origin) { return RunBrowserHost(BrowserHostStart{std::string(origin)}); }

}  // namespace kest::cmd
