// Registers the memory server in the configuration of AI clients and removes it
// again: Codex (a managed block in its TOML file), Qwen Code, Cursor, Claude Code
// and Claude Desktop (a `kest` entry under mcpServers in their JSON files), plus a
// managed instruction block for the clients that read an instruction file.
//
// Only the managed parts of these files ever change. Every file is replaced whole
// through a temporary file, the first change leaves a `.kest-backup` of the
// original next to it, and a file that cannot be parsed or that holds a
// conflicting entry kest did not write is refused and left untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::connect {

// Every field may be empty, meaning its default.
struct ConnectOptions {
  // Where client files are looked for; default: the user's home.
  std::string HomeDir;
  // The program to copy or register; default: the running program.
  std::string Executable;
  // The archive the registered server is to use; default: the server's own.
  std::string StorePath;
  // The folder that holds Claude Desktop's `Claude` folder; default:
  // $XDG_CONFIG_HOME when set and absolute, else `.config` under the home.
  std::string AppData;
};

struct ConnectResult {
  // The normalized client name.
  std::string Client;
  // The client's configuration file.
  std::string ConfigPath;
  // The configuration file's one-time backup, when this call wrote the file and
  // the file existed before; empty otherwise.
  std::string BackupPath;
  // Disconnect only: an entry or block was removed from the configuration.
  bool Changed = false;
};

// The supported client names, in order: codex, qwen, cursor, claude-code,
// claude-desktop.
std::vector<std::string> Supported();

// Trimmed and lower-cased, with the aliases qwen-code, qwen_code -> qwen; claude,
// claude_code -> claude-code; claude_desktop -> claude-desktop.
std::string normalizeClient(std::string_view name);

// The supported clients found on this machine (configuration file or folder, or
// the client's command on the PATH), sorted. Never fails.
std::vector<std::string> Detected(const ConnectOptions& options);

// Installs a private copy of the program as <home>/.kest/bin/kest (kest.exe when
// the source's name ends in .exe) and returns its path. Copies nothing when the
// program already is that file.
Result<std::string> PrepareExecutable(const ConnectOptions& options);

// Registers the server (options.Executable with `mcp`, plus `--store <abs>` when a
// store is set) in one client, then adds its instruction block; when the block
// fails, the configuration file is put back as it was.
Result<ConnectResult> Install(std::string_view client, const ConnectOptions& options);

// Removes the server entry and the instruction block of one client.
Result<ConnectResult> Disconnect(std::string_view client, const ConnectOptions& options);

}  // namespace kest::connect
