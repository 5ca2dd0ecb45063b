// The test behind the phrase bonus: whether a text, lower-cased the way ToLower does
// it, contains a phrase. Ranking runs it on thousands of candidate messages per
// query, so the common case (a phrase of ASCII bytes) is answered on the text as it
// is, without writing its lower-cased copy.
#pragma once

#include <string>
#include <string_view>

namespace kest::search {

class PhraseMatcher {
 public:
  // phrase: already lower-cased (ToLower).
  explicit PhraseMatcher(std::string phrase);

  const std::string& phrase() const { return phrase_; }

  // Whether ToLower(text) contains the phrase; false for an empty phrase.
  bool in(std::string_view text);

  // The same answer the slow way: the whole text lower-cased, then searched.
  // buffer is working storage.
  static bool inLowered(std::string& buffer, std::string_view text, std::string_view phrase);

 private:
  std::string phrase_;
  bool ascii_ = false;
  std::string buffer_;
};

}  // namespace kest::search
