// An archive loaded for one search together with its index: what a command that
// searches once and exits needs, read as fast as the cores allow.
#pragma once

#include <memory>
#include <string>

#include "archive/store.h"
#include "base/error.h"
#include "search/index_disk.h"
#include "search/search_index.h"

namespace kest::search {

class ArchiveForSearch {
 public:
  // Parses the archive at storePath. The index cache needs nothing of the archive
  // until its signatures are checked, so it is read and checksummed on other cores
  // meanwhile. Errors: the archive's.
  static Result<ArchiveForSearch> Load(const std::string& storePath);

  const std::shared_ptr<const archive::Store>& store() const { return store_; }

  // The cached index when it matches the archive, else a fresh one, saved for the
  // next search (a failure to save only costs that search the rebuild again).
  // Once only. A cached index leaves its postings coded until a search asks for
  // them (CachePostings::kOnDemand), for the few searches such a command makes.
  std::unique_ptr<SearchIndex> Index();

 private:
  std::string path_;
  std::shared_ptr<const archive::Store> store_;
  std::unique_ptr<PendingSearchIndex> cache_;
};

// The archive and index of a search are by far the process's largest objects, and
// freeing them piece by piece costs a big archive a good part of a second after
// the answer is out. A process that ends right after its search keeps the last
// pair instead: reachable from here, so leak checkers do not count it, and
// replaced (freed) by a later search in the same process.
void KeepUntilExit(std::shared_ptr<const archive::Store> store, std::unique_ptr<SearchIndex> index);

}  // namespace kest::search
