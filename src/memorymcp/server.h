// The MCP memory server "kest-memory": the archive served to AI clients as twelve
// tools and the prompt kest_context, over standard input and output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/server.h"

namespace kest::memorymcp {

inline constexpr std::string_view kImplementationName = "kest-memory";

// The server for the archive at archivePath, announcing version. The user's home
// directory (for the history sync) comes from the environment; when it cannot be
// found the sync looks for it itself and reports a warning.
Result<std::unique_ptr<mcp::Server>> New(std::string archivePath, std::string version);
// The same with the home directory given.
Result<std::unique_ptr<mcp::Server>> NewWithHome(std::string archivePath, std::string version, std::string home);

}  // namespace kest::memorymcp
