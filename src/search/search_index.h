// The memory's inverted index over the evidence text of every archived message: one
// document per message that has terms, postings per term in ascending document
// order, and a signature per conversation so that a newer archive can be taken in
// incrementally (unchanged conversations are never tokenized again). Ranking is in
// search.cpp, the cache file in index_disk.h (index_save.cpp, index_load.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "search/rw_mutex.h"
#include "search/search_result.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;
using archive::SearchScope;

struct IndexData;
struct SearchScratch;

// Where one document comes from: positions of its conversation in the store and of
// the message in it, and its number of terms (repeats included).
struct IndexedMessage {
  std::uint32_t conversation = 0;
  std::uint32_t message = 0;
  std::uint32_t length = 0;
};

// The size of a search scope: active documents in it and the sum of their lengths.
struct ScopeCount {
  std::int64_t documents = 0;
  std::int64_t totalLength = 0;
};

class SearchIndex {
 public:
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Brings the index up to date with a newer load of the archive: unchanged
  // conversations keep their documents (with their new positions), changed and
  // vanished ones are deactivated, changed and new ones are indexed afresh. When
  // more than 1000 documents are inactive and they are more than half of all, the
  // index is rebuilt. Empties the scope cache. A null store changes nothing.
  void Refresh(std::shared_ptr<const Store> store);

  // Ranked search for one query in a scope: at most scope.Limit results, best first.
  std::vector<SearchResult> Search(std::string_view query, const SearchScope& scope) const;
  // Search the plain way, for tests to hold Search to: every posting of every term
  // scored, the phrase looked for in each candidate's lower-cased text.
  std::vector<SearchResult> SearchExhaustively(std::string_view query, const SearchScope& scope) const;
  // Several phrasings of one request, fused by reciprocal rank: at most
  // scope.Limit results, best first. The first query's numeric terms must appear in
  // every result's matched message.
  std::vector<SearchResult> SearchMany(std::span<const std::string> queries,
                                       const SearchScope& scope) const;

  // Writes the active part of the index to the cache file beside the archive (see
  // index_disk.h).
  Status Save(const std::string& archivePath) const;

  // The active documents in the scope and their total length, cached per scope
  // (128 scopes at most) until the next Refresh.
  ScopeCount countScope(const SearchScope& scope) const;

  // Inspection, for callers that report on the index and for tests.
  std::shared_ptr<const Store> store() const;
  std::size_t documentCount() const;
  std::size_t inactiveCount() const;
  std::size_t termCount() const;
  IndexedMessage document(std::size_t number) const;
  bool active(std::size_t number) const;
  // The document numbers indexed for a conversation key, in order.
  std::vector<std::uint32_t> documentsOf(std::string_view conversationKey) const;
  // Bytes held by the index's own tables (not the store).
  std::size_t memoryBytes() const;
  // Number of scopes whose size is cached.
  std::size_t scopeCacheSize() const;

 private:
  friend std::unique_ptr<SearchIndex> makeSearchIndex(std::unique_ptr<IndexData> data);

  struct ScopeEntry {
    ScopeCount count;
    // Per conversation position: whether it is in the scope.
    std::shared_ptr<const std::vector<std::uint8_t>> members;
  };

  explicit SearchIndex(std::unique_ptr<IndexData> data);

  // countScope, also handing out the membership table (null when the scope
  // admits everything). Called with mu_ held for reading.
  ScopeEntry scopeEntry(const SearchScope& scope) const;
  std::vector<SearchResult> searchLocked(std::string_view query, const SearchScope& scope, bool exhaustive) const;

  std::unique_ptr<SearchScratch> takeScratch() const;
  void returnScratch(std::unique_ptr<SearchScratch> scratch) const;

  mutable RWMutex mu_;  // guards data_
  std::unique_ptr<IndexData> data_;

  mutable std::shared_mutex scopeMu_;  // guards scopeCounts_; taken inside mu_
  mutable std::unordered_map<std::string, ScopeEntry> scopeCounts_;

  mutable std::mutex scratchMu_;  // guards scratch_
  mutable std::vector<std::unique_ptr<SearchScratch>> scratch_;
};

// An index over every conversation of the store, in store order; an empty index
// for a null store.
std::unique_ptr<SearchIndex> NewSearchIndex(std::shared_ptr<const Store> store);

// The signature that tells whether a conversation changed: the SHA-256, in hex, of
// its key, SourceID, Title, update time and every message's ID, Role, Text and
// creation time, each followed by a NUL byte. Times are written in UTC as
// YYYYMMDDhhmmss with ".fraction" (trailing zeros removed) when not whole.
std::string conversationSignature(const Conversation& c);

}  // namespace kest::search
