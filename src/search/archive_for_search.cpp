/*
 * Reads an archive and its index cache side by side, then binds the two or builds and saves a new
 * index. Load starts the cache read before the parse so that they overlap, and Index uses that
 * pending read up.
 */
#include "search/archive_for_search.h"

#include <utility>

namespace kest::search {

Result<ArchiveForSearch> ArchiveForSearch::Load(const std::string& storePath) {
  ArchiveForSearch a;
  a.path_ = storePath;
  a.cache_ = std::make_unique<PendingSearchIndex>(storePath, CachePostings::kOnDemand);
  auto loaded = archive::Load(storePath, PendingSearchIndex::ThreadsBeside(CachePostings::kOnDemand));
  if (!loaded) return Fail(loaded.error());
  a.store_ = std::make_shared<const archive::Store>(std::move(*loaded));
  return a;
}

std::unique_ptr<SearchIndex> ArchiveForSearch::Index() {
  auto cached = cache_ ? cache_->Bind(store_) : LoadSearchIndex(path_, store_);
  cache_.reset();
  if (cached) return std::move(*cached);
  auto built = NewSearchIndex(store_);
  (void)built->Save(path_);
  return built;
}

void KeepUntilExit(std::shared_ptr<const archive::Store> store, std::unique_ptr<SearchIndex> index) {
  struct Kept {
    std::unique_ptr<SearchIndex> index;
    std::shared_ptr<const archive::Store> store;
  };
  static Kept* const kept = new Kept;
  // The old index goes before the old store reference, the reverse of the order they were made in.
  kept->index = std::move(index);
  kept->store = std::move(store);
}

}  // namespace kest::search
