#include "cmd/memory_cmd.h"

#include "cmd/command.h"

namespace kest::cmd {

Status runMemoryImport(const MemoryImportOptions&) { return Fail(notAvailable("kest memory import")); }

Status runMemorySearch(const MemorySearchOptions&) { return Fail(notAvailable("kest memory search")); }

Status runMemoryContext(const MemoryContextOptions&) { return Fail(notAvailable("kest memory context")); }

Status runMemoryStats(const MemoryStatsOptions&) { return Fail(notAvailable("kest memory stats")); }

Status runMemorySource(const MemorySourceOptions&) { return Fail(notAvailable("kest memory source")); }

}  // namespace kest::cmd
