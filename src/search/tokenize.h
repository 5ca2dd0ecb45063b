// How text becomes search terms. A term is a non-empty run of lower-cased Unicode
// letters and numbers that is neither a single character nor a stop word, brought
// to a normal form: a fixed synonym table maps related words onto one concept
// ("db" and "database" both become "storage"), and simple plural endings are
// dropped. "sign in" and "log in" are read as one word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest::search {

// The terms of text, in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

// The normal form of one lower-cased token: its synonym concept, else "ies" -> "y"
// for tokens of at least 5 bytes, else a final "s" (not "ss") dropped from tokens of
// at least 4 bytes, else the token unchanged.
std::string normalizeToken(std::string_view token);

// True for the 69 words that never become terms ("the", "please", "recall", ...).
bool isStopWord(std::string_view token);

// The tokenizer for hot loops: it keeps its buffers between calls and hands each
// term to a callback as a view that stays valid until the callback returns. One
// scanner serves one thread.
class TermScanner {
 public:
  template <typename Fn>
  void Scan(std::string_view text, Fn&& fn) {
    split(text);
    for (std::size_t k = 0; k < runs_.size();) {
      std::string_view term = next(k);
      if (!term.empty()) fn(term);
    }
  }

 private:
  // Lower-cases text into lowered_ and records its letter-and-number runs, which
  // lie back to back there.
  void split(std::string_view text);
  // The term made from run k onwards (empty when it is dropped); advances k past
  // the runs it used.
  std::string_view next(std::size_t& k);

  std::string lowered_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // [begin, end) in lowered_
};

}  // namespace kest::search
