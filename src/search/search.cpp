// Ranked search: BM25 (k1 = 1.5, b = 0.75) over the postings of the query's terms
// within a scope, a bonus for the exact phrase, acceptance rules that demand most of
// the terms (all of them for questions about secrets, every number, and the rarest
// term), the best candidates kept in a bounded heap, near-duplicates removed.
// SearchMany fuses several phrasings by reciprocal rank.
//
// Scores are sums evaluated in a fixed order (terms ascending, postings in document
// order) and this file is compiled without floating-point contraction, so equal
// inputs give bit-equal scores and ties are decided the same way every time.
#include "search/search.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "search/distinct.h"
#include "search/evidence_text.h"
#include "search/index_data.h"
#include "search/phrase_match.h"
#include "search/tokenize.h"

namespace kest::search {

using archive::Conversation;
using archive::Message;
using archive::SearchScope;
using archive::ConversationKey;

namespace {

constexpr std::size_t kMaxQueryTerms = 64;
constexpr double kPhraseBonus = 3;
constexpr int kFusionRankOffset = 20;
constexpr int kFusionMaxPerQuery = 50;
// Candidates whose memory is fetched together (see fetchAhead).
constexpr std::size_t kFetchRun = 32;

bool allDigits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The query terms that every text containing the phrase must have: those of the
// phrase's runs of letters and numbers that lie strictly inside it (bounded on
// both sides by other characters of the phrase), as whole runs they appear in any
// such text too. Runs that take part in "sign in" and "log in" are left out, as
// their neighbours at the phrase's edges may differ. So are the runs that can lie
// in a role marker ("[12] assistant: "), which the text holds but its evidence
// text, and so the document's terms, drops: the phrase's first run when it is a
// number, and "assistant" as its first run or as the second after such a number.
// A bit j for terms[j].
std::uint64_t phraseTerms(std::string_view phrase, const std::vector<std::string>& terms) {
  std::uint64_t mask = 0;
  std::size_t start = std::string_view::npos;
  std::size_t runs = 0;
  bool firstIsNumber = false;  // the marker's number
  auto run = [&](std::size_t end) {
    const std::string_view r = phrase.substr(start, end - start);
    const bool interior = start > 0 && end < phrase.size();
    start = std::string_view::npos;
    const std::size_t index = runs++;
    if (index == 0) firstIsNumber = allDigits(r);
    const bool inMarker =
        (index == 0 && firstIsNumber) || (r == "assistant" && (index == 0 || (index == 1 && firstIsNumber)));
    if (!interior || inMarker || r == "sign" || r == "log" || r == "in" || RuneCount(r) == 1 || isStopWord(r))
      return;
    const std::string t = normalizeToken(r);
    auto it = std::lower_bound(terms.begin(), terms.end(), t);
    if (it != terms.end() && *it == t) mask |= std::uint64_t{1} << (it - terms.begin());
  };
  for (std::size_t i = 0; i < phrase.size();) {
    const DecodedRune d = DecodeRune(phrase, i);
    if (IsLetter(d.rune) || IsNumber(d.rune)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      run(i);
    }
    i += d.width;
  }
  if (start != std::string_view::npos) run(phrase.size());
  return mask;
}

bool hasDigit(std::string_view t) {
  return std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An accepted candidate on its way into the heap.
struct Ranked {
  double score;
  const Time* updated;  // the conversation's update time
  std::uint32_t document;
  std::uint64_t mask;
};

// Rank order: the higher score first; equal scores put the conversation updated
// later first; full ties go by document number so that results never depend on
// the order in which candidates were looked at.
bool ranksBefore(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  if (*a.updated != *b.updated) return *a.updated > *b.updated;
  return a.document < b.document;
}

using Candidate = SearchScratch::Candidate;

// One term's postings, base part then appended part, as one ascending list.
class PostingCursor {
 public:
  PostingCursor(std::span<const Posting> base, std::span<const Posting> extra) : base_(base), extra_(extra) {}

  std::size_t size() const { return base_.size() + extra_.size(); }
  bool done() const { return at_ >= size(); }
  const Posting& current() const { return at_ < base_.size() ? base_[at_] : extra_[at_ - base_.size()]; }
  void next() { ++at_; }
  // Moves to the first posting at or after the current one whose document is at
  // least doc: doubling steps, then a binary search within the last step.
  void seek(std::uint32_t doc) {
    if (done() || current().document >= doc) return;
    std::size_t low = at_, step = 1;
    std::size_t high = at_ + 1;
    while (high < size() && documentAt(high) < doc) {
      low = high;
      step *= 2;
      high = low + step;
    }
    high = std::min(high, size());
    while (low + 1 < high) {  // documentAt(low) < doc, documentAt(high) >= doc or high = size
      const std::size_t mid = low + (high - low) / 2;
      if (documentAt(mid) < doc) low = mid;
      else high = mid;
    }
    at_ = high;
  }

 private:
  std::uint32_t documentAt(std::size_t i) const {
    return i < base_.size() ? base_[i].document : extra_[i - base_.size()].document;
  }

  std::span<const Posting> base_, extra_;
  std::size_t at_ = 0;
};

// One query's ranking, in the steps of its rules: score the postings of the query's
// terms (BM25), accept the documents that match enough of them, keep the best in a
// bounded heap.
//
// The acceptance rules demand a number of the terms, and sometimes particular ones,
// so a document can only pass if it holds one of a few "driving" terms: the rarest
// of the terms it must have, or else enough of the rarest terms that it cannot miss
// them all. When those are fewer than all the terms, only the driving terms' postings
// are walked and the others are looked up by seeking in theirs; otherwise every
// posting is added into per-document accumulators (the scratch). Both ways add a
// document's shares in ascending term order, so scores are the same to the bit.
class Ranking {
 public:
  // terms: the query's distinct terms in ascending order (at most 64); phrase: the
  // query lower-cased and trimmed; members: per conversation position whether it is
  // in scope, null for every one.
  Ranking(const IndexData& d, SearchScratch& scratch, const std::vector<std::string>& terms, std::string phrase,
          std::int64_t docsInScope, double avgLength, const std::uint8_t* members)
      : d_(d),
        scratch_(scratch),
        terms_(terms),
        n_(terms.size()),
        phrase_(std::move(phrase)),
        docsInScope_(docsInScope),
        avg_(avgLength),
        members_(members),
        allActive_(d.inactive == 0) {}

  // Looks the terms up, counts their eligible postings and settles the rules: the
  // rarest term, the ones that must match, how many must.
  void prepare();
  // Fills the scratch's candidates with the documents that pass the acceptance
  // rules, with their scores without bonus. exhaustive: always add up every
  // posting (the reference way).
  void collect(bool exhaustive);
  // The best max(100, 50 × limit) candidates, in no particular order. exhaustive:
  // test the phrase on the lower-cased copy of every text (the reference way).
  std::vector<Ranked> keepBest(int limit, bool exhaustive);

 private:
  struct Term {
    std::uint64_t bit;
    std::span<const Posting> base, extra;
    double idf;
  };

  bool eligible(std::uint32_t doc) const {
    if (!allActive_ && d_.active[doc] == 0) return false;
    return members_ == nullptr || members_[d_.documents[doc].conversation] != 0;
  }
  double share(const Term& t, std::uint32_t doc, std::uint32_t count) const {
    const double tf = count;
    const double length = d_.documents[doc].length;
    return t.idf * 2.5 * tf / (tf + 1.5 * (0.25 + 0.75 * length / avg_));
  }
  const Message& messageOf(std::uint32_t doc) const {
    const IndexedMessage& m = d_.documents[doc];
    return d_.store->Conversations[m.conversation].Messages[m.message];
  }
  const Time* updatedOf(std::uint32_t doc) const {
    return &d_.store->Conversations[d_.documents[doc].conversation].UpdatedAt;
  }
  // Whether the document's message contains the phrase; candidates without the
  // terms that any text containing it has are not looked at.
  std::int8_t hasPhrase(std::uint32_t doc, std::uint64_t mask) {
    if ((mask & phraseMask_) != phraseMask_) return 0;
    const std::string_view text = messageOf(doc).Text;
    const bool found =
        lowerEveryText_ ? PhraseMatcher::inLowered(scratch_.lowered, text, phrase_.phrase()) : phrase_.in(text);
    return found ? 1 : 0;
  }
  double finalScore(Candidate& c) {
    if (c.phrase < 0) c.phrase = hasPhrase(c.document, c.mask);
    return c.phrase == 1 ? c.base + kPhraseBonus : c.base;
  }
  // Most of keepBest's time goes to waiting for memory: a candidate's message text
  // and its conversation's update time lie behind three pointers, and the phrase
  // test between two candidates is too long for the processor to overlap their
  // loads. Loading what a run of candidates needs in short loops first lets it.
  void fetchAhead(std::span<const Candidate> run);
  // Whether the rules other than "score above 0" accept a document that matched
  // the terms in mask with that many postings in the message's own text.
  bool passes(std::uint64_t mask, std::uint32_t messageMatches) const;
  // The candidate for such a document with that score, unless the score rules it out.
  void add(std::uint32_t doc, double score, std::uint64_t mask);
  void collectAll();
  void collectDriven(std::span<const std::size_t> drivers);

  const IndexData& d_;
  SearchScratch& scratch_;
  const std::vector<std::string>& terms_;
  const std::size_t n_;
  PhraseMatcher phrase_;
  const std::int64_t docsInScope_;
  const double avg_;
  const std::uint8_t* members_;
  const bool allActive_;
  bool lowerEveryText_ = false;
  std::vector<Term> present_;  // the terms with eligible postings, ascending
  int rarest_ = -1;            // in terms_
  std::size_t required_ = 0;
  std::uint64_t mustMatch_ = 0;
  std::uint64_t phraseMask_ = 0;
};

void Ranking::prepare() {
  std::int64_t rarestDf = 0;
  std::uint64_t digitMask = 0;
  for (std::size_t j = 0; j < n_; ++j) {
    const std::uint64_t bit = std::uint64_t{1} << j;
    if (allDigits(terms_[j])) digitMask |= bit;
    const std::uint32_t id = d_.terms.find(terms_[j]);
    if (id == TermDictionary::kNone) continue;
    const Term t{bit, d_.basePostingsOf(id), d_.extraPostingsOf(id), 0};

    std::int64_t df = 0;
    if (allActive_ && members_ == nullptr) {
      df = static_cast<std::int64_t>(t.base.size() + t.extra.size());
    } else {
      for (const auto& list : {t.base, t.extra}) {
        for (const Posting& p : list) df += eligible(p.document) ? 1 : 0;
      }
    }
    if (df == 0) continue;
    if (rarest_ < 0 || df < rarestDf) {
      rarest_ = static_cast<int>(j);
      rarestDf = df;
    }
    present_.push_back(t);
    present_.back().idf =
        std::log(1 + (static_cast<double>(docsInScope_) - static_cast<double>(df) + 0.5) /
                         (static_cast<double>(df) + 0.5));
  }

  required_ = n_ < 3 ? 1 : std::max<std::size_t>(2, (3 * n_ + 4) / 5);
  const std::string& phrase = phrase_.phrase();
  const bool secretQuery = phrase.find("password") != std::string::npos ||
                           phrase.find("credential") != std::string::npos ||
                           phrase.find("secret") != std::string::npos;
  const std::uint64_t allMask = n_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_) - 1;
  mustMatch_ = digitMask | (secretQuery ? allMask : (n_ >= 4 && rarest_ >= 0 ? std::uint64_t{1} << rarest_ : 0));
  phraseMask_ = phraseTerms(phrase, terms_);
}

void Ranking::fetchAhead(std::span<const Candidate> run) {
  const auto& conversations = d_.store->Conversations;
  std::vector<const Message*>& messages = scratch_.messages;
  messages.resize(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    const IndexedMessage& m = d_.documents[run[i].document];
    const Conversation& c = conversations[m.conversation];
    __builtin_prefetch(&c.UpdatedAt);
    messages[i] = c.Messages.data() + m.message;
  }
  for (std::size_t i = 0; i < run.size(); ++i) __builtin_prefetch(&messages[i]->Text);
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::string& text = messages[i]->Text;
    for (std::size_t at = 0; at < std::min<std::size_t>(text.size(), 256); at += 64) {
      __builtin_prefetch(text.data() + at);
    }
  }
}

bool Ranking::passes(std::uint64_t mask, std::uint32_t messageMatches) const {
  if (messageMatches == 0) return false;
  if (static_cast<std::size_t>(std::popcount(mask)) < required_) return false;
  return (mask & mustMatch_) == mustMatch_;
}

void Ranking::add(std::uint32_t doc, double score, std::uint64_t mask) {
  Candidate c{score, doc, -1, mask};
  if (!(c.base > 0)) {
    // Only the bonus can lift such a score above 0. (The rules other than "score
    // above 0" do not depend on it, so the phrase is only tested where it matters.)
    c.phrase = hasPhrase(doc, c.mask);
    if (c.phrase == 0 || !(c.base + kPhraseBonus > 0)) return;
  }
  scratch_.candidates.push_back(c);
}

void Ranking::collect(bool exhaustive) {
  lowerEveryText_ = exhaustive;
  scratch_.candidates.clear();
  std::uint64_t presentMask = 0;
  for (const Term& t : present_) presentMask |= t.bit;
  // A term that must match but has no posting leaves nothing to find.
  if ((mustMatch_ & presentMask) != mustMatch_ || present_.size() < required_) return;

  // The driving terms, fewest postings first.
  std::vector<std::size_t> order(present_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return present_[a].base.size() + present_[a].extra.size() < present_[b].base.size() + present_[b].extra.size();
  });
  std::vector<std::size_t> drivers;
  if (mustMatch_ != 0) {
    for (std::size_t i : order) {
      if ((present_[i].bit & mustMatch_) != 0) {
        drivers.push_back(i);
        break;
      }
    }
  } else {
    // A document missing more than present - required of the terms fails.
    drivers.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(present_.size() - required_ + 1));
  }
  if (exhaustive || drivers.size() == present_.size()) {
    collectAll();
  } else {
    collectDriven(drivers);
  }
}

