// React 18 removed ReactDOM.render: a project that declares React 18 or later and
// still calls it builds fine yet fails at run time.
#pragma once

#include <optional>
#include <string>

namespace kest::selfcheck {

inline constexpr const char* kReactCheckCommand = "react18-compat-check";
inline constexpr const char* kReactCheckMessage =
    "Found legacy ReactDOM.render() — React 18 projects need createRoot. Update the render call.";

// True when package.json in dir declares React 18 or 19 (dependencies first, then
// devDependencies) and a .js or .jsx file directly in dir/src calls the legacy
// render. Anything unreadable or undecodable finds nothing.
bool FindsLegacyReactDOM(const std::string& dir);

}  // namespace kest::selfcheck
