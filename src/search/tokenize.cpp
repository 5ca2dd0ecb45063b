#include "search/tokenize.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace kest::search {

namespace {

// clang-format off
constexpr std::string_view kStopWords[] = {
    "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "from", "had", "has", "have",
    "i", "in", "is", "it", "me", "my", "of", "on", "or", "our", "that", "the", "this", "to",
    "was", "we", "were", "what", "when", "where", "which", "with", "you", "about", "details",
    "find", "get", "history", "info", "information", "know", "kest", "please", "read", "recall",
    "relevant", "show", "tell", "through", "method", "do", "does", "how", "user", "users", "can",
    "could", "should", "would", "did", "want", "wanted", "us", "really", "actually",
};
// clang-format on
static_assert(std::size(kStopWords) == 69);

// Words and the meaning each stands for.
struct Synonym {
  std::string_view word;
  std::string_view meaning;
};

// clang-format off
constexpr Synonym kSynonyms[] = {
    {"operating", "platform"}, {"system", "platform"}, {"systems", "platform"},
    {"os", "platform"},
    {"prioritize", "priority"}, {"prioritized", "priority"},
    {"deployed", "deploy"}, {"deploying", "deploy"}, {"deployment", "deploy"},
    {"deployments", "deploy"}, {"released", "deploy"}, {"releasing", "deploy"},
    {"published", "deploy"}, {"publishing", "deploy"}, {"production", "deploy"},
    {"decide", "decision"}, {"decided", "decision"}, {"decisions", "decision"},
    {"selected", "decision"}, {"settle", "decision"}, {"settled", "decision"},
    {"choose", "decision"}, {"chooses", "decision"}, {"choosing", "decision"},
    {"chosen", "decision"}, {"chose", "decision"}, {"use", "decision"}, {"uses", "decision"},
    {"using", "decision"},
    {"datastore", "storage"}, {"database", "storage"}, {"databases", "storage"},
    {"persistence", "storage"}, {"persistent", "storage"}, {"db", "storage"},
    {"engine", "storage"},
    {"chat", "conversation"}, {"chats", "conversation"},
    {"protect", "private"}, {"protected", "private"}, {"protection", "private"},
    {"privacy", "private"},
    {"authentication", "auth"}, {"authenticate", "auth"}, {"authorization", "auth"},
    {"login", "auth"}, {"signin", "auth"}, {"oauth", "auth"}, {"oidc", "auth"},
    {"verification", "test"}, {"verified", "test"}, {"validate", "test"}, {"validation", "test"},
    {"testing", "test"}, {"tests", "test"},
    {"failure", "error"}, {"failed", "error"}, {"failures", "error"}, {"bug", "error"},
    {"bugs", "error"}, {"issue", "error"}, {"issues", "error"},
    {"latency", "performance"}, {"speed", "performance"}, {"slow", "performance"},
    {"fast", "performance"},
    {"credential", "secret"}, {"credentials", "secret"}, {"token", "secret"},
    {"tokens", "secret"},
    {"endpoint", "api"}, {"endpoints", "api"}, {"route", "api"}, {"routes", "api"},
    {"frontend", "client"}, {"ui", "client"},
    {"backend", "server"},
    {"telemetry", "observability"}, {"monitoring", "observability"}, {"logging", "observability"},
    {"logs", "observability"},
};
// clang-format on
static_assert(std::size(kSynonyms) == 81);

// A small open-addressing table over the stop words and synonym words; each token
// is looked up once, before normalising.
class WordTable {
 public:
  struct Entry {
    std::string_view word;
    std::string_view meaning;  // empty for a stop word
  };

  WordTable() {
    for (std::string_view w : kStopWords) insert({w, {}});
    for (const Synonym& s : kSynonyms) insert({s.word, s.meaning});
  }

  const Entry* find(std::string_view w) const {
    if (w.size() > maxLen_) return nullptr;
    for (std::size_t i = hash(w);; i = (i + 1) & kMask) {
      const Entry& e = slots_[i];
      if (e.word.empty()) return nullptr;
      if (e.word == w) return &e;
    }
  }

 private:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kMask = kSlots - 1;

