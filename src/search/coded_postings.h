// Postings that a cache load leaves in the file's coded form, each term's decoded
// when a search first asks for it. A process that loads the cache for one search
// looks at the postings of a few terms; decoding all of them would take more
// memory than the archive's own records, and its time would be spent on pages
// of memory that nothing reads again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "search/posting.h"

namespace kest::search {

class CodedPostings {
 public:
  // bytes keeps alive the memory that section points into: the postings section
  // of a cache file whose load has checked every posting. termStarts has each
  // term's first byte in it and, last, the section's size. Document numbers are
  // below documents.
  CodedPostings(std::shared_ptr<const unsigned char> bytes, const unsigned char* section,
                std::vector<std::uint64_t> termStarts, std::uint64_t documents);
  CodedPostings(const CodedPostings&) = delete;
  CodedPostings& operator=(const CodedPostings&) = delete;

  // The count postings of term, decoded on the first call for it; safe to call
  // from several threads. The list stays valid as long as this object. The bytes
  // decode as they did when the cache was checked, for cache files are replaced,
  // never changed in place; a file changed in place anyway gives only the
  // postings before the first one that no longer decodes or names a document
  // beyond documents.
  std::span<const Posting> of(std::uint32_t term, std::uint64_t count) const;

  // The decoded lists' bytes.
  std::size_t memoryBytes() const;

 private:
  struct List {
    std::unique_ptr<Posting[]> postings;
    std::size_t size = 0;
  };

  std::shared_ptr<const unsigned char> bytes_;
  const unsigned char* section_;
  std::vector<std::uint64_t> termStarts_;
  std::uint64_t documents_;
  mutable std::unique_ptr<std::atomic<const List*>[]> decoded_;  // per term, null until decoded
  mutable std::mutex mu_;                                       // guards lists_ and decoding
  mutable std::vector<std::unique_ptr<List>> lists_;
};

}  // namespace kest::search
