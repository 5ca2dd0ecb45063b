/*
 * Resolves which AI client a user means, which configuration file belongs to it and whether it
 * seems to be installed. Lookups match exact table names, so user input has to pass through
 * normalizeClient first. configPath handles codex itself and hands every other name to
 * jsonConfigPath, which checks it against the table before building a path. Values in
 * ConnectOptions win over the environment, and failures to find a home are passed up as errors.
 */
#include "connect/clients.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "connect/files.h"

namespace kest::connect {

const std::vector<ClientInfo>& clientTable() {
  static const std::vector<ClientInfo> table = {
      {"codex", "codex", false},
      {"qwen", "qwen", true},
      {"cursor", "cursor", true},
      {"claude-code", "claude", true},
      {"claude-desktop", "", true},
  };
  return table;
}

// The returned pointer refers into the static table, so it stays valid for the rest of the program
// and must not be freed.
const ClientInfo* findClient(std::string_view name) {
  for (const auto& c : clientTable()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> Supported() {
  std::vector<std::string> names;
  for (const auto& c : clientTable()) names.emplace_back(c.name);
  return names;
}

std::string supportedNames(std::string_view separator) { return Join(Supported(), separator); }

// Trims and lowercases before comparing, so " Claude_Code " becomes "claude_code" and then
// "claude-code". An unknown name comes back cleaned but otherwise unchanged; rejecting it is left
// to the later table lookup.
std::string normalizeClient(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n == "qwen-code" || n == "qwen_code") return "qwen";
  if (n == "claude" || n == "claude_code") return "claude-code";
  if (n == "claude_desktop") return "claude-desktop";
  return n;
}

Result<std::string> resolveHome(const ConnectOptions& options) {
  if (!options.HomeDir.empty()) return options.HomeDir;
  return HomeDir();
}

Result<std::string> resolveExecutable(const ConnectOptions& options) {
  return ProgramPath(options.Executable);
}

std::string codexConfigPath(std::string_view home) {
  return JoinPath(home, ".codex", "config.toml");
}

namespace {

// The folder that holds Claude Desktop's `Claude` folder.
Result<std::string> appDataDir(const ConnectOptions& options) {
  if (!options.AppData.empty()) return options.AppData;
  // Only an absolute path counts; an empty or relative value falls through to .config under the
  // home.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  auto home = resolveHome(options);
  if (!home) return Fail(home.error());
  if (home->empty()) return Fail("APPDATA is not set");
  return JoinPath(*home, ".config");
}

Error unsupported(std::string_view client) {
  return Error("unsupported client " + Quote(client) + "; choose " + supportedNames(", "));
}

}  // namespace

Result<std::string> jsonConfigPath(std::string_view client, const ConnectOptions& options) {
  const ClientInfo* info = findClient(client);
  // codex is in the table but is not a JSON client, so it fails here like an unknown name.
  if (info == nullptr || !info->json) return Fail(unsupported(client));
  if (client == "claude-desktop") {
    auto base = appDataDir(options);
    if (!base) return Fail(base.error());
    return JoinPath(*base, "Claude", "claude_desktop_config.json");
  }
  auto home = resolveHome(options);
  if (!home) return Fail(home.error());
  if (client == "qwen") return JoinPath(*home, ".qwen", "settings.json");
  if (client == "cursor") return JoinPath(*home, ".cursor", "mcp.json");
  // Only claude-code is left at this point. A new JSON client in the table needs its own branch
  // above, or it would get this path.
  return JoinPath(*home, ".claude.json");
}

Result<std::string> configPath(std::string_view client, const ConnectOptions& options) {
  if (client == "codex") {
    auto home = resolveHome(options);
    if (!home) return Fail(home.error());
    return codexConfigPath(*home);
  }
  return jsonConfigPath(client, options);
}

bool clientIsPresent(const ClientInfo& client, const std::string& configFile) {
  struct stat st;
  if (::stat(configFile.c_str(), &st) == 0) return true;
  if (client.name != "claude-code" && ::stat(DirName(configFile).c_str(), &st) == 0) return true;
  // claude-desktop has no command, so only its file or folder can show it.
  return !client.command.empty() && !LookPath(client.command).empty();
}

}  // namespace kest::connect
