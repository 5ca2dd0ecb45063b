#include "cmd/memory_cmd.h"

#include <iostream>

#include "cmd/memory_actions.h"

namespace kest::cmd {

Status runMemoryImport(const MemoryImportOptions& o) { return RunMemoryImport(o, std::cout); }

Status runMemorySearch(const MemorySearchOptions& o) { return RunMemorySearch(o, std::cout); }

Status runMemoryContext(const MemoryContextOptions& o) { return RunMemoryContext(o, std::cout); }

Status runMemoryStats(const MemoryStatsOptions& o) { return RunMemoryStats(o, std::cout); }

Status runMemorySource(const MemorySourceOptions& o) { return RunMemorySource(o, std::cout); }

}  // namespace kest::cmd
