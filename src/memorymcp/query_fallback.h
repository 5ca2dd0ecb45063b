// Planning a recall's wording: the de-duplicated list of phrasings to search, the
// test that tells a bare "continue where we left off" from a topic search, and
// the fixed engineering paraphrases tried when the user's own words found nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::memorymcp {

inline constexpr std::size_t kMaxAlternateQueries = 4;
inline constexpr std::size_t kMaxAlternateQueryRunes = 300;

// The query as given, then each alternate trimmed, skipping blank ones and any
// whose lower-cased form was already listed. Fails with "alternate_queries cannot
// exceed 4" for more than four alternates (blank ones count) and with "each
// alternate query must be at most 300 characters".
Result<std::vector<std::string>> recallQueries(std::string_view query,
                                               const std::vector<std::string>& alternates);

// True when the query names no topic: every token is short, a history word, a
// near-miss of one (edit distance 2) or a filler word. An empty query is generic.
bool isGenericRecall(std::string_view query);

// True when the Levenshtein distance of a and b, counted in code points, is at most
// bound.
bool editDistanceAtMost(std::string_view a, std::string_view b, std::size_t bound);

// Zero to four fixed paraphrases for common engineering requests whose wording
// often differs from what was said earlier ("how do we deploy from the terminal"
// gives "deployment command"). A query with a decimal digit gets none.
std::vector<std::string> engineeringAlternates(std::string_view query);

}  // namespace kest::memorymcp
