// The `kest` entry under `mcpServers` in a JSON client configuration. The file is
// read into a DOM that keeps every number's text, changed in that one member, and
// written back whole with two-space indentation and keys in ascending order.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "connect/files.h"

namespace kest::connect {

// Sets mcpServers.kest to {"command": command, "args": args}, replacing an earlier
// entry whole. A missing or blank file starts from an empty object. Returns the
// backup path of the write.
Result<std::string> installJSON(const std::string& path, const std::string& command,
                                const std::vector<std::string>& args);

// Deletes mcpServers.kest when present (an emptied mcpServers stays). A missing
// file, or one without the entry, is left alone.
Result<ConfigChange> disconnectJSON(const std::string& path);

}  // namespace kest::connect
