// The eight tools the model may call, with their descriptions and JSON input
// schemas, in the order they are offered.
#pragma once

#include <vector>

#include "engine/types.h"

namespace kest::agent {

// The tool table, built afresh for every request.
std::vector<engine::ToolDef> toolDefs();

}  // namespace kest::agent
