/*
 * Checks ranking, acceptance, duplicate removal and query fusion, first on small stores with
 * hand-computed results and then on random ones. In referenceSearch the rules are written out a
 * second time as a plain scan over the active documents, and expectSame holds Search to its
 * results exactly. The reference reads document numbers and lengths from the index under test,
 * because ties and averages depend on them. A last, larger corpus compares Search with
 * SearchExhaustively bit by bit. Random data comes from fixed seeds, so a failure can be repeated.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "archive/scope.h"
#include "archive/test_util.h"
#include "base/text.h"
#include "search/evidence_text.h"
#include "search/index_disk.h"
#include "search/search_test_util.h"
#include "search/tokenize.h"

namespace kest::search {

using archive::Conversation;
using archive::SearchScope;
using archive::matchesScope;

namespace {

using testing::conv;
using testing::day;
using testing::hit;
using testing::scopeOf;
using testing::storeOf;

// The matched message's text of each result, in order.
std::vector<std::string> texts(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Conversation->Messages[r.MessageIndex].Text);
  return out;
}

TEST(Search, NothingToFind) {
  auto index = NewSearchIndex(storeOf({conv("a", {"deploy plan"})}));
  EXPECT_TRUE(index->Search("deploy", scopeOf(0)).empty());
  EXPECT_TRUE(index->Search("what is the user about", scopeOf(5)).empty());
  EXPECT_TRUE(index->Search("deploy", scopeOf(5, "elsewhere")).empty());
  EXPECT_TRUE(index->SearchMany(std::vector<std::string>{"deploy"}, scopeOf(0)).empty());
  // The same document is found once limit and scope allow it, so the empty results above come from
  // the limit, the query or the scope and not from a broken index.
  EXPECT_EQ(index->Search("deploy", scopeOf(5)).size(), 1u);
}

// The query's outer spaces and capitals must not matter, for the terms or for the phrase. The word
// "and" is not counted, which gives d its length of 3.
TEST(Search, BM25ScoreCoverageAndPhraseBonus) {
  auto store = storeOf({conv("a", {"alpha gamma beta beta"}), conv("b", {"beta delta"}),
                        conv("c", {"epsilon zeta"}), conv("d", {"Alpha Beta, and more"})});
  auto index = NewSearchIndex(store);
  auto hits = index->Search("  ALPHA beta ", scopeOf(10));
  ASSERT_EQ(hits.size(), 3u);
  // N = 4 documents of lengths 4, 2, 2, 3 (avg 2.75); alpha df 2, beta df 3.
  const double avg = 11.0 / 4;
  // For alpha, idf is ln(1 + 2.5/2.5) = 0.693; for beta it is ln(1 + 1.5/3.5) = 0.357. Rarer terms
  // weigh more, and documents longer than the average are damped.
  auto term = [&](double df, double tf, double len) {
    const double idf = std::log(1 + (4 - df + 0.5) / (df + 0.5));
    return idf * 2.5 * tf / (tf + 1.5 * (0.25 + 0.75 * len / avg));
  };
  // d holds the phrase "alpha beta" once lower-cased; a does not.
  const double d = term(2, 1, 3) + term(3, 1, 3) + 3;
  // This comes to about 1.020, while d without its bonus would reach only 1.009. The order checked
  // below therefore depends on the 3 points for the phrase.
  const double a = term(2, 1, 4) + term(3, 2, 4);
  const double b = term(3, 1, 2);
  EXPECT_EQ(texts(hits), (std::vector<std::string>{"Alpha Beta, and more", "alpha gamma beta beta",
                                                   "beta delta"}));
  EXPECT_NEAR(hits[0].Score, d, 1e-12);
  EXPECT_NEAR(hits[1].Score, a, 1e-12);
  EXPECT_NEAR(hits[2].Score, b, 1e-12);
  EXPECT_EQ(hits[0].MatchedTerms, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(hits[2].MatchedTerms, (std::vector<std::string>{"beta"}));
  EXPECT_DOUBLE_EQ(hits[0].Coverage, 1.0);
  // Only beta of the two query terms occurs in b, so its coverage is 1/2.
  EXPECT_DOUBLE_EQ(hits[2].Coverage, 0.5);
}

TEST(Search, AcceptanceRules) {
  auto store = storeOf({
      conv("1", {"apple banana cherry"}),
      conv("2", {"apple banana"}),
      conv("3", {"apple"}),
      conv("4", {"banana cherry durian"}),
      conv("5", {"apple banana cherry durian"}),
      conv("6", {"apple banana cherry elder"}),
      conv("7", {"elder fig grape"}),
      conv("8", {"password reset for apple"}),
      conv("9", {"password reset for apple banana"}),
      conv("10", {"error 504 gateway"}),
      conv("11", {"error gateway timeout"}),
      conv("12", {"gateway 504"}),
  });
  auto index = NewSearchIndex(store);
  // Sorting the IDs, as strings, takes rank out of the comparison, so these cases test only which
  // documents are accepted.
  auto ids = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& r : index->Search(q, scopeOf(20))) out.push_back(r.Conversation->ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // Two terms: one is enough.
  EXPECT_EQ(ids("cherry durian"), (V{"1", "4", "5", "6"}));
  // Five terms need three, the rarest (fig, df 1) among them.
  EXPECT_EQ(ids("apple banana cherry elder fig"), V{});
  // Document 7 now has elder, fig and grape, which is three of five. In the query before, it had
  // only elder and fig, and document 6 had four terms but lacked fig.
  EXPECT_EQ(ids("elder fig grape apple banana"), (V{"7"}));
  // Four terms need three and the rarest (durian, df 2).
  EXPECT_EQ(ids("apple banana cherry durian"), (V{"4", "5"}));
  // Secrets: every term, however many.
  EXPECT_EQ(ids("passwords apple banana"), (V{"9"}));
  EXPECT_EQ(ids("secret apple"), V{});
  // Numbers must match.
  EXPECT_EQ(ids("error 504"), (V{"10", "12"}));
}

TEST(Search, NearDuplicatesAndSameEvidence) {
  auto store = storeOf({
      conv("a", {"kiwi one", "x1", "x2", "x3", "kiwi kiwi two", "x5", "kiwi three", "kiwi four"},
           day(1)),
      conv("b", {"mango shared text", "reply"}, day(2)),
      conv("c", {"mango   shared\ntext", "reply"}, day(1)),
      conv("d", {"mango shared text", "different reply"}, day(1)),
  });
  auto index = NewSearchIndex(store);
  // 4 ranks first; 6 lies within two of it and goes, 7 and 0 do not.
  auto kiwi = index->Search("kiwi", scopeOf(10));
  std::vector<int> positions;
  for (const auto& r : kiwi) positions.push_back(r.MessageIndex);
  std::sort(positions.begin(), positions.end());
  ASSERT_EQ(kiwi.front().MessageIndex, 4);
  // Message 7 is next to message 6, but 6 was itself dropped, and only hits that were kept can
  // push out others. Its distance to 4 is three, so it stays.
  EXPECT_EQ(positions, (std::vector<int>{0, 4, 7}));
  // b and c carry the same evidence up to white space; d's next message differs.
  auto mango = index->Search("mango", scopeOf(10));
  std::vector<std::string> ids;
  for (const auto& r : mango) ids.push_back(r.Conversation->ID);
  // All three score the same, and b comes first through its later update. It is therefore the one
  // kept, and c falls away as its duplicate.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(sameEvidence(mango[0], hit(store, 2, 0)));
  EXPECT_FALSE(sameEvidence(mango[0], mango[1]));
}

// Evidence is the matched message followed by the next one, each stripped of its role marker. Runs
// of white space count as one space and outer ones as nothing, so only the words and their borders
// are compared.
TEST(SearchHelpers, SameEvidenceCollapsesUnicodeWhiteSpace) {
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const Case cases[] = {
      {{"a b", "c"}, {" a\u00a0\u3000b\n", "\tc "}, true},
      {{"a b"}, {"a b", ""}, true},  // an empty next message adds nothing
      {{"a b", "[1] tool x"}, {"a b"}, true},
      {{"a\u200bb"}, {"a b"}, false},   // a zero-width space is not white space
      {{"a b", "c"}, {"a b c"}, true},  // the line break between the two collapses too
      {{"[2] user: same"}, {"same"}, true},
      {{"x\xff y"}, {"x\xff\u2002y"}, true},
      {{"a b"}, {"a b c"}, false},  // one a prefix of the other
      {{"a b c"}, {"a b"}, false},
      {{"a", "b"}, {"ab"}, false},  // the two texts never join into one field
      {{"a b ", " c d"}, {"a", "b c d"}, true},
      {{""}, {"  "}, true},
  };
  for (const Case& c : cases) {
    auto store = storeOf({conv("a", c.a), conv("b", c.b)});
    EXPECT_EQ(sameEvidence(hit(store, 0, 0), hit(store, 1, 0)), c.same)
        << c.a[0] << " / " << c.b[0];
  }
}

TEST(Search, EqualScoresPreferLaterUpdatesEvenInAFullHeap) {
  // 150 equal candidates for a heap of 100: the latest update must survive.
  std::vector<Conversation> convs;
  // Since 7919 has no factor in common with 150, the offsets run through 0 to 149 once each, out
  // of document order. Conversation 121 gets 149 and conversation 92 gets 148, so ordering by
  // document number would give other hits.
  for (int i = 0; i < 150; ++i) {
    convs.push_back(conv("c" + std::to_string(i), {"papaya plant " + std::to_string(1000 + i)},
                         Time::FromUnix(1700000000 + (i * 7919) % 150)));
  }
  auto store = storeOf(convs);
  auto index = NewSearchIndex(store);
  auto hits = index->Search("papaya", scopeOf(3));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Conversation->UpdatedAt, Time::FromUnix(1700000000 + 149));
  EXPECT_EQ(hits[1].Conversation->UpdatedAt, Time::FromUnix(1700000000 + 148));
  // Equal scores show that the update time alone decided the order.
  EXPECT_EQ(hits[0].Score, hits[2].Score);
}

TEST(SearchMany, FusesDistinctPhrasings) {
  auto store = storeOf({conv("a", {"deploy plan for friday"}, day(1)),
                        conv("b", {"plan the deploy window"}, day(2))});
  auto index = NewSearchIndex(store);
  // Trimmed and lower-cased, the first two phrasings are the same and the empty one drops out, so
  // one ranking remains. The place r, counted from 0, earns 1/(20 + r). Counting the repeat would
  // double these scores.
  auto once =
      index->SearchMany(std::vector<std::string>{"deploy plan", " Deploy PLAN ", ""}, scopeOf(5));
  ASSERT_EQ(once.size(), 2u);
  EXPECT_DOUBLE_EQ(once[0].Score, 1.0 / 20);
  EXPECT_DOUBLE_EQ(once[1].Score, 1.0 / 21);
  auto twice =
      index->SearchMany(std::vector<std::string>{"deploy plan", "friday deploy plan"}, scopeOf(5));
  ASSERT_GE(twice.size(), 1u);
  EXPECT_EQ(twice[0].Conversation->ID, "a");
  // Conversation a leads both rankings, so it collects 1/20 twice. Its terms are the union over
  // both phrasings, which is where friday comes from.
  EXPECT_DOUBLE_EQ(twice[0].Score, 0.1);
  EXPECT_EQ(twice[0].MatchedTerms, (std::vector<std::string>{"deploy", "friday", "plan"}));
  EXPECT_TRUE(index->SearchMany(std::vector<std::string>{}, scopeOf(5)).empty());
}

TEST(SearchMany, FirstQueryNumbersMustAppearInTheMatchedMessage) {
  auto store =
      storeOf({conv("a", {"configure ipv6 routing"}), conv("b", {"configure ipv4 routing"})});
  auto index = NewSearchIndex(store);
  // Search alone accepts both, because ipv6 is not made of digits only and one of two terms is
  // enough.
  EXPECT_EQ(index->Search("ipv6 routing", scopeOf(5)).size(), 2u);
  // SearchMany is stricter: what the first query says with a digit must occur in the message. The
  // second phrasing finds b as well, but cannot bring it back in.
  auto fused = index->SearchMany(std::vector<std::string>{"ipv6 routing", "routing"}, scopeOf(5));
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].Conversation->ID, "a");
  // A query without digits sets no such condition, so it holds for any hit.
  EXPECT_TRUE(preservesQueryConstraints("no numbers here", fused[0]));
  EXPECT_FALSE(preservesQueryConstraints("routing 2024", fused[0]));
}

TEST(SearchHelpers, MergeTerms) {
  // The inputs need be neither sorted nor distinct; the result is both.
  EXPECT_EQ(mergeTerms({"b", "a"}, {"c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mergeTerms({}, {}), std::vector<std::string>{});
}

// ---- Against a plain reading of the rules -------------------------------------

struct Expected {
  // Points into the store that the index holds, so it is valid only until the index is refreshed
  // with another one.
  const Conversation* conversation;
  int message;
  // Compared without tolerance, so the reference has to add up its terms in the same order as
  // Search.
  double score;
  std::vector<std::string> terms;
};

// Scores every active in-scope document from its text, takes the best
// max(100, 50 × limit) by (score, update time, document number), then removes
// near-duplicates: the rules as written, without postings or pruning.
std::vector<Expected> referenceSearch(const SearchIndex& index, std::string_view query,
                                      const SearchScope& scope) {
  // This also protects the casts of the limit to an unsigned type below, where a negative value
  // would turn into a huge one.
  if (scope.Limit < 1) return {};
  auto store = index.store();
  std::vector<std::string> q = tokenize(query);
  std::sort(q.begin(), q.end());
  q.erase(std::unique(q.begin(), q.end()), q.end());
  // The cut comes after sorting, so a very long query keeps its first 64 distinct terms in byte
  // order, not in the order they were typed.
  if (q.size() > 64) q.resize(64);
  if (q.empty() || !store) return {};
  struct Doc {
    std::uint32_t number;
    IndexedMessage m;
    std::map<std::string, int> tf;
  };
  std::vector<Doc> docs;
  double total = 0;
  for (std::size_t d = 0; d < index.documentCount(); ++d) {
    // This must come before the store is read: the conversation of an inactive document may be
    // gone from the current store, so its position cannot be used as an index.
    if (!index.active(d)) continue;
    const IndexedMessage m = index.document(d);
    const Conversation& c = store->Conversations[m.conversation];
    // Scope is applied before counting, so document count, average length and term frequencies all
    // describe the scope alone. The same message can score differently in another scope.
    if (!matchesScope(c, scope)) continue;
    Doc doc{static_cast<std::uint32_t>(d), m, {}};
    for (const auto& t : tokenize(EvidenceText(c.Messages[m.message].Text))) ++doc.tf[t];
    // The length is taken from the index instead of counted again, so both sides divide by the
    // same average.
    total += m.length;
    docs.push_back(std::move(doc));
  }
  // Returning here keeps the average below from dividing by zero.
  if (docs.empty()) return {};
  const double n = static_cast<double>(docs.size());
  const double avg = total / n;
  const std::string phrase = ToLower(TrimSpace(query));
  std::vector<double> idf(q.size(), 0);
  std::vector<int> df(q.size(), 0);
  int rarest = -1;
  for (std::size_t j = 0; j < q.size(); ++j) {
    for (const Doc& d : docs) df[j] += d.tf.contains(q[j]) ? 1 : 0;
    // A term found nowhere has no weight and cannot be the rarest. It still counts towards the
    // required number, and still rules out every document if it is a number or the query is about
    // secrets.
    if (df[j] == 0) continue;
    idf[j] = std::log(1 + (n - df[j] + 0.5) / (df[j] + 0.5));
    // The strict comparison lets the first term in byte order win a tie: with fig and grape both
    // in one document, fig is the rarest.
    if (rarest < 0 || df[j] < df[rarest]) rarest = static_cast<int>(j);
  }
  // This is 60 percent of the terms, rounded up in whole numbers: three terms need 13/5 = 2, four
  // need 16/5 = 3, six need 22/5 = 4.
  const std::size_t required = q.size() < 3 ? 1 : std::max<std::size_t>(2, (3 * q.size() + 4) / 5);
  // This looks for a substring of the whole query, so "passwords" counts too.
  const bool secret = phrase.find("password") != std::string::npos ||
                      phrase.find("credential") != std::string::npos ||
                      phrase.find("secret") != std::string::npos;
  struct Hit {
    double score;
    const Conversation* c;
    std::uint32_t number;
    int message;
    std::vector<std::string> terms;
  };
  std::vector<Hit> hits;
  for (const Doc& d : docs) {
    double score = 0;
    std::vector<std::string> matched;
    std::vector<bool> has(q.size(), false);
    for (std::size_t j = 0; j < q.size(); ++j) {
      auto it = d.tf.find(q[j]);
      if (df[j] == 0 || it == d.tf.end()) continue;
      const double tf = it->second;
      score += idf[j] * 2.5 * tf / (tf + 1.5 * (0.25 + 0.75 * d.m.length / avg));
      matched.push_back(q[j]);
      has[j] = true;
    }
    // The phrase by itself is not enough: a document without a matching term is left out before
    // the bonus is considered.
    if (matched.empty()) continue;
    const Conversation& c = store->Conversations[d.m.conversation];
    // The bonus is a flat 3, however often the phrase occurs.
    if (ToLower(c.Messages[d.m.message].Text).find(phrase) != std::string::npos) score += 3;
    bool ok = score > 0 && matched.size() >= required;
    for (std::size_t j = 0; j < q.size(); ++j) {
      const bool digits =
          std::all_of(q[j].begin(), q[j].end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      // Only terms made up entirely of digits are compulsory here: 504 is, ipv6 is not.
      if ((digits || secret) && !has[j]) ok = false;
    }
    // Under the secrets rule every term is already required, so the rarest one needs no check of
    // its own.
    if (!secret && q.size() >= 4 && rarest >= 0 && !has[rarest]) ok = false;
    if (ok) hits.push_back({score, &c, d.number, static_cast<int>(d.m.message), matched});
  }
  // Document numbers are unique, so the order is total and the unstable sort still gives one
  // possible result.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.c->UpdatedAt != b.c->UpdatedAt) return a.c->UpdatedAt > b.c->UpdatedAt;
    return a.number < b.number;
  });
  // The cut happens before duplicates are removed: limit 1 leaves 100 candidates, limit 4 leaves
  // 200. Duplicates among them are not replaced from beyond the cut, so fewer hits than the limit
  // can come back.
  hits.resize(std::min<std::size_t>(
      hits.size(), std::max<std::size_t>(100, 50 * static_cast<std::size_t>(scope.Limit))));
  std::vector<Expected> out;
  std::vector<SearchResult> kept;
  for (const Hit& h : hits) {
    if (out.size() >= static_cast<std::size_t>(scope.Limit)) break;
    // The pointer's distance from the start of the vector gives back the conversation's position,
    // which the helper needs.
    SearchResult r =
        hit(store, static_cast<std::size_t>(h.c - store->Conversations.data()), h.message);
    bool dup = false;
    for (const SearchResult& k : kept) {
      // Provider and ID stand for the conversation here. The collection is not compared, so equal
      // IDs in two collections count as one conversation.
      if ((k.Conversation->Provider == h.c->Provider && k.Conversation->ID == h.c->ID &&
           std::abs(k.MessageIndex - h.message) <= 2) ||
          sameEvidence(k, r)) {
        dup = true;
      }
    }
    if (dup) continue;
    // Only kept hits join the list, so a dropped one never blocks a later one.
    kept.push_back(r);
    out.push_back({h.c, h.message, h.score, h.terms});
  }
  return out;
}

void expectSame(const std::vector<SearchResult>& got, const std::vector<Expected>& want,
                const std::string& what) {
  // Stops this helper on a size mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Addresses are compared because random archives may hold conversations that look alike; only
    // the same place in the store counts as equal.
    EXPECT_EQ(got[i].Conversation.get(), want[i].conversation) << what << " #" << i;
    EXPECT_EQ(got[i].MessageIndex, want[i].message) << what << " #" << i;
    EXPECT_EQ(got[i].Score, want[i].score) << what << " #" << i;
    EXPECT_EQ(got[i].MatchedTerms, want[i].terms) << what << " #" << i;
  }
}

TEST(Search, MatchesThePlainRulesOnRandomArchives) {
  // The mix includes stop words, related forms and letters whose lower-case form has another
  // length in UTF-8, such as the Kelvin sign. The literal with \xff is split in two because the b
  // that follows would otherwise be read as another hex digit.
  const std::vector<std::string> words = {"deploy",
                                          "deployed",
                                          "database",
                                          "DB",
                                          "cache",
                                          "Cache",
                                          "token",
                                          "password",
                                          "secret",
                                          "error",
                                          "504",
                                          "2024",
                                          "ipv6",
                                          "queue",
                                          "worker",
                                          "İSTANBUL",
                                          "\u212Aelvin",
                                          "bad\xff"
                                          "byte",
                                          "retry",
                                          "retries",
                                          "timeout",
                                          "login",
                                          "sign in",
                                          "the",
                                          "and",
                                          "a",
                                          "release",
                                          "rollback",
                                          "schema",
                                          "index",
                                          "migration",
                                          "latency",
                                          "Kafka",
                                          "café",
                                          "ÜBER"};
  const std::vector<std::string> providers = {"chatgpt", "claude", "codex", "claude-code"};
  std::mt19937 rng(12345);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto sentence = [&](int maxWords) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % maxWords);
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + pick(words);
    return s;
  };
  auto archive = [&](int conversations) {
    std::vector<Conversation> out;
    for (int c = 0; c < conversations; ++c) {
      std::vector<std::string> msgs;
      const int m = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < m; ++i)
        msgs.push_back(rng() % 10 == 0 ? "[2] tool " + sentence(3) : sentence(8));
      // IDs are drawn from twice as many numbers as there are conversations, so some repeat. With
      // only five update times, ties that reach down to the document number are common.
      out.push_back(conv("c" + std::to_string(rng() % (conversations * 2)), msgs,
                         Time::FromUnix(1700000000 + static_cast<int>(rng() % 5)), pick(providers),
                         rng() % 2 ? "p" : "q", rng() % 3 ? "" : (rng() % 2 ? "w1" : "w2")));
    }
    return out;
  };
  testing::TempDir dir;
  for (int round = 0; round < 12; ++round) {
    const int size = round % 3 == 0 ? 900 : 120;
    std::vector<Conversation> first = archive(size);
    auto index = NewSearchIndex(storeOf(first));
    // Refresh with some conversations changed, dropped and added, so inactive
    // documents and appended postings take part.
    std::vector<Conversation> second;
    for (auto& c : first) {
      if (rng() % 5 == 0) continue;
      // One new message changes the signature, so all documents of that conversation are replaced,
      // not just the last.
      if (rng() % 4 == 0) c.Messages.back().Text = sentence(8);
      second.push_back(c);
    }
    // These IDs fall in the same low range as the old ones, so additions can also share a key with
    // conversations that were kept.
    for (auto& c : archive(size / 4)) second.push_back(c);
    auto store = storeOf(second);
    index->Refresh(store);
    ASSERT_TRUE(index->Save(dir.file("archive.json")));
    auto loaded = LoadSearchIndex(dir.file("archive.json"), store);
    ASSERT_TRUE(loaded) << loaded.error().message();
    for (int k = 0; k < 40; ++k) {
      const std::string query = rng() % 8 == 0 ? pick(words) : sentence(7);
      SearchScope scope = scopeOf(1 + static_cast<int>(rng() % 4));
      if (rng() % 3 == 0) scope.Collection = rng() % 2 ? "p" : "q";
      if (rng() % 3 == 0) scope.WorkspaceID = rng() % 2 ? "w1" : "w2";
      if (rng() % 4 == 0) scope.Provider = pick(providers);
      const std::string what = "round " + std::to_string(round) + " query '" + query + "'";
      // Each index is checked against a reference read from that same index, because its own
      // numbering settles full ties.
      expectSame(index->Search(query, scope), referenceSearch(*index, query, scope), what);
      // The cache holds only active documents, renumbered; results are the same
      // except where full ties fall back to document numbers.
      expectSame((*loaded)->Search(query, scope), referenceSearch(**loaded, query, scope),
                 what + " (loaded)");
    }
  }
}

// The phrase is looked for in the text as stored, role marker and all, while the
// document's terms come from its evidence text, which drops the marker: a phrase
// that spans the marker still earns the bonus.
TEST(Search, PhraseAcrossARoleMarkerEarnsTheBonus) {
  // The texts of c and d contain 12 outside any marker, since a query with that number accepts
  // only messages that have it as a term. A lone digit such as 3 sets no such condition: b lacks
  // it and must still be a hit.
  auto store = storeOf({conv("a", {"[3] assistant: hello world one"}), conv("b", {"hello world two"}),
                        conv("c", {"[12]  assistant:\thello world 12"}), conv("d", {"hello 12 world"}),
                        conv("e", {"[4] user: hello world four"}), conv("f", {"hello world five"})});
  auto index = NewSearchIndex(store);
  struct Case {
    std::string query;
    std::string withPhrase, without;  // IDs of two documents of equal BM25 score
  };
  // White space inside the phrase is matched as it stands, so the double space and the tab have to
  // be the same as in the stored text.
  const Case cases[] = {
      {"] assistant: hello", "a", "b"},
      {"3] assistant: hello world", "a", "b"},
      {"[3] assistant: hello", "a", "b"},
      {"[12]  assistant:\thello", "c", "d"},
      {"12]  assistant:", "c", "d"},
      {"] user: hello world", "e", "f"},
  };
  for (const Case& c : cases) {
    const auto hits = index->Search(c.query, scopeOf(10));
    expectSame(hits, referenceSearch(*index, c.query, scopeOf(10)), c.query);
    auto score = [&](const std::string& id) {
      for (const auto& r : hits) {
        if (r.Conversation->ID == id) return r.Score;
      }
      // The fatal assertions need a function that returns void, so this one records the failure
      // and returns a number to carry on with.
      ADD_FAILURE() << c.query << ": no hit in " << id;
      return 0.0;
    };
    // A small tolerance is needed, because adding 3 and subtracting the scores again rounds.
    EXPECT_NEAR(score(c.withPhrase) - score(c.without), 3, 1e-9) << c.query;
  }
}

// Search skips postings and candidates that cannot reach the results; on a corpus
// big enough for that to happen (a few common words, many rare ones, phrases that
// recur so the bonus decides places at the heap's edge) it must give what scoring
// everything gives, to the bit and in the same order.
TEST(Search, PrunedRankingMatchesTheExhaustiveOne) {
  std::mt19937 rng(2024);
  std::vector<std::string> vocabulary = {"deploy", "Deploy", "database", "cache", "token", "password", "error",
                                         "504",    "2024",   "queue",    "retry", "timeout", "the",     "and",
                                         "İndex",  "\u212Aey", "café",   "release", "rollback", "schema"};
  for (int i = 0; i < 300; ++i) vocabulary.push_back("w" + std::to_string(i));
  // Zipf-like: low positions far more often.
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing pulls the draws towards 0: u = 0.5 gives 0.125 × 320 = 40, so half of all words come
    // from the first 40 entries.
    return vocabulary[static_cast<std::size_t>(std::pow(u, 3) * static_cast<double>(vocabulary.size()))];
  };
  const std::vector<std::string> phrases = {"the cache timeout", "deploy the release", "retry error 504"};
  const std::vector<std::string> providers = {"chatgpt", "claude", "codex"};
  auto text = [&] {
    std::string s;
    const int n = 2 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      s += (i ? " " : "");
      s += rng() % 25 == 0 ? phrases[rng() % phrases.size()] : word();
    }
    return s;
  };
  std::vector<Conversation> conversations;
  for (int c = 0; c < 2500; ++c) {
    std::vector<std::string> texts;
    for (int m = 0; m < 8; ++m) texts.push_back(text());
    // With 2500 conversations on 20 update times, equal scores often fall through to the document
    // number.
    conversations.push_back(conv("c" + std::to_string(c), texts, Time::FromUnix(1700000000 + static_cast<int>(rng() % 20)),
                                 providers[rng() % providers.size()], rng() % 2 ? "p" : "q"));
  }
  auto index = NewSearchIndex(storeOf(conversations));
  // A refresh leaves inactive documents and appended postings behind.
  for (int c = 0; c < 200; ++c) conversations[rng() % conversations.size()].Messages[0].Text = text();
  index->Refresh(storeOf(conversations));
  // Confirms that stale documents really are present. At most 200 conversations of eight messages
  // change, far below half of the index, so no rebuild clears them away.
  ASSERT_GT(index->inactiveCount(), 0u);

  std::vector<std::string> queries = {"the", "password", "error 504", "\"deploy the release\"", "w3 w4 w5 w6"};
  for (int k = 0; k < 120; ++k) {
    std::string q;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) q += (i ? " " : "") + (rng() % 6 == 0 ? phrases[rng() % phrases.size()] : word());
    // No text contains a question mark, so a query that ends in one cannot match as a phrase and
    // is ranked on its terms alone.
    queries.push_back(rng() % 5 == 0 ? q + "?" : q);
  }
  for (const std::string& query : queries) {
    // By the rule in referenceSearch, the limits 1, 4 and 12 keep 100, 200 and 600 candidates, so
    // pruning is tested at several depths as well as in narrowed scopes.
    for (const SearchScope& scope : {scopeOf(1), scopeOf(4), scopeOf(12), scopeOf(4, "p"), scopeOf(3, "", "", "claude")}) {
      const auto pruned = index->Search(query, scope);
      const auto exhaustive = index->SearchExhaustively(query, scope);
      const std::string what = "query '" + query + "' limit " + std::to_string(scope.Limit) + " " + scope.Collection +
                               scope.Provider;
      ASSERT_EQ(pruned.size(), exhaustive.size()) << what;
      for (std::size_t i = 0; i < pruned.size(); ++i) {
        EXPECT_EQ(pruned[i].Conversation.get(), exhaustive[i].Conversation.get()) << what << " #" << i;
        EXPECT_EQ(pruned[i].MessageIndex, exhaustive[i].MessageIndex) << what << " #" << i;
        // Comparing bits is stricter than comparing values, for which 0.0 and -0.0 are equal.
        // Adding the same terms in another order could already change the last bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pruned[i].Score), std::bit_cast<std::uint64_t>(exhaustive[i].Score))
            << what << " #" << i;
        EXPECT_EQ(pruned[i].Coverage, exhaustive[i].Coverage) << what << " #" << i;
        EXPECT_EQ(pruned[i].MatchedTerms, exhaustive[i].MatchedTerms) << what << " #" << i;
      }
    }
  }
}

}  // namespace
}  // namespace kest::search
