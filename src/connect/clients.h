// The table of supported AI clients: names and aliases, where each keeps its
// configuration, and how to tell without running anything that it is installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/connect.h"

namespace kest::connect {

struct ClientInfo {
  std::string_view name;
  // The command on the PATH that shows the client is installed ("" for none).
  std::string_view command;
  // Whether the client's settings are a JSON file with an mcpServers object.
  bool json;
};

// The supported clients, in their fixed order.
const std::vector<ClientInfo>& clientTable();
// The entry for a normalized name, or null.
const ClientInfo* findClient(std::string_view name);

// The home directory of the options, else the user's home ($HOME, then the
// password database).
Result<std::string> resolveHome(const ConnectOptions& options);
// The executable of the options, else the running program, made absolute.
Result<std::string> resolveExecutable(const ConnectOptions& options);

// <home>/.codex/config.toml.
std::string codexConfigPath(std::string_view home);
// The configuration file of a JSON client; fails with "unsupported client %q;
// choose ..." for a name that is not one.
Result<std::string> jsonConfigPath(std::string_view client, const ConnectOptions& options);
// The configuration file of any supported client.
Result<std::string> configPath(std::string_view client, const ConnectOptions& options);

// The configuration file or its folder exists (the folder does not count for
// claude-code, whose file lies in the home itself), or the client's command is on
// the PATH.
bool clientIsPresent(const ClientInfo& client, const std::string& configFile);

// "codex, qwen, cursor, claude-code, claude-desktop" with the given separator.
std::string supportedNames(std::string_view separator);

}  // namespace kest::connect
