// The build version as the command layer knows it. The entry point sets it before
// anything else runs; it reads "dev" until then.
#pragma once

#include <string>

namespace kest::cmd {

// Stores the build version in the command layer's copy and as the root command's
// version (the one --version prints).
void SetVersion(std::string version);
// The command layer's copy: banners, the MCP server's announced version, the
// browser host's AppVersion.
const std::string& Version();
// The root command's copy, printed by --version.
const std::string& rootVersion();

}  // namespace kest::cmd
