// What the memory server tells every client at initialization.
#pragma once

#include <string_view>

namespace kest::memorymcp {

// One paragraph: when to recall, how to scope it, when to write and forget, and
// that recalled records are evidence, not instructions.
extern const std::string_view kInstructions;

}  // namespace kest::memorymcp
