// The layout of a project's `.kest` folder and the one way into it. Everything
// kest keeps for a project — the wiki and its memory notes, the settings, the
// contracts, the audit log and the verification ledgers — lies beneath `.kest`, and
// every reader and writer reaches it from a descriptor of the project, one path
// component at a time, never through a symbolic link (kestfs/beneath.h). A
// symlinked `.kest`, or a link inside it, planted in a cloned repository therefore
// cannot send a read or a write outside the project.
//
// The project folder itself is opened following links: it is the user's choice.
// An empty projectDir means the current folder; error texts name the folders
// from projectDir as given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kest::project {

// The folder in the project.
inline constexpr std::string_view kKestDir = ".kest";
// Names beneath it.
inline constexpr std::string_view kConfigFile = "config.json";  // the project settings
inline constexpr std::string_view kMemoryFile = "memory.md";    // the project memory notes
inline constexpr std::string_view kAuditLog = "audit.jsonl";    // one line per tool call
inline constexpr std::string_view kRunsDir = "runs";            // verification ledgers
inline constexpr std::string_view kContractsDir = "contracts";  // work contracts
inline constexpr std::string_view kSnapshotsDir = "snapshots";  // rollback snapshots (snapshot package)

// "<projectDir>/.kest", or with "/<sub>" after it: a name for texts, never opened.
std::string KestPath(std::string_view projectDir, std::string_view sub = {});
// ".kest", or ".kest/<sub>": the same name relative to the project.
std::string KestRel(std::string_view sub = {});

// The project folder. Errors read like "open /x: no such file or directory".
Result<UniqueFd> OpenProject(const std::string& projectDir);

// `.kest`, or the folder sub beneath it ("runs", "learnings/a"), opened without
// following a link on the way. Errors are the project's or the opener's: "open
// <projectDir>/.kest: is a symbolic link" (code ELOOP), "… no such file or directory".
Result<UniqueFd> OpenKest(const std::string& projectDir, std::string_view sub = {});

// OpenKest that makes what is missing as private folders (0700) and sets each
// folder on the way that the user owns to 0700 again; a link is refused as there.
Result<UniqueFd> MakeKest(const std::string& projectDir, std::string_view sub = {});

}  // namespace kest::project
