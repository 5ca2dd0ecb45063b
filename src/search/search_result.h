// One hit of a search, in memory only (its JSON form is ResultView).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/store.h"

namespace kest::search {

using archive::Conversation;

struct SearchResult {
  // The conversation that holds the hit. It points into the loaded store that the
  // index searched and keeps that store alive, so a hit costs a pointer, not a copy
  // of the conversation; the store is never changed once loaded.
  std::shared_ptr<const kest::archive::Conversation> Conversation;
  int MessageIndex = 0;                   // position of the matched message
  double Score = 0;                       // BM25 plus bonus, or the fused score
  double Coverage = 0;                    // matched distinct query terms / terms used
  std::vector<std::string> MatchedTerms;  // ascending byte order
};

}  // namespace kest::search
