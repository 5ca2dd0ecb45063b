// kest mcp: the MCP memory server on standard input and output.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>

#include "base/error.h"

namespace kest::cmd {

// kest mcp: resolves the archive from the --store value, builds the memory server
// announcing the build version and serves it on standard input and output. Returns
// when the client closes its end; a failed run is "running Kest MCP server:
// <cause>". Writes nothing to standard output but protocol frames.
struct MCPOptions {
  std::string store;  // --store
};
Status runMCP(const MCPOptions& opts);

}  // namespace kest::cmd
