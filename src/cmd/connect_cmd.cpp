#include "cmd/connect_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runConnect(const ConnectCommandOptions&) { return Fail(notAvailable("kest connect")); }

Status runDisconnect(const DisconnectCommandOptions&) { return Fail(notAvailable("kest disconnect")); }

}  // namespace kest::cmd
