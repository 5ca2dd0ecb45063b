// The tables behind SearchIndex, shared by the builder, the refresh, the search and
// the cache file. Not for use outside the index's own sources.
//
// Postings live in two parts. The base part is one flat array in term order (a
// term's postings are base[offsets[t], offsets[t+1])) made by a build or a cache
// load, whose terms are numbered in ascending byte order; a cache load for one
// search leaves it coded in the file instead (CodedPostings). Conversations indexed
// later by Refresh append to small per-term lists; their document numbers are larger
// than any in the base part, so base then appended is still ascending.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/store.h"
#include "base/hash.h"
#include "search/coded_postings.h"
#include "search/parallel.h"
#include "search/posting.h"
#include "search/search_index.h"
#include "search/term_dictionary.h"
#include "search/tokenize.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;

// Leaves new elements uninitialised, for large arrays that are filled right after
// (by several threads, which then also share the page faults).
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};
template <typename T>
using RawVector = std::vector<T, UninitializedAllocator<T>>;

// What the index knows of one conversation key.
struct ConversationEntry {
  Sha256Digest signature{};
  // Its documents: conversationDocs[docsBegin, docsBegin + docsCount).
  std::uint64_t docsBegin = 0;
  std::uint32_t docsCount = 0;
  // More than one conversation was indexed under this key (a store that repeats a
  // key); such an entry is never reused by Refresh.
  bool mixed = false;
};

struct IndexData {
  std::shared_ptr<const Store> store;

  std::vector<IndexedMessage> documents;
  std::vector<std::uint8_t> active;  // 1 = active
  std::size_t inactive = 0;

  TermDictionary terms;
  std::uint32_t baseTerms = 0;             // terms [0, baseTerms) own base lists, sorted
  std::vector<std::uint64_t> baseOffsets;  // baseTerms + 1 entries
  RawVector<Posting> basePostings;
  // Set instead of basePostings by a cache load that leaves the postings coded.
  std::unique_ptr<CodedPostings> codedBase;
  std::vector<std::uint32_t> extraSlot;  // per term: index into extraLists, or kNone
  std::vector<std::vector<Posting>> extraLists;

  std::unordered_map<std::string, ConversationEntry> conversations;  // by conversation key
  std::vector<std::uint32_t> conversationDocs;

  // Working memory for the first search, made beside a cache load (see
  // SearchScratch); the index takes it into its pool.
  std::unique_ptr<SearchScratch> preparedScratch;

  std::span<const Posting> basePostingsOf(std::uint32_t term) const {
    if (term >= baseTerms) return {};
    const std::uint64_t count = baseOffsets[term + 1] - baseOffsets[term];
    if (codedBase) return codedBase->of(term, count);
    return std::span<const Posting>(basePostings.data() + baseOffsets[term], count);
  }
  std::span<const Posting> extraPostingsOf(std::uint32_t term) const {
    if (term >= extraSlot.size() || extraSlot[term] == TermDictionary::kNone) return {};
    return extraLists[extraSlot[term]];
  }
  std::span<const std::uint32_t> docsOf(const ConversationEntry& e) const {
    return std::span<const std::uint32_t>(conversationDocs).subspan(e.docsBegin, e.docsCount);
  }

  // Indexes the conversation at position `position` of the store under key, with
  // its signature: one document per message whose evidence text has terms.
  void addConversation(std::uint32_t position, const Conversation& c, std::string key,
                       const Sha256Digest& signature, TermScanner& scanner);
  // Appends document d to the entry's list in conversationDocs.
  void appendDocument(ConversationEntry& e, std::uint32_t d) {
    appendDocument(conversationDocs, e, d);
  }
  static void appendDocument(std::vector<std::uint32_t>& pool, ConversationEntry& e,
                             std::uint32_t d);
  // Marks every document of the entry inactive.
  void deactivate(const ConversationEntry& e);

  std::size_t memoryBytes() const;
};

// Per-search working memory, reused between searches: score accumulators for
// every document (mask 0 = not touched by this search) and the list of those
// touched, so that resetting costs only what was used.
struct SearchScratch {
  struct Accumulator {
    double score = 0;
    std::uint64_t mask = 0;
    std::uint32_t messageMatches = 0;
  };
  struct Candidate {
    double base;  // the BM25 score without the phrase bonus
    std::uint32_t document;
    std::int8_t phrase;  // -1 not yet tested, 0 no, 1 yes
    std::uint64_t mask;
  };
  std::vector<Accumulator> acc;
  std::vector<std::uint32_t> touched;
  std::vector<Candidate> candidates;
  std::vector<const archive::Message*> messages;
  std::string lowered;
};

// The index over the given tables.
std::unique_ptr<SearchIndex> makeSearchIndex(std::unique_ptr<IndexData> data);

// Keys and signatures of every conversation of a store, by position, computed on
// the machine's cores.
struct StoreDigests {
  std::vector<std::string> keys;
  std::vector<Sha256Digest> signatures;
};
// threads 0: every core; small stores are digested on the calling thread. widen:
// more threads once its flag is set (parallelFor).
StoreDigests digestStore(const Store& store, unsigned threads = 0, const Widening* widen = nullptr);

// The binary signature of one conversation; its hex form is conversationSignature.
Sha256Digest conversationDigest(const Conversation& c, std::string_view key);

// The store signature over keys and conversation signatures, in hex.
std::string storeSignature(const StoreDigests& digests);

// A fresh index of every conversation of store (which may be null), tokenized on
// the machine's cores. digests, when given, must be digestStore(*store).
std::unique_ptr<IndexData> buildIndexData(std::shared_ptr<const Store> store,
                                          StoreDigests* digests = nullptr);

}  // namespace kest::search
