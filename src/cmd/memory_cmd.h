// kest memory: import, search and package the conversation archive.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest memory import <file>.
struct MemoryImportOptions {
  std::string store;  // --store (persistent on memory)
  std::string format;  // --format, default "auto"
  std::string collection;  // --collection, default "default"
  std::vector<std::string> args;
};
Status runMemoryImport(const MemoryImportOptions& opts);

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
Status runMemorySearch(const MemorySearchOptions& opts);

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
Status runMemoryContext(const MemoryContextOptions& opts);

// kest memory stats.
struct MemoryStatsOptions {
  std::string store;  // --store
};
Status runMemoryStats(const MemoryStatsOptions& opts);

// kest memory source <conversation-id> [message-id].
struct MemorySourceOptions {
  std::string store;  // --store
  std::vector<std::string> args;
};
Status runMemorySource(const MemorySourceOptions& opts);

}  // namespace kest::cmd
