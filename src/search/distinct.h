// Near-duplicate removal for ranked results (Search and SearchMany): a result goes
// when a better one already kept carries the same evidence, or sits at most two
// messages away in a conversation with the same provider and ID.
//
// Each result's evidence is read once, into a hash of its white-space separated
// fields, and looked up among the kept ones' hashes; only equal hashes are
// compared field by field. A result that is never compared with another (the only
// one, or the last one looked at) is not read at all, so one huge message costs
// nothing here.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "archive/store.h"

namespace kest::search {

// One ranked result as the removal sees it: its conversation, which must outlive
// the call, and the matched message's position in it (a valid one).
struct RankedMessage {
  const archive::Conversation* conversation;
  int message;
};

// The positions in ranked (best first) of the results kept, in order, at most limit.
std::vector<std::size_t> keepDistinct(std::span<const RankedMessage> ranked, std::size_t limit);

// Whether two matched messages carry the same evidence: their evidence texts and
// those of the messages after them, white space collapsed, are equal byte for byte.
bool sameEvidenceAt(const archive::Conversation& a, std::size_t am, const archive::Conversation& b,
                    std::size_t bm);

}  // namespace kest::search
