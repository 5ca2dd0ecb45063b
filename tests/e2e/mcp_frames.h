// What the process-level tests send a `kest mcp` server over standard input and
// read back from its output: newline-delimited JSON-RPC frames.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kest::e2e {

// initialize and the initialized notification, each on its own line.
extern const std::string kMcpInitialize;

// The frames of a server's output that parse as JSON, in order.
std::vector<JsonValue> McpFrames(const std::string& out);

// The frame answering request id, or null.
const JsonValue* McpFrameWithID(const std::vector<JsonValue>& frames, long id);

}  // namespace kest::e2e
