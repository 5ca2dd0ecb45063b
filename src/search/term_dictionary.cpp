/*
 * Numbers terms in order of arrival and finds them again by linear probing over a power-of-two
 * table. A slot holds only part of the hash and the number, so a match is confirmed against the
 * bytes in the arena. Terms are never removed, and the table is kept at most half full, so a probe
 * can stop at the first empty slot. Adding a term may move the arena and invalidate views obtained
 * from term().
 */
#include "search/term_dictionary.h"

#include <bit>
#include <cstring>

namespace kest::search {

namespace {

std::uint64_t tagOf(std::uint64_t hash) { return hash & 0xFFFFFFFF00000000ull; }

}  // namespace

std::uint64_t TermDictionary::hash(std::string_view t) {
  // 64-bit multiply-mix over 8-byte words; terms are short and this is hot.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (t.size() * kMul);
  const char* p = t.data();
  std::size_t n = t.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // The tail is padded with zeros; the length in the seed still tells "a" from "a" plus a NUL.
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  // Folds the high half into the low bits, which choose the slot.
  h ^= h >> 32;
  return h;
}

TermDictionary::TermDictionary(std::string bytes, std::vector<std::uint64_t> starts)
    : bytes_(std::move(bytes)), starts_(std::move(starts)) {
  // size() subtracts one, so an empty vector would wrap around.
  if (starts_.empty()) starts_.push_back(0);
  buildTable();
}

// Until buildTable has run, find misses even existing terms, and findOrAdd would number them
// twice.
TermDictionary TermDictionary::withoutTable(std::string bytes, std::vector<std::uint64_t> starts) {
  TermDictionary d;
  d.bytes_ = std::move(bytes);
  d.starts_ = std::move(starts);
  if (d.starts_.empty()) d.starts_.push_back(0);
  return d;
}

void TermDictionary::buildTable() {
  rehash(std::bit_ceil(std::max<std::size_t>(16, std::size_t{size()} * 2)));
}

void TermDictionary::reserve(std::size_t terms, std::size_t bytes) {
  bytes_.reserve(bytes);
  starts_.reserve(terms + 1);
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, terms * 2));
  if (want > slots_.size()) rehash(want);
}

std::size_t TermDictionary::memoryBytes() const {
  return bytes_.capacity() + starts_.capacity() * sizeof(std::uint64_t) +
         slots_.capacity() * sizeof(std::uint64_t);
}

void TermDictionary::rehash(std::size_t capacity) {
  slots_.assign(capacity, 0);
  // Slots lack the low hash bits that decide the position, so each term is hashed again.
  for (std::uint32_t id = 0; id < size(); ++id) place(id, hash(term(id)));
}

void TermDictionary::place(std::uint32_t id, std::uint64_t h) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = tagOf(h) | (std::uint64_t{id} + 1);
}

std::uint32_t TermDictionary::find(std::string_view t) const { return find(t, hash(t)); }

std::uint32_t TermDictionary::find(std::string_view t, std::uint64_t h) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tagOf(h);
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return kNone;
    // Comparing tags first spares most mismatches a read of the arena.
    if ((s & 0xFFFFFFFF00000000ull) == tag) {
      const auto id = static_cast<std::uint32_t>((s & 0xFFFFFFFFull) - 1);
      if (term(id) == t) return id;
    }
  }
}

std::uint32_t TermDictionary::findOrAdd(std::string_view t) { return findOrAdd(t, hash(t)); }

std::uint32_t TermDictionary::findOrAdd(std::string_view t, std::uint64_t h) {
  if (std::uint32_t id = find(t, h); id != kNone) return id;
  const std::uint32_t id = size();
  bytes_.append(t);
  starts_.push_back(bytes_.size());
  // The ninth term in 16 slots (18 > 16) grows the table to 32. rehash already places the new
  // term, so place must not run as well.
  if ((std::size_t{size()}) * 2 > slots_.size()) {
    rehash(std::bit_ceil(std::max<std::size_t>(16, std::size_t{size()} * 2)));
  } else {
    place(id, h);
  }
  return id;
}

}  // namespace kest::search
