/*
 * Decodes a term's postings when they are first asked for and publishes the list through an atomic
 * pointer per term. Later calls read that pointer without locking, while one mutex serializes
 * first decodes and guards the lists that own the memory.
 */
#include "search/coded_postings.h"

#include <utility>

namespace kest::search {

CodedPostings::CodedPostings(std::shared_ptr<const unsigned char> bytes,
                             const unsigned char* section, std::vector<std::uint64_t> termStarts,
                             std::uint64_t documents)
    : bytes_(std::move(bytes)),
      section_(section),
      termStarts_(std::move(termStarts)),
      documents_(documents),
      decoded_(new std::atomic<const List*>[termStarts_.empty() ? 0 : termStarts_.size() - 1]()) {}

std::span<const Posting> CodedPostings::of(std::uint32_t term, std::uint64_t count) const {
  // termStarts_ has one entry more than there are terms: with 4 entries, terms 0 to 2 pass. Adding
  // as std::size_t keeps the largest term from wrapping to 0.
  if (term + std::size_t{1} >= termStarts_.size() || count == 0) return {};
  if (const List* l = decoded_[term].load(std::memory_order_acquire)) {
    return {l->postings.get(), l->size};
  }
  std::lock_guard lock(mu_);
  // Another thread may have decoded the term during the wait for the lock.
  if (const List* l = decoded_[term].load(std::memory_order_relaxed)) {
    return {l->postings.get(), l->size};
  }
  auto list = std::make_unique<List>();
  list->postings.reset(new Posting[count]);
  const unsigned char* p = section_ + termStarts_[term];
  const unsigned char* end = section_ + termStarts_[term + 1];
  const char* fault = nullptr;
  bool beyond = false;
  const std::uint64_t decoded =
      decodeTermPostings(p, end, count, documents_, list->postings.get(), fault, beyond);
  // Keep what decodes, up to the first document that is not there.
  std::size_t good = 0;
  while (good < decoded && list->postings[good].document < documents_) ++good;
  list->size = good;
  const List* published = list.get();
  lists_.push_back(std::move(list));
  // Release pairs with the acquire load above: a reader that sees the pointer also sees the filled
  // list.
  decoded_[term].store(published, std::memory_order_release);
  return {published->postings.get(), published->size};
}

std::size_t CodedPostings::memoryBytes() const {
  std::lock_guard lock(mu_);
  std::size_t b = termStarts_.capacity() * sizeof(std::uint64_t) +
                  (termStarts_.empty() ? 0 : termStarts_.size() - 1) * sizeof(void*);
  for (const auto& l : lists_) b += sizeof(List) + l->size * sizeof(Posting);
  return b;
}

}  // namespace kest::search
