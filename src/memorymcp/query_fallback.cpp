/*
 * Plans the wording of a recall: which phrasings to search, whether the query names a topic at
 * all, and which stock paraphrases could replace it. Comparisons run on lower-cased text that is
 * split into runs of code points and matched whole against fixed word lists, with a bounded edit
 * distance to absorb typos. The planners keep no state between calls and do not depend on one
 * another's results. In recall.cpp the generic test picks recency over search, and paraphrases are
 * requested only after a search came back empty.
 */
#include "memorymcp/query_fallback.h"

#include <algorithm>
#include <array>
#include <set>
#include <utf8proc.h>

#include "base/text.h"

namespace kest::memorymcp {

namespace {

bool isLetterRune(char32_t r) { return IsLetter(r); }

// Combining marks count as word characters, so an "e" followed by a separate accent mark stays in
// one token instead of being split there.
bool isWordRune(char32_t r) {
  if (IsLetter(r) || IsNumber(r)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

bool isDecimalDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

// The runs of s made of characters that keep(r) accepts.
template <typename Keep>
std::vector<std::string> tokens(std::string_view s, Keep keep) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (keep(d.rune)) {
      cur.append(s.substr(i, d.width));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so clear() is what guarantees that the next
      // run starts empty.
      cur.clear();
    }
    i += d.width;
  }
  // A run that reaches the end of s has no separator after it and is stored here.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

using wordList = std::vector<std::string_view>;

bool contains(const wordList& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Words that only ask for history or continuation.
const wordList kHistoryWords = {
    "can",     "chat",     "chats",   "context", "continue", "continuing", "conversation", "conversations",
    "earlier", "history",  "did",     "doing",   "latest",   "left",       "kest",         "memory",
    "off",     "old",      "past",    "previous", "project", "read",       "recent",       "relevant",
    "stuff",   "things",   "through", "where",   "work"};

// Near-misses of these (typos, "story", "memo") count as history words too.
const wordList kFuzzyHistoryWords = {
    "chat", "continue", "conversation", "history", "memory", "relevant"};

const wordList kFillerWords = {
    "we", "our", "pls", "the", "and", "get", "were", "what", "with", "from", "this", "could", "would", "please"};

// A rule fires when the query has at least one word from first and at least one from second; the
// words within a list are alternatives.
struct paraphraseRule {
  wordList first;
  wordList second;
  wordList paraphrases;
};

const std::array<paraphraseRule, 3>& paraphraseRules() {
  static const std::array<paraphraseRule, 3> rules = {{
      {{"callback", "callbacks", "webhook", "webhooks"},
       {"verify", "validate", "authentic", "authenticity", "sign", "signs", "signature", "signed", "really", "trust"},
       {"webhook signature", "callback authentication"}},
      {{"ship", "shipping", "publish", "release", "deploy", "deployment"},
       {"command", "commands", "run", "terminal"},
       {"deployment command"}},
      {{"start", "launch", "boot"}, {"local", "locally", "development", "dev"}, {"development server command"}},
  }};
  return rules;
}

}  // namespace

Result<std::vector<std::string>> recallQueries(std::string_view query,
                                               const std::vector<std::string>& alternates) {
  if (alternates.size() > kMaxAlternateQueries) return Fail("alternate_queries cannot exceed 4");
  std::vector<std::string> out{std::string(query)};
  // Seeding the set with the trimmed query makes " deploy" a duplicate of "Deploy", while the
  // query itself stays untrimmed in out.
  std::set<std::string, std::less<>> seen{ToLower(TrimSpace(query))};
  for (const std::string& alt : alternates) {
    std::string_view trimmed = TrimSpace(alt);
    if (trimmed.empty()) continue;
    // The length is tested before the duplicate check, so an overlong alternate fails the call
    // even if it repeats an earlier phrasing.
    if (RuneCount(trimmed) > kMaxAlternateQueryRunes) {
      return Fail("each alternate query must be at most 300 characters");
    }
    if (seen.insert(ToLower(trimmed)).second) out.emplace_back(trimmed);
  }
  return out;
}

bool isGenericRecall(std::string_view query) {
  for (const std::string& tok : tokens(ToLower(query), isWordRune)) {
    // The length is in code points, so "où" is skipped as two characters although it takes three
    // bytes.
    if (RuneCount(tok) <= 2) continue;
    if (contains(kHistoryWords, tok)) continue;
    // "story" is two insertions away from "history". Short words get the same allowance: "what"
    // already passes here, one substitution from "chat".
    bool nearHistory = std::any_of(kFuzzyHistoryWords.begin(), kFuzzyHistoryWords.end(),
                                   [&](std::string_view w) { return editDistanceAtMost(tok, w, 2); });
    if (nearHistory) continue;
    if (contains(kFillerWords, tok)) continue;
    return false;
  }
  return true;
}

bool editDistanceAtMost(std::string_view a, std::string_view b, std::size_t bound) {
  std::u32string x = runes(a);
  std::u32string y = runes(b);
  std::size_t diff = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  // An insertion or deletion changes the length by one, so the length gap is a lower limit on the
  // distance: "abc" and "abcdef" need at least 3 edits.
  if (diff > bound) return false;
  // Two rows replace the full table: prev has the distances from the first i-1 characters of x to
  // each prefix of y, and cur is the row for i.
  std::vector<std::size_t> prev(y.size() + 1);
  std::vector<std::size_t> cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    std::size_t rowMin = cur[0];
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      rowMin = std::min(rowMin, cur[j]);
    }
    // The smallest value in a row never drops from one row to the next, so once it exceeds bound
    // the final distance must exceed it too.
    if (rowMin > bound) return false;
    std::swap(prev, cur);
  }
  // The swap leaves the last finished row in prev. For an empty x that is still row 0, which gives
  // y.size().
  return prev[y.size()] <= bound;
}

std::vector<std::string> engineeringAlternates(std::string_view query) {
  // Digits are looked for in the raw query because the letter-only tokens below would lose them:
  // "v2" would become just "v".
  for (std::size_t i = 0; i < query.size();) {
    DecodedRune d = DecodeRune(query, i);
    if (isDecimalDigit(d.rune)) return {};
    i += d.width;
  }
  std::vector<std::string> toks = tokens(ToLower(query), isLetterRune);
  auto hasAny = [&](const wordList& words) {
    return std::any_of(toks.begin(), toks.end(), [&](const std::string& t) { return contains(words, t); });
  };
  std::vector<std::string> out;
  for (const paraphraseRule& rule : paraphraseRules()) {
    // Rules are tested independently and in table order, so one query can collect the paraphrases
    // of several; word order in the query does not matter.
    if (hasAny(rule.first) && hasAny(rule.second)) {
      for (std::string_view p : rule.paraphrases) out.emplace_back(p);
    }
  }
  return out;
}

}  // namespace kest::memorymcp