void Ranking::collectAll() {
  if (scratch_.acc.size() < d_.documents.size()) scratch_.acc.resize(d_.documents.size());
  SearchScratch::Accumulator* acc = scratch_.acc.data();
  std::vector<std::uint32_t>& touched = scratch_.touched;
  for (const Term& t : present_) {
    for (const auto& list : {t.base, t.extra}) {
      for (const Posting& p : list) {
        const std::uint32_t doc = p.document;
        if (!eligible(doc)) continue;
        SearchScratch::Accumulator& a = acc[doc];
        if (a.mask == 0) touched.push_back(doc);
        a.score += share(t, doc, p.count());
        a.mask |= t.bit;
        if (p.inMessage()) ++a.messageMatches;
      }
    }
  }
  for (std::uint32_t doc : touched) {
    const SearchScratch::Accumulator a = acc[doc];
    acc[doc] = {};
    if (passes(a.mask, a.messageMatches)) add(doc, a.score, a.mask);
  }
  touched.clear();
}

void Ranking::collectDriven(std::span<const std::size_t> drivers) {
  std::vector<PostingCursor> cursors;
  cursors.reserve(present_.size());
  for (const Term& t : present_) cursors.emplace_back(t.base, t.extra);
  std::vector<std::size_t> probes;  // the other terms, looked up per document
  for (std::size_t i = 0; i < present_.size(); ++i) {
    if (std::find(drivers.begin(), drivers.end(), i) == drivers.end()) probes.push_back(i);
  }
  // Per present term, its posting in the current document, if any.
  std::vector<const Posting*> found(present_.size());

  constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  auto nextDriven = [&] {
    std::uint32_t doc = kEnd;
    for (std::size_t i : drivers) {
      if (!cursors[i].done()) doc = std::min(doc, cursors[i].current().document);
    }
    return doc;
  };
  for (std::uint32_t doc = nextDriven(); doc != kEnd; doc = nextDriven()) {
    std::size_t matched = 0;
    for (std::size_t i : drivers) {
      PostingCursor& c = cursors[i];
      found[i] = nullptr;
      if (c.done() || c.current().document != doc) continue;
      found[i] = &c.current();
      c.next();
      ++matched;
    }
    if (matched + probes.size() < required_ || !eligible(doc)) continue;
    for (std::size_t i : probes) {
      PostingCursor& c = cursors[i];
      found[i] = nullptr;
      c.seek(doc);
      if (c.done() || c.current().document != doc) continue;
      found[i] = &c.current();
    }
    std::uint64_t mask = 0;
    std::uint32_t messageMatches = 0;
    for (std::size_t i = 0; i < present_.size(); ++i) {
      if (found[i] == nullptr) continue;
      mask |= present_[i].bit;
      if (found[i]->inMessage()) ++messageMatches;
    }
    if (!passes(mask, messageMatches)) continue;
    double score = 0;
    for (std::size_t i = 0; i < present_.size(); ++i) {
      if (found[i] != nullptr) score += share(present_[i], doc, found[i]->count());
    }
    add(doc, score, mask);
  }
}

