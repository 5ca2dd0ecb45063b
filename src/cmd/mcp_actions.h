// The action of `kest mcp`: serve the memory tools to one AI client over
// standard input and output until it closes its end.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::cmd {

// Resolves the archive from the --store value, builds the memory server announcing
// version and serves it on standard input and output. Returns when the client
// closes its end; a failed run is "running Kest MCP server: <cause>". Writes
// nothing to standard output but protocol frames.
Status RunMcp(std::string_view store, std::string_view version);

}  // namespace kest::cmd
