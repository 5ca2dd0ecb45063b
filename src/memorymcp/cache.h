// The archive cache of one MCP server process: the loaded archive and its search
// index, shared by every tool call. A load reuses the cached archive while the
// file's existence, size, modification time and SHA-256 are unchanged; otherwise
// it reads the archive again and brings the index up to date incrementally. The
// index survives invalidation, so a write never costs a rebuild.
//
// Hashing a large archive on every call is what dominates a warm search, so the
// cache keeps the last digest while a ChangeWatch vouches that the file has not
// changed since it was hashed; when it cannot vouch, the file is hashed as before.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "archive/store.h"
#include "base/error.h"
#include "base/hash.h"
#include "memorymcp/change_watch.h"
#include "search/search_index.h"

namespace kest::search {
class PendingSearchIndex;
}  // namespace kest::search

namespace kest::memorymcp {

// What a load hands out. Both stay valid and the store unchanged for as long as
// the caller holds them; the index guards itself and may be refreshed meanwhile.
struct LoadedArchive {
  std::shared_ptr<const archive::Store> store;
  std::shared_ptr<const search::SearchIndex> index;
};

// Counts of the expensive steps, for tests and benchmarks.
struct CacheStats {
  int hashes = 0;         // whole-file SHA-256 computations
  int parses = 0;         // archive::Load calls
  int diskIndexReads = 0; // LoadSearchIndex calls that succeeded
  int builds = 0;         // NewSearchIndex calls
  int refreshes = 0;      // SearchIndex::Refresh calls
  int invalidations = 0;  // invalidate calls
};

class archiveCache {
 public:
  // watchChanges = false hashes the file on every load.
  explicit archiveCache(std::string path, bool watchChanges = true);

  // The current archive and its index (see the header comment). Errors: the file
  // system's (other than a missing file) and archive::Load's; a failed load leaves
  // the cached state as it was. Index problems never fail a load. A load that read
  // the archive again gives the heap's free pages back to the system.
  Result<LoadedArchive> load();
  // Forgets the cached archive and file identity, keeping the index, so the next
  // load reads the archive again and refreshes the index. It also gives the heap's
  // free pages back: the writes call it once they are done.
  void invalidate();

  const std::string& path() const { return path_; }
  CacheStats stats() const;

 private:
  // diskCache: the index cache file read ahead, for a first load (may be null).
  void installIndex(const std::shared_ptr<const archive::Store>& store,
                    std::unique_ptr<search::PendingSearchIndex> diskCache);

  mutable std::mutex mu_;  // held for each whole load and invalidate
  std::string path_;
  std::shared_ptr<const archive::Store> store_;
  std::shared_ptr<search::SearchIndex> index_;
  std::int64_t size_ = 0;
  std::int64_t modNS_ = 0;
  bool exists_ = false;
  Sha256Digest digest_{};

  ChangeWatch watch_;
  CacheStats stats_;
};

std::unique_ptr<archiveCache> newArchiveCache(std::string path);

// The file's identity; a missing file (or a missing folder on its path) gives an
// all-zero identity.
Result<FileIdentity> statArchive(const std::string& path);
// SHA-256 of the file's whole content.
Result<Sha256Digest> hashFile(const std::string& path);

}  // namespace kest::memorymcp