// Candidates are taken in falling order of their score without bonus, so once even
// the bonus could not lift the next one above the heap's worst entry, no later one
// can enter either and the rest need no phrase test.
std::vector<Ranked> Ranking::keepBest(int limit, bool exhaustive) {
  lowerEveryText_ = exhaustive;
  const std::size_t heapSize = static_cast<std::size_t>(std::max<std::int64_t>(100, std::int64_t{50} * limit));
  auto worse = [](const Ranked& a, const Ranked& b) { return ranksBefore(a, b); };  // heap top = worst
  auto byBase = [](const Candidate& a, const Candidate& b) { return a.base > b.base; };
  std::vector<Candidate>& candidates = scratch_.candidates;
  std::vector<Ranked> heap;
  std::size_t done = 0;
  std::size_t batch = heapSize * 2;
  bool stop = false;
  while (done < candidates.size() && !stop) {
    const std::size_t end = std::min(candidates.size(), done + batch);
    auto first = candidates.begin() + static_cast<std::ptrdiff_t>(done);
    auto last = candidates.begin() + static_cast<std::ptrdiff_t>(end);
    if (last != candidates.end()) std::nth_element(first, last - 1, candidates.end(), byBase);
    std::sort(first, last, byBase);
    for (std::size_t i = done; i < end; ++i) {
      if ((i - done) % kFetchRun == 0) {
        fetchAhead(std::span<const Candidate>(candidates).subspan(i, std::min(kFetchRun, end - i)));
      }
      Candidate& c = candidates[i];
      if (heap.size() == heapSize && c.base + kPhraseBonus < heap.front().score) {
        stop = true;
        break;
      }
      Ranked r{finalScore(c), updatedOf(c.document), c.document, c.mask};
      if (heap.size() < heapSize) {
        heap.push_back(r);
        std::push_heap(heap.begin(), heap.end(), worse);
      } else if (ranksBefore(r, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), worse);
        heap.back() = r;
        std::push_heap(heap.begin(), heap.end(), worse);
      }
    }
    done = end;
    batch *= 2;
  }
  return heap;
}

