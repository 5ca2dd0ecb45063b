// The actions of `kest memory`: import an export into the archive, search it (as
// text or JSON), print a cited context pack, count it, and show the messages behind
// a citation. They call the archive directly and never run the history sync.
// Results go to out; an error is returned for the entry point to print.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/memory_cmd.h"

namespace kest::cmd {

// The per-user directory: the home directory joined with ".kest". Not created here.
// Error: "resolving home directory: <cause>".
Result<std::string> KestDir();

// The archive path of the memory, mcp, connect and browser commands: the --store
// value made absolute when it is not empty, else archive.json in KestDir.
Result<std::string> resolvedMemoryStore(std::string_view store);

Status RunMemoryImport(const MemoryImportOptions& opts, std::ostream& out);
Status RunMemorySearch(const MemorySearchOptions& opts, std::ostream& out);
Status RunMemoryContext(const MemoryContextOptions& opts, std::ostream& out);
Status RunMemoryStats(const MemoryStatsOptions& opts, std::ostream& out);
Status RunMemorySource(const MemorySourceOptions& opts, std::ostream& out);

}  // namespace kest::cmd
