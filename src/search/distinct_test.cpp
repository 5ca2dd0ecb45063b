/*
 * Checks keepDistinct against a slow, literal form of the same rule on random rankings. The
 * reference rebuilds whole evidence strings for each pair, without hashes or skipped reads, so a
 * shortcut in keepDistinct that changes a result shows up as a different list of kept positions.
 * Both sides share EvidenceText, so a mistake there would go unnoticed here.
 */
#include "search/distinct.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "search/evidence_text.h"
#include "search/search_test_util.h"

namespace kest::search {
namespace {

using archive::Conversation;
using testing::conv;

// The rule as written: each result against every kept one, evidences built whole.
std::vector<std::size_t> plainKeepDistinct(std::span<const RankedMessage> ranked, std::size_t limit) {
  // The newline keeps the two texts' words apart: "alpha" followed by "beta" equals a lone "alpha
  // beta", as it does field by field.
  auto evidence = [](const RankedMessage& r) {
    const auto& messages = r.conversation->Messages;
    const auto m = static_cast<std::size_t>(r.message);
    std::string text(EvidenceText(messages[m].Text));
    if (m + 1 < messages.size()) text += "\n" + std::string(EvidenceText(messages[m + 1].Text));
    return CollapseSpace(text);
  };
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < ranked.size() && kept.size() < limit; ++i) {
    const RankedMessage& r = ranked[i];
    bool duplicate = false;
    // Only kept results count: with differing evidence, positions 0, 2, 4 of one conversation keep
    // 0 and 4, since the dropped 2 blocks nothing.
    for (std::size_t k : kept) {
      const RankedMessage& o = ranked[k];
      duplicate = duplicate ||
                  (o.conversation->Provider == r.conversation->Provider && o.conversation->ID == r.conversation->ID &&
                   std::abs(o.message - r.message) <= 2) ||
                  evidence(o) == evidence(r);
    }
    if (!duplicate) kept.push_back(i);
  }
  return kept;
}

TEST(KeepDistinct, MatchesThePlainRule) {
  // Few texts, so that evidences repeat; white space, markers and a next message
  // decide whether two repeat.
  const std::vector<std::string> texts = {
      "alpha beta", " alpha\u00a0beta\n", "[3] assistant: alpha beta", "[2] tool alpha", "alpha", "beta",
      "", "  ", "alpha beta gamma", "x\xff y", "x\xff\u2002y", "gamma"};
  std::mt19937 rng(99);
  std::vector<Conversation> conversations;
  for (int c = 0; c < 60; ++c) {
    std::vector<std::string> messages;
    // At least one message, since the position drawn below is taken modulo the message count.
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int m = 0; m < n; ++m) messages.push_back(texts[rng() % texts.size()]);
    // IDs repeat across providers and collections.
    conversations.push_back(conv("c" + std::to_string(rng() % 20), messages, {}, rng() % 2 ? "claude" : "codex",
                                 rng() % 2 ? "p" : "q"));
  }
  for (int round = 0; round < 200; ++round) {
    std::vector<RankedMessage> ranked;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      // The ranking holds pointers into conversations, which must not grow from here on.
      const Conversation& c = conversations[rng() % conversations.size()];
      ranked.push_back({&c, static_cast<int>(rng() % c.Messages.size())});
    }
    // Limit 1 never reads evidence; size + 1 is never reached; an empty ranking also gives limit
    // 0.
    for (std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{5}, ranked.size(), ranked.size() + 1}) {
      EXPECT_EQ(keepDistinct(ranked, limit), plainKeepDistinct(ranked, limit)) << "round " << round << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace kest::search
