#include "cmd/mcp_cmd.h"

#include "cmd/mcp_actions.h"
#include "cmd/version.h"

namespace kest::cmd {

Status runMCP(const MCPOptions& o) { return RunMcp(o.store, Version()); }

}  // namespace kest::cmd
