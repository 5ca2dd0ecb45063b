// How search results reach users and AI clients: as JSON-ready views with a window
// of evidence messages (ResultView, built within a total text budget), and as a
// Markdown context pack that opens with a notice that the records are untrusted
// evidence, not instructions. Also the small text functions every pack uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "search/search_result.h"

namespace kest::search {

// One message shown as evidence. JSON keys: message_id, role, text, created_at.
struct Evidence {
  std::string MessageID;
  std::string Role;
  std::string Text;  // as stored, possibly cut by a budget
  Time CreatedAt;    // written like the archive's times, also when unset
};

// The JSON view of one SearchResult. JSON keys: provider, collection, workspace_id
// (left out when empty), conversation_id, title, import_digest,
// matched_message_id, score, query_term_coverage, matched_terms, evidence.
struct ResultView {
  std::string Provider;
  std::string Collection;
  std::string WorkspaceID;
  std::string ConversationID;
  std::string Title;
  std::string ImportDigest;    // the conversation's SourceID
  std::string MatchedMessage;  // ID of the matched message
  double Score = 0;
  double Coverage = 0;
  std::vector<std::string> MatchedTerms;
  // The matched message with at most one neighbour on each side.
  std::vector<kest::search::Evidence> Evidence;
};

// Views of the results whose evidence texts together stay within budget bytes (0
// or less: no limit). The flag tells whether the budget cut anything; once it is
// set, later results are not looked at.
std::pair<std::vector<ResultView>, bool> ViewsBounded(const std::vector<SearchResult>& results,
                                                      std::int64_t budget);
// ViewsBounded without a budget.
std::vector<ResultView> Views(const std::vector<SearchResult>& results);

// The Markdown context pack of the results for a query, within budget bytes
// (below 1: 12000). The heading and the untrusted-evidence notice are always
// written; a source that does not fit is cut, with "[context truncated]" after it,
// when more than 200 bytes are left, else left out.
std::string ContextPack(const std::vector<SearchResult>& results, std::string_view query,
                        std::int64_t budget);

// A short field for one line: runs of white space as one blank, trimmed, then
// HTML-escaped.
std::string safeEvidenceInline(std::string_view field);
// A message text HTML-escaped (& ' < > " only); line breaks are kept.
std::string safeEvidenceText(std::string_view text);
// text cut to at most n bytes without splitting a character (n <= 0: empty).
std::string_view truncateUTF8(std::string_view text, std::int64_t n);

void WriteEvidence(JsonWriter& w, const Evidence& e);
void WriteResultView(JsonWriter& w, const ResultView& v);

}  // namespace kest::search
