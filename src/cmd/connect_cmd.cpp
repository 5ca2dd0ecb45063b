/*
 * Registers the memory server in AI clients and takes it out again, one client at a time. Both
 * commands settle the client list through chooseClients before the first client is changed, then
 * walk it; a failing client is noted under its name and the walk goes on. Connecting also resolves
 * the archive and the program first, and swaps the running program's path for the installed copy's
 * before the walk. Closing advice is printed only when no client failed.
 */
#include "cmd/connect_cmd.h"

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"
#include "cmd/memory_cmd.h"
#include "connect/connect.h"

namespace kest::cmd {
namespace {

// The clients a command works on: every supported one with all, else the names
// as typed (each handled once, at its first place), else the detected ones.
Result<std::vector<std::string>> chooseClients(const std::vector<std::string>& names, bool all,
                                               const connect::ConnectOptions& options,
                                               std::string_view command) {
  if (all) return connect::Supported();
  std::vector<std::string> chosen;
  std::vector<std::string> seen;
  for (const auto& name : names) {
    // Aliases name one client: "claude" and "claude-code" are the same place.
    std::string key = connect::normalizeClient(name);
    // The normalized key decides what is a repeat: "cursor" and then "Cursor" give one key, so
    // only "cursor" is kept.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    // The typed spelling goes on, not the key, since it reappears in failure texts. An unsupported
    // name is not refused here; it fails later, in its own turn, without stopping the others.
    chosen.push_back(name);
  }
  if (!chosen.empty()) return chosen;
  chosen = connect::Detected(options);
  if (chosen.empty()) {
    return Fail("no supported AI client was detected; choose one: kest " + std::string(command) + " " +
                Join(connect::Supported(), " | "));
  }
  return chosen;
}

// One error whose text holds one line per failure, in client order.
Error joinErrors(const std::vector<Error>& errors) {
  std::vector<std::string> lines;
  for (const auto& e : errors) lines.push_back(e.message());
  // Needs at least one error, which both callers check first. The joined error carries the code of
  // the first failure only.
  return Error(Join(lines, "\n"), errors.front().code());
}

}  // namespace

Status runConnect(const ConnectCommandOptions& options, std::ostream& out) {
  auto store = resolvedMemoryStore(options.store);
  if (!store) return Fail(store.error());
  auto program = ProgramPath(options.executable);
  if (!program) return Fail(program.error());

  connect::ConnectOptions base;
  base.HomeDir = options.home;
  base.Executable = *program;
  base.StorePath = *store;
  // Chosen before the program is installed, so a run that finds no client leaves no copy behind.
  auto clients = chooseClients(options.args, options.all, base, "connect");
  if (!clients) return Fail(clients.error());

  auto installed = connect::PrepareExecutable(base);
  if (!installed) return Fail(installed.error());
  out << "Kest installed at " << *installed << "\n";

  connect::ConnectOptions perClient = base;
  // Clients are registered with the installed copy's path, not that of the program now running.
  perClient.Executable = *installed;
  std::vector<Error> failures;
  for (const auto& name : *clients) {
    auto result = connect::Install(name, perClient);
    if (!result) {
      failures.push_back(result.error().Wrap("connecting " + name));
      continue;
    }
    out << "Connected Kest to " << result->Client << "\n  " << result->ConfigPath << "\n";
    if (!result->BackupPath.empty()) out << "  Backup: " << result->BackupPath << "\n";
  }
  if (!failures.empty()) {
    out.flush();
    return Fail(joinErrors(failures));
  }
  out << "\n"
      << "Kest automatically finds local Codex, Claude Code, and Qwen Code history when recalled.\n"
      << "Restart the connected client, then say: Read the relevant history and continue this work.\n";
  return {};
}

Status runDisconnect(const DisconnectCommandOptions& options, std::ostream& out) {
  // Only the home is set: neither the program nor the archive is resolved for a removal.
  connect::ConnectOptions base;
  base.HomeDir = options.home;
  auto clients = chooseClients(options.args, options.all, base, "disconnect");
  if (!clients) return Fail(clients.error());

  std::vector<Error> failures;
  for (const auto& name : *clients) {
    auto result = connect::Disconnect(name, base);
    if (!result) {
      failures.push_back(result.error().Wrap("disconnecting " + name));
      continue;
    }
    // A client that had no registration counts as a success, not as a failure.
    if (result->Changed) {
      out << "Disconnected Kest from " << result->Client << "\n  " << result->ConfigPath << "\n";
    } else {
      out << "Kest was not connected to " << result->Client << "\n";
    }
  }
  if (!failures.empty()) {
    out.flush();
    return Fail(joinErrors(failures));
  }
  out << "Restart affected clients to finish disconnecting Kest.\n";
  return {};
}

}  // namespace kest::cmd
