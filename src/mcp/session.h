// The serving loop behind Server::Serve: one client, one input reader, tool calls
// on worker threads. Internal to the package.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace kest::mcp {

Status serveSession(const Server& server, const Context& ctx, int in_fd, int out_fd, const ServeOptions& options);

}  // namespace kest::mcp
