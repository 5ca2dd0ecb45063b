// One posting of the index, and the decoding of a term's postings from the cache
// file's coded form (index_format.h).
#pragma once

#include <cstdint>

#include "search/index_format.h"

namespace kest::search {

// One posting: a document and the term's occurrences in it, with the flag that
// says the term occurs in the message's own evidence text in the low bit.
struct Posting {
  // No initialisers: the big posting arrays are filled in place (see RawVector).
  std::uint32_t document;
  std::uint32_t packed;  // count << 1 | inMessage

  static constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;
  static Posting make(std::uint32_t document, std::uint32_t count, bool inMessage) {
    return {document, (count << 1) | (inMessage ? 1u : 0u)};
  }
  std::uint32_t count() const { return packed >> 1; }
  bool inMessage() const { return (packed & 1) != 0; }
};

// Decodes up to count postings of one term from [p, end) into out, moving p past
// them; the number decoded, which is count unless fault is set to what stopped
// it. A document number not below documents is no fault of the coding: it only
// sets beyond.
inline std::uint64_t decodeTermPostings(const unsigned char*& p, const unsigned char* end,
                                        std::uint64_t count, std::uint64_t documents,
                                        Posting* out, const char*& fault, bool& beyond) {
  std::uint64_t doc = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t delta, packed;
    if (!readVarint(p, end, delta) || !readVarint(p, end, packed)) {
      fault = "postings are cut off";
      return k;
    }
    const std::uint64_t prev = doc;
    doc = k == 0 ? delta : prev + delta;
    if (doc > UINT32_MAX || doc < prev) {
      fault = "posting document out of range";
      return k;
    }
    if ((packed >> 1) > Posting::kMaxCount) {
      fault = "posting count out of range";
      return k;
    }
    if (doc >= documents) beyond = true;
    out[k] = Posting{static_cast<std::uint32_t>(doc), static_cast<std::uint32_t>(packed)};
  }
  return count;
}

}  // namespace kest::search