// The results of the best candidates: in rank order, near-duplicates dropped, at
// most limit.
std::vector<SearchResult> resultsOf(const IndexData& d, std::vector<Ranked> best,
                                    const std::vector<std::string>& terms, int limit) {
  std::sort(best.begin(), best.end(), ranksBefore);
  std::vector<RankedMessage> ranked;
  ranked.reserve(best.size());
  for (const Ranked& r : best) {
    const IndexedMessage& m = d.documents[r.document];
    ranked.push_back({&d.store->Conversations[m.conversation], static_cast<int>(m.message)});
  }
  const std::vector<std::size_t> kept = keepDistinct(ranked, static_cast<std::size_t>(limit));

  std::vector<SearchResult> results;
  results.reserve(kept.size());
  const std::size_t n = terms.size();
  for (std::size_t i : kept) {
    const Ranked& r = best[i];
    SearchResult& out = results.emplace_back();
    out.Conversation = std::shared_ptr<const Conversation>(d.store, ranked[i].conversation);
    out.MessageIndex = ranked[i].message;
    out.Score = r.score;
    out.Coverage = static_cast<double>(std::popcount(r.mask)) / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
      if ((r.mask >> j) & 1) out.MatchedTerms.push_back(terms[j]);
    }
  }
  return results;
}

}  // namespace

