// kest memory: import an export into the archive, search it (as text or JSON),
// print a cited context pack, count it, and show the messages behind a citation.
// The commands call the archive directly and never run the history sync.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
// Results go to out; an error is returned for the entry point to print. The text
// listings go out stripped of terminal control sequences (display::StripControls):
// archived text comes from exports and transcripts that anyone may have written.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// The archive path of the memory, mcp, connect and browser commands: the --store
// value made absolute when it is not empty, else archive.json in the per-user
// directory (~/.kest). Error: "resolving home directory: <cause>".
Result<std::string> resolvedMemoryStore(std::string_view store);

// kest memory import <file>.
struct MemoryImportOptions {
  std::string store;  // --store (persistent on memory)
  std::string format;  // --format, default "auto"
  std::string collection;  // --collection, default "default"
  std::vector<std::string> args;
};
Status runMemoryImport(const MemoryImportOptions& opts, std::ostream& out);

// kest memory search <query>.
struct MemorySearchOptions {
  std::string store;  // --store
  std::int64_t limit = 0;  // --limit/-n, default 6
  std::string collection;  // --collection
  std::string from;  // --from
  bool allProjects = false;  // --all-projects
  bool json = false;  // --json
  std::vector<std::string> args;
};
Status runMemorySearch(const MemorySearchOptions& opts, std::ostream& out);

// kest memory context <query>.
struct MemoryContextOptions {
  std::string store;  // --store
  std::int64_t limit = 0;  // --limit/-n, default 6
  std::string collection;  // --collection
  std::string from;  // --from
  bool allProjects = false;  // --all-projects
  std::int64_t maxChars = 0;  // --max-chars, default 12000
  std::vector<std::string> args;
};
Status runMemoryContext(const MemoryContextOptions& opts, std::ostream& out);

// kest memory stats.
struct MemoryStatsOptions {
  std::string store;  // --store
};
Status runMemoryStats(const MemoryStatsOptions& opts, std::ostream& out);

// kest memory source <conversation-id> [message-id].
struct MemorySourceOptions {
  std::string store;  // --store
  std::vector<std::string> args;
};
Status runMemorySource(const MemorySourceOptions& opts, std::ostream& out);

}  // namespace kest::cmd
