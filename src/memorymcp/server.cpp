/*
 * Assembles the memory server: it builds the state the tool handlers share, then registers the
 * tools and the prompt on a new mcp::Server. New only looks up the home directory and hands over
 * to NewWithHome. The sync step ties the history sync to the archive cache, so that changed
 * history is read again.
 */
#include "memorymcp/server.h"

#include <utility>

#include "base/paths.h"
#include "memorymcp/instructions.h"
#include "memorymcp/state.h"
#include "memorymcp/tools.h"

namespace kest::memorymcp {

std::function<autosync::Report()> makeSyncStep(std::string archivePath, std::string home, archiveCache* cache) {
  // The step owns its strings but only borrows the cache, which must outlive it.
  return [archivePath = std::move(archivePath), home = std::move(home), cache] {
    autosync::Report report = autosync::Sync(archivePath, home);
    if ((report.Imported > 0 || report.Updated > 0) && cache != nullptr) cache->invalidate();
    return report;
  };
}

Result<std::unique_ptr<mcp::Server>> NewWithHome(std::string archivePath, std::string version, std::string home) {
  auto state = std::make_shared<serverState>();
  state->startup = detectWorkspace();
  state->cache = newArchiveCache(archivePath);
  // The cache must exist before its pointer is taken, and both paths are copied here before the
  // moves below empty them.
  state->sync = makeSyncStep(archivePath, home, state->cache.get());
  state->archivePath = std::move(archivePath);
  state->home = std::move(home);

  auto server = std::make_unique<mcp::Server>(mcp::Implementation{std::string(kImplementationName), std::move(version)},
                                              std::string(kInstructions));
  if (auto ok = registerTools(*server, state); !ok) return std::unexpected(ok.error());
  if (auto ok = registerPrompt(*server); !ok) return std::unexpected(ok.error());
  return server;
}

Result<std::unique_ptr<mcp::Server>> New(std::string archivePath, std::string version) {
  auto home = HomeDir();
  return NewWithHome(std::move(archivePath), std::move(version), home ? std::move(*home) : std::string());
}

}  // namespace kest::memorymcp