std::vector<SearchResult> SearchIndex::Search(std::string_view query,
                                              const SearchScope& scope) const {
  if (scope.Limit < 1) return {};
  std::shared_lock lock(mu_);
  return searchLocked(query, scope, false);
}

std::vector<SearchResult> SearchIndex::SearchExhaustively(std::string_view query,
                                                          const SearchScope& scope) const {
  if (scope.Limit < 1) return {};
  std::shared_lock lock(mu_);
  return searchLocked(query, scope, true);
}

std::vector<SearchResult> SearchIndex::searchLocked(std::string_view query, const SearchScope& scope,
                                                    bool exhaustive) const {
  const IndexData& d = *data_;
  if (scope.Limit < 1 || !d.store) return {};

  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.size() > kMaxQueryTerms) terms.resize(kMaxQueryTerms);
  if (terms.empty()) return {};

  const ScopeEntry scopeInfo = scopeEntry(scope);
  const std::int64_t docsInScope = scopeInfo.count.documents;
  if (docsInScope == 0) return {};
  const double avg = static_cast<double>(scopeInfo.count.totalLength) / static_cast<double>(docsInScope);

  std::unique_ptr<SearchScratch> scratch = takeScratch();
  Ranking ranking(d, *scratch, terms, ToLower(TrimSpace(query)), docsInScope, avg,
                  scopeInfo.members ? scopeInfo.members->data() : nullptr);
  ranking.prepare();
  ranking.collect(exhaustive);
  std::vector<Ranked> best = ranking.keepBest(scope.Limit, exhaustive);
  returnScratch(std::move(scratch));
  return resultsOf(d, std::move(best), terms, scope.Limit);
}

