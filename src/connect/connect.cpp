/*
 * Connects and disconnects AI clients in a fixed order: the configuration file first, then the
 * instruction block. Both directions normalize the name, resolve the home once into their own copy
 * of the options, get the file from configPath, and use the TOML routines for codex or the JSON
 * ones otherwise. Connecting remembers the file's earlier content so that a failed instruction
 * step can be undone; disconnecting keeps no such copy.
 */
#include "base/paths.h"
#include "connect/connect.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unistd.h>

#include "connect/clients.h"
#include "connect/codex_toml.h"
#include "connect/files.h"
#include "connect/instructions.h"
#include "connect/json_config.h"

namespace kest::connect {
namespace {

// Adds the client's instruction block. When that fails, the configuration file is
// put back to what it held before (or removed when the install created it), so a
// client is never left half connected.
Status finishInstructions(std::string_view client, const ConnectOptions& options, const std::string& configFile,
                          const std::optional<std::string>& before) {
  auto added = changeInstructions(client, true, options);
  if (added) return {};
  const Error& cause = added.error();

  Status rollback;
  if (before.has_value()) {
    // A file that existed but was empty also comes here and is written back empty. This second
    // write cannot disturb a backup that is already there, because writeConfig never overwrites
    // one.
    if (auto w = writeConfig(configFile, *before); !w) rollback = Fail(w.error());
  } else if (::unlink(configFile.c_str()) != 0 && errno != ENOENT) {
    rollback = Fail(OSError("remove", configFile, errno));
  }
  if (!rollback) {
    // Both messages are joined because the configuration may still hold the new entry, which the
    // cause alone would not tell.
    return Fail(rollback.error().Rewrite("instructions failed: " + cause.message() +
                                         "; configuration rollback failed: " + rollback.error().message()));
  }
  return Fail(cause);
}

}  // namespace

std::vector<std::string> Detected(const ConnectOptions& options) {
  std::vector<std::string> found;
  for (const auto& client : clientTable()) {
    auto path = configPath(client.name, options);
    // A client whose path cannot be worked out is skipped, so one failure does not hide the other
    // clients.
    if (!path) continue;
    if (clientIsPresent(client, *path)) found.emplace_back(client.name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Result<ConnectResult> Install(std::string_view clientName, const ConnectOptions& given) {
  const std::string client = normalizeClient(clientName);
  ConnectOptions options = given;
  auto home = resolveHome(options);
  if (!home) return Fail(home.error());
  // With the resolved home stored here, the configuration file and the instruction block are
  // looked for under the same folder.
  options.HomeDir = *home;
  auto exe = resolveExecutable(options);
  if (!exe) return Fail(exe.error());

  std::vector<std::string> args = {"mcp"};
  if (!options.StorePath.empty()) {
    auto store = AbsPath(options.StorePath);
    if (!store) return Fail(store.error());
    args.push_back("--store");
    args.push_back(*store);
  }

  auto path = configPath(client, options);
  if (!path) return Fail(path.error());
  // This must come before the install, which changes the file. An empty optional means there was
  // no file, and a rollback then deletes what the install created.
  auto before = readIfExists(*path);
  if (!before) return Fail(before.error());

  auto backup = client == "codex" ? installCodex(*path, *exe, args) : installJSON(*path, *exe, args);
  if (!backup) return Fail(backup.error());

  if (auto s = finishInstructions(client, options, *path, *before); !s) return Fail(s.error());
  return ConnectResult{.Client = client, .ConfigPath = *path, .BackupPath = *backup, .Changed = false};
}

Result<ConnectResult> Disconnect(std::string_view clientName, const ConnectOptions& given) {
  const std::string client = normalizeClient(clientName);
  ConnectOptions options = given;
  auto home = resolveHome(options);
  if (!home) return Fail(home.error());
  options.HomeDir = *home;

  auto path = configPath(client, options);
  if (!path) return Fail(path.error());
  auto change = client == "codex" ? disconnectCodex(*path) : disconnectJSON(*path);
  if (!change) return Fail(change.error());

  // Also when the configuration held no entry: a block left behind by an earlier,
  // partly undone connect would otherwise point the model at tools it lacks.
  if (auto s = changeInstructions(client, false, options); !s) return Fail(s.error());
  // Changed speaks of the configuration alone: it stays false when just an instruction block was
  // removed.
  return ConnectResult{.Client = client, .ConfigPath = *path, .BackupPath = change->backup, .Changed = change->changed};
}

}  // namespace kest::connect
