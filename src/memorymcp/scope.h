// Where a call reads and writes: the workspace the server started in, the one the
// client names through its roots, and the project and workspace filters that a
// search, a recall or a write derives from them.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/tool.h"

namespace kest::memorymcp {

// A folder as the memory knows it: its base name (the default project) and its
// WorkspaceID. Both empty when no workspace is known.
struct Workspace {
  std::string name;
  std::string id;

  bool operator==(const Workspace&) const = default;
};

// How long a tool call waits for the client's roots.
inline constexpr std::chrono::milliseconds kRootsTimeout{500};

// The process's working directory as a workspace; empty when it cannot be read or
// is the file-system root.
Workspace detectWorkspace();
// The workspace of a directory path: empty when its base name is empty, "." or the
// root "/".
Workspace workspaceOfPath(std::string_view path);

// The workspace of one tool call: the client's single root when it declared the
// roots capability and answers within kRootsTimeout with exactly one usable file
// URI; otherwise fallback. Never fails.
Workspace requestWorkspace(const mcp::ToolCall& call, const Workspace& fallback);
// The workspace named by a root URI (file scheme, local host, a path that is not
// the root), or nothing.
std::optional<Workspace> rootWorkspace(std::string_view uri);

// The first argument that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The project and workspace ID of a write: a named project other than the current
// one is written without a workspace ID; otherwise the project (or the current
// name) with the current workspace ID.
struct WriteTarget {
  std::string project;
  std::string workspaceID;

  bool operator==(const WriteTarget&) const = default;
};
WriteTarget writeScope(std::string_view project, std::string_view currentName, std::string_view currentID);

inline constexpr std::size_t kMaxProjectRunes = 128;
inline constexpr std::size_t kMaxProviderRunes = 64;

// Fails when project or collection is longer than 128 characters or provider
// longer than 64, counted untrimmed: "project must be at most 128 characters".
Status validateScope(std::string_view project, std::string_view collection, std::string_view provider);

// The scope of a search or recall, from the input's project, collection and
// all_projects and the call's workspace.
struct ReadScope {
  std::string name;             // first non-blank of project, collection, workspace name
  std::string workspaceFilter;  // empty when a project or collection was named or all_projects is set
  bool strict = false;          // never widen to all projects
  std::string project;          // what the search is given: empty for all_projects

  bool operator==(const ReadScope&) const = default;
};
ReadScope readScope(std::string_view project, std::string_view collection, bool allProjects,
                    const Workspace& workspace);

}  // namespace kest::memorymcp
