// The index cache: the active part of a SearchIndex in a file beside the archive
// (archive path + ".search-index"), bound to one exact archive content by the store
// signature and checked by a checksum over its logical content. It is only an
// optimisation: a missing, stale, damaged or oversized cache is rebuilt by the
// caller with NewSearchIndex and saved again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/store.h"
#include "base/error.h"
#include "search/search_index.h"

namespace kest::search {

using archive::Store;

inline constexpr std::uint32_t kSearchIndexVersion = 3;
// The largest cache file that is read.
inline constexpr std::uint64_t kMaxSearchIndexBytes = 512ull << 20;

// archivePath + ".search-index".
std::string SearchIndexPath(std::string_view archivePath);

// Reads the cache of the archive at archivePath for the store just loaded from it.
// Every error means "build the index with NewSearchIndex instead": the file
// system's own errors (a missing file among them), "search index is too large",
// "decoding search index: ...", "search index is stale", "search index checksum is
// invalid", "search index contains an invalid document reference", "search index
// contains an invalid posting".
Result<std::unique_ptr<SearchIndex>> LoadSearchIndex(const std::string& archivePath,
                                                     std::shared_ptr<const Store> store);

// How a loaded index holds the cache file's postings.
enum class CachePostings {
  // Decoded into the index's arrays: the fastest searches, for an index that
  // serves many.
  kDecoded,
  // Left coded in the file, each term's decoded by the first search that asks
  // for it: for a process that searches once, whose memory they would otherwise
  // dominate. The file is kept mapped (or read) as long as the index.
  kOnDemand,
};

// LoadSearchIndex in two halves, so that the archive can be parsed meanwhile:
// constructing one starts reading the cache file on a thread of its own (decoding
// it and computing its checksum, which needs nothing but the file), and Bind then
// checks it against the store just loaded from the archive. Bind gives exactly the
// index or the error that LoadSearchIndex(archivePath, store) gives for the file
// as it was read. The file is read when the object is made, so make it right
// before loading the archive. Dropping it without Bind stops the read.
class PendingSearchIndex {
 public:
  explicit PendingSearchIndex(std::string archivePath,
                              CachePostings postings = CachePostings::kDecoded);
  ~PendingSearchIndex();
  PendingSearchIndex(const PendingSearchIndex&) = delete;
  PendingSearchIndex& operator=(const PendingSearchIndex&) = delete;

  // Once only; the store's conversation signatures are computed on the other
  // cores while the read finishes, and the cache's documents are checked against
  // the store and grouped by conversation as soon as the read has their table.
  Result<std::unique_ptr<SearchIndex>> Bind(std::shared_ptr<const Store> store);

  // The threads a caller should parse the archive with while the cache is read
  // with its postings held as given: the cores that its digest and decoding
  // leave. The digest is the read's one job that cannot be split, so it must not
  // have to share its core. Decoders that only lay out the digest's stream (the
  // postings left coded) keep pace with it on one core between them; decoding
  // into the index's arrays takes a core each.
  static int ThreadsBeside(CachePostings postings = CachePostings::kDecoded);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Save for an index that may be missing: "search index is nil" for null.
Status SaveSearchIndex(const SearchIndex* index, const std::string& archivePath);

// The store signature: SHA-256, in hex, of every conversation's key and
// conversation signature, each followed by a NUL byte, in store order. A null store
// gives the digest of nothing.
std::string storeSignature(const Store* store);

}  // namespace kest::search
