// The small, budgeted pack that recalls hand to AI clients: short excerpts centred
// on the query, the budget shared evenly among the sources, no excerpt written
// twice, and an untrusted-evidence notice first. Continuation supplies the results
// for a recall without a query match: the latest turns in scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/time.h"
#include "search/search_result.h"

namespace kest::search {

using archive::Store;
using archive::Conversation;
using archive::SearchScope;

// True for a conversation captured by the browser extension: a chatgpt or claude
// conversation whose SourceFile is one of the web apps' conversation addresses.
bool isBrowserCapture(const Conversation& c);

// The latest turns in scope: up to 4 user, assistant or memory messages with
// evidence from the end of every conversation in scope, newest first (undated
// last), repeated texts once, at most scope.Limit. Only Conversation and
// MessageIndex are set.
std::vector<SearchResult> Continuation(std::shared_ptr<const Store> store,
                                       const SearchScope& scope);

// The creation time of the matched message when set, else the conversation's
// update time.
Time resultTime(const SearchResult& r);

// The compact pack of the results, at most budget bytes (below 1: 6000).
std::string CompactContextPack(const std::vector<SearchResult>& results, std::string_view query,
                               std::int64_t budget);

// An excerpt of about limit bytes that starts a third of the limit before the
// first occurrence of the query's longest word (more than 3 bytes, not a stop
// word) and is marked "[…] " where it starts inside the text and " […]" at its end.
// A text of at most limit bytes is returned whole and unmarked.
std::string excerptAround(std::string_view text, std::string_view query, std::int64_t limit);

}  // namespace kest::search
