#include "cmd/mcp_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runMCP(const MCPOptions&) { return Fail(notAvailable("kest mcp")); }

}  // namespace kest::cmd