  static std::size_t hash(std::string_view w) {
    std::uint32_t h = 2166136261u;
    for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h & kMask;
  }

  void insert(Entry e) {
    if (e.word.size() > maxLen_) maxLen_ = e.word.size();
    std::size_t i = hash(e.word);
    while (!slots_[i].word.empty()) i = (i + 1) & kMask;
    slots_[i] = e;
  }

  std::array<Entry, kSlots> slots_{};
  std::size_t maxLen_ = 0;
};

const WordTable& words() {
  static const WordTable t;
  return t;
}
[[maybe_unused]] const WordTable& kWordsAtStart = words();

// ASCII letters and digits lower-cased; 0 for every other ASCII byte.
constexpr std::array<char, 128> kASCII = [] {
  std::array<char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  return t;
}();

// True when the run is a single code point. The buffer holds only well-formed UTF-8
// that we encoded ourselves, so the lead byte tells the width.
bool singleCodePoint(std::string_view s) {
  if (s.size() == 1) return true;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return s.size() == width;
}

// normalizeToken over a token held in a writable buffer: the "ies" rule rewrites
// the buffer, the other rules only shorten the view or swap in the meaning.
std::string_view normalizeInPlace(char* data, std::size_t len, const WordTable::Entry* entry) {
  if (entry != nullptr && !entry->meaning.empty()) return entry->meaning;
  std::string_view t(data, len);
  if (len >= 5 && t.ends_with("ies")) {
    data[len - 3] = 'y';
    return {data, len - 2};
  }
  if (len >= 4 && t.back() == 's' && t[len - 2] != 's') return {data, len - 1};
  return t;
}

}  // namespace

bool isStopWord(std::string_view token) {
  const WordTable::Entry* e = words().find(token);
  return e != nullptr && e->meaning.empty();
}

std::string normalizeToken(std::string_view token) {
  std::string buf(token);
  return std::string(normalizeInPlace(buf.data(), buf.size(), words().find(token)));
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  TermScanner scanner;
  scanner.Scan(text, [&](std::string_view term) { out.emplace_back(term); });
  return out;
}

void TermScanner::split(std::string_view text) {
  // A lower-cased character never takes more than 1.5 times the bytes of the
  // original (two bytes can become three), so the buffer is sized once.
  lowered_.resize(text.size() * 2 + 8);
  runs_.clear();
  char* out = lowered_.data();
  std::size_t w = 0;
  std::size_t runStart = 0;
  bool inRun = false;
  auto endRun = [&] {
    if (inRun) runs_.emplace_back(runStart, w);
    inRun = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char l = kASCII[c];
      if (l != 0) {
        if (!inRun) {
          runStart = w;
          inRun = true;
        }
        out[w++] = l;
      } else {
        endRun();
      }
      ++i;
      continue;
    }
    // An ill-formed byte decodes as U+FFFD, a symbol, and so separates runs.
    DecodedRune d = DecodeRune(text, i);
    i += d.width;
    const auto lower =
        static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if (!IsLetterOrNumber(lower)) {
      endRun();
      continue;
    }
    if (!inRun) {
      runStart = w;
      inRun = true;
    }
    w += static_cast<std::size_t>(utf8proc_encode_char(
        static_cast<utf8proc_int32_t>(lower), reinterpret_cast<utf8proc_uint8_t*>(out + w)));
  }
  endRun();
}

std::string_view TermScanner::next(std::size_t& k) {
  auto [begin, end] = runs_[k];
  std::string_view run(lowered_.data() + begin, end - begin);
  ++k;
  // "sign in" and "log in" are one word; runs lie back to back in the buffer, so
  // the joined token is simply the span of both.
  if ((run == "sign" || run == "log") && k < runs_.size()) {
    auto [nb, ne] = runs_[k];
    if (std::string_view(lowered_.data() + nb, ne - nb) == "in") {
      end = ne;
      run = std::string_view(lowered_.data() + begin, end - begin);
      ++k;
    }
  }
  if (singleCodePoint(run)) return {};
  const WordTable::Entry* entry = words().find(run);
  if (entry != nullptr && entry->meaning.empty()) return {};
  return normalizeInPlace(lowered_.data() + begin, end - begin, entry);
}

}  // namespace kest::search
