// kest mcp: the MCP memory server on standard input and output.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest mcp: serves the memory tools until the client closes its end.
struct MCPOptions {
  std::string store;  // --store
};
Status runMCP(const MCPOptions& opts);

}  // namespace kest::cmd
