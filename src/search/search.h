// Helpers of the ranked and fused search (SearchIndex::Search and SearchMany) that
// other parts of the memory use on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.h"
#include "search/search_result.h"

namespace kest::search {

// True when every term of query that holds an ASCII digit ("2024", "ipv6") is among
// the terms of the evidence text of the result's matched message.
bool preservesQueryConstraints(std::string_view query, const SearchResult& result);

// The union of two term lists without repeats, in ascending byte order.
std::vector<std::string> mergeTerms(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b);

// True when both results carry the same evidence: the evidence text of the matched
// message and of the one after it, white space collapsed, byte for byte.
bool sameEvidence(const SearchResult& a, const SearchResult& b);

}  // namespace kest::search
