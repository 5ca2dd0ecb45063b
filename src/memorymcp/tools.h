// The memory server's surface: its twelve tools (names, titles, descriptions,
// hints, input and output schemas, handlers) and the kest_context prompt.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/server.h"
#include "memorymcp/state.h"

namespace kest::memorymcp {

// Adds the tools, in their fixed order, with handlers bound to state.
Status registerTools(mcp::Server& server, std::shared_ptr<const serverState> state);
// Adds the prompt kest_context.
Status registerPrompt(mcp::Server& server);

// The text of the kest_context prompt for a task.
std::string contextPromptText(std::string_view task);

}  // namespace kest::memorymcp