std::vector<SearchResult> SearchIndex::SearchMany(std::span<const std::string> queries,
                                                  const SearchScope& scope) const {
  if (scope.Limit < 1) return {};
  SearchScope perQuery = scope;
  perQuery.Limit =
      static_cast<int>(std::min<std::int64_t>(std::int64_t{3} * scope.Limit, kFusionMaxPerQuery));

  std::vector<SearchResult> fused;
  std::unordered_map<std::string, std::size_t> byIdentity;
  std::unordered_set<std::string> searched;
  {
    std::shared_lock lock(mu_);
    for (const std::string& q : queries) {
      std::string_view trimmed = TrimSpace(q);
      if (trimmed.empty() || !searched.insert(ToLower(trimmed)).second) continue;
      std::vector<SearchResult> results = searchLocked(trimmed, perQuery, false);
      for (std::size_t rank = 0; rank < results.size(); ++rank) {
        SearchResult& r = results[rank];
        const double contribution =
            1.0 / static_cast<double>(static_cast<int>(rank) + kFusionRankOffset);
        std::string identity = ConversationKey(*r.Conversation);
        identity.push_back('\0');
        identity.append(std::to_string(r.MessageIndex));
        auto [it, added] = byIdentity.try_emplace(std::move(identity), fused.size());
        if (added) {
          r.Score = contribution;
          fused.push_back(std::move(r));
          continue;
        }
        SearchResult& f = fused[it->second];
        f.Score += contribution;
        f.Coverage = std::max(f.Coverage, r.Coverage);
        f.MatchedTerms = mergeTerms(f.MatchedTerms, r.MatchedTerms);
      }
    }
  }

  if (!queries.empty()) {
    std::erase_if(fused,
                  [&](const SearchResult& r) { return !preservesQueryConstraints(queries[0], r); });
  }
  std::stable_sort(fused.begin(), fused.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Conversation->UpdatedAt > b.Conversation->UpdatedAt;
  });
  std::vector<RankedMessage> ranked;
  ranked.reserve(fused.size());
  for (const SearchResult& r : fused) ranked.push_back({r.Conversation.get(), r.MessageIndex});
  const std::vector<std::size_t> kept = keepDistinct(ranked, static_cast<std::size_t>(scope.Limit));
  std::vector<SearchResult> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(std::move(fused[i]));
  return out;
}

bool preservesQueryConstraints(std::string_view query, const SearchResult& result) {
  std::vector<std::string> constrained = tokenize(query);
  std::erase_if(constrained, [](const std::string& t) { return !hasDigit(t); });
  if (constrained.empty()) return true;
  if (!result.Conversation || result.MessageIndex < 0 ||
      static_cast<std::size_t>(result.MessageIndex) >= result.Conversation->Messages.size()) {
    return false;
  }
  std::vector<std::string> have = tokenize(EvidenceText(
      result.Conversation->Messages[static_cast<std::size_t>(result.MessageIndex)].Text));
  std::sort(have.begin(), have.end());
  return std::all_of(constrained.begin(), constrained.end(), [&](const std::string& t) {
    return std::binary_search(have.begin(), have.end(), t);
  });
}

std::vector<std::string> mergeTerms(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool sameEvidence(const SearchResult& a, const SearchResult& b) {
  auto valid = [](const SearchResult& r) {
    return r.Conversation && r.MessageIndex >= 0 &&
           static_cast<std::size_t>(r.MessageIndex) < r.Conversation->Messages.size();
  };
  if (!valid(a) || !valid(b)) return false;
  return sameEvidenceAt(*a.Conversation, static_cast<std::size_t>(a.MessageIndex), *b.Conversation,
                        static_cast<std::size_t>(b.MessageIndex));
}

}  // namespace kest::search
