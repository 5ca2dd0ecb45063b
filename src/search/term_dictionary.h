// The index's vocabulary: every distinct term once, numbered densely, with its bytes
// in one arena and an open-addressing hash table of numbers for look-up. No
// allocation per term, so a vocabulary of millions stays compact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kest::search {

class TermDictionary {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  TermDictionary() = default;
  // Takes terms given as an arena and the start of each term in it (starts has one
  // more entry than there are terms; its last is the arena's size). The terms must
  // be distinct.
  TermDictionary(std::string bytes, std::vector<std::uint64_t> starts);
  // The same without the look-up table, which buildTable adds later (possibly on
  // another thread while this one reads terms: they touch different memory).
  static TermDictionary withoutTable(std::string bytes, std::vector<std::uint64_t> starts);
  void buildTable();

  std::uint32_t size() const { return static_cast<std::uint32_t>(starts_.size() - 1); }
  std::string_view term(std::uint32_t id) const {
    return std::string_view(bytes_).substr(starts_[id], starts_[id + 1] - starts_[id]);
  }

  // The number of t, or kNone.
  std::uint32_t find(std::string_view t) const;
  std::uint32_t find(std::string_view t, std::uint64_t hash) const;
  // The number of t, adding it with the next number when it is new.
  std::uint32_t findOrAdd(std::string_view t);
  std::uint32_t findOrAdd(std::string_view t, std::uint64_t hash);

  void reserve(std::size_t terms, std::size_t bytes);
  std::size_t memoryBytes() const;

  static std::uint64_t hash(std::string_view t);

 private:
  void rehash(std::size_t capacity);
  void place(std::uint32_t id, std::uint64_t hash);

  std::string bytes_;
  std::vector<std::uint64_t> starts_{0};
  // 0 = empty; otherwise the top 32 bits of the term's hash and its number + 1.
  std::vector<std::uint64_t> slots_;
};

}  // namespace kest::search
