#include "cmd/browser_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runBrowserInstall(const BrowserInstallOptions&) { return Fail(notAvailable("kest browser install")); }

Status runBrowserHostCommand(const BrowserHostOptions&) { return Fail(notAvailable("kest browser host")); }

Status RunBrowserHost(std::string_view) { return Fail(notAvailable("browser host")); }

}  // namespace kest::cmd
