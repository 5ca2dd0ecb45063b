// The private copy of the program that AI clients start as their MCP server, kept
// in the `bin` folder of ~/.kest so that it stays put when the user moves or
// rebuilds the program they ran `connect` from.
#pragma once

#include <string>
#include <string_view>

namespace kest::connect {

// "kest.exe" when the source's name ends in .exe in any letter case, else "kest".
std::string installedName(std::string_view source);

// Whether a and b name the same file: by device and inode when both exist, else by
// their absolute cleaned paths compared byte for byte.
bool samePath(std::string_view a, std::string_view b);

}  // namespace kest::connect
