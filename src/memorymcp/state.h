// What every tool handler of one memory server shares: fixed paths, the start-up
// workspace, the archive cache and the sync step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "autosync/sync.h"
#include "memorymcp/cache.h"
#include "memorymcp/scope.h"

namespace kest::memorymcp {

struct serverState {
  std::string archivePath;
  std::string home;
  std::unique_ptr<archiveCache> cache;
  Workspace startup;
  // Runs the history sync and invalidates the cache when it imported or updated
  // anything. Never fails: problems are warnings in the report.
  std::function<autosync::Report()> sync;
};

// The sync step of a server: autosync::Sync, then invalidate when it changed the
// archive.
std::function<autosync::Report()> makeSyncStep(std::string archivePath, std::string home, archiveCache* cache);

}  // namespace kest::memorymcp
