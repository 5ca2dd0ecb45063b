#include "search/distinct.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "search/evidence_text.h"

namespace kest::search {

using archive::Conversation;

namespace {

// What a matched message shows as evidence: its evidence text and that of the
// message after it, if any. Views into the conversation's texts.
struct Evidence {
  std::string_view texts[2];
};

Evidence evidenceOf(const Conversation& c, std::size_t message) {
  Evidence e;
  e.texts[0] = EvidenceText(c.Messages[message].Text);
  if (message + 1 < c.Messages.size()) e.texts[1] = EvidenceText(c.Messages[message + 1].Text);
  return e;
}

// The white-space separated fields of an evidence's two texts in turn: what
// CollapseSpace would join with blanks, read one field at a time.
class EvidenceFields {
 public:
  explicit EvidenceFields(const Evidence& e) : e_(e) {}

  // The next field; empty at the end (a field is never empty).
  std::string_view next() {
    for (; text_ < 2; ++text_, at_ = 0) {
      const std::string_view s = e_.texts[text_];
      while (at_ < s.size()) {
        const std::size_t width = spaceWidth(s, at_);
        if (width == 0) break;
        at_ += width;
      }
      if (at_ == s.size()) continue;
      const std::size_t start = at_;
      while (at_ < s.size()) {
        const auto c = static_cast<unsigned char>(s[at_]);
        if (c < 0x80) {
          if (c == ' ' || (c >= '\t' && c <= '\r')) break;
          ++at_;
        } else {
          const DecodedRune d = DecodeRune(s, at_);
          if (IsSpace(d.rune)) break;
          at_ += d.width;
        }
      }
      return s.substr(start, at_ - start);
    }
    return {};
  }

 private:
  // The width of the white-space character at s[at], 0 when there is none.
  static std::size_t spaceWidth(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    const DecodedRune d = DecodeRune(s, at);
    return IsSpace(d.rune) ? d.width : 0;
  }

  Evidence e_;
  int text_ = 0;
  std::size_t at_ = 0;
};

// Compared only as far as the two agree.
bool sameFields(const Evidence& a, const Evidence& b) {
  EvidenceFields x(a), y(b);
  for (;;) {
    const std::string_view fx = x.next(), fy = y.next();
    if (fx != fy) return false;
    if (fx.empty()) return true;
  }
}

// Equal for evidences with the same fields (and rarely for others).
std::uint64_t hashOf(const Evidence& e) {
  EvidenceFields fields(e);
  std::uint64_t h = 0;
  for (std::string_view f = fields.next(); !f.empty(); f = fields.next()) {
    h = (h + std::hash<std::string_view>{}(f)) * 0x9E3779B97F4A7C15ull;
  }
  return h;
}

// A conversation's provider and ID, the pair that the neighbour rule compares.
struct ConversationName {
  std::string_view provider, id;
  bool operator==(const ConversationName&) const = default;
};

struct ConversationNameHash {
  std::size_t operator()(const ConversationName& n) const {
    const std::hash<std::string_view> h;
    return h(n.provider) * 31 + h(n.id);
  }
};

}  // namespace

std::vector<std::size_t> keepDistinct(std::span<const RankedMessage> ranked, std::size_t limit) {
  std::vector<std::size_t> kept;
  // The kept results' message positions, per conversation name.
  std::unordered_map<ConversationName, std::vector<int>, ConversationNameHash> positions;
  // The kept results' evidences that a later result is compared with, by hash.
  std::unordered_multimap<std::uint64_t, Evidence> evidences;
  for (std::size_t i = 0; i < ranked.size() && kept.size() < limit; ++i) {
    const Conversation& c = *ranked[i].conversation;
    const int m = ranked[i].message;
    std::vector<int>& near = positions[ConversationName{c.Provider, c.ID}];
    if (std::any_of(near.begin(), near.end(), [m](int o) { return std::abs(o - m) <= 2; })) continue;

    const bool comparedNow = !kept.empty();
    const bool comparedLater = i + 1 < ranked.size() && kept.size() + 1 < limit;
    Evidence e;
    std::uint64_t hash = 0;
    if (comparedNow || comparedLater) {
      e = evidenceOf(c, static_cast<std::size_t>(m));
      hash = hashOf(e);
    }
    if (comparedNow) {
      const auto [first, last] = evidences.equal_range(hash);
      if (std::any_of(first, last, [&](const auto& kv) { return sameFields(kv.second, e); })) continue;
    }
    kept.push_back(i);
    near.push_back(m);
    if (comparedLater) evidences.emplace(hash, e);
  }
  return kept;
}

bool sameEvidenceAt(const Conversation& a, std::size_t am, const Conversation& b, std::size_t bm) {
  return sameFields(evidenceOf(a, am), evidenceOf(b, bm));
}

}  // namespace kest::search
