/*
 * Pins how raw text turns into search terms and into evidence text. Tables and single examples fix
 * the edge cases: joined "sign in" and "log in", stop words, plural endings, synonyms and unusual
 * Unicode. The closing test then builds random text from awkward pieces and compares tokenize with
 * referenceTokenize, a second implementation written directly from the rules. A change to the
 * rules therefore has to be made in both, or the random test fails.
 */
#include "search/tokenize.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "search/evidence_text.h"

namespace kest::search {
namespace {

using Terms = std::vector<std::string>;

// A text has three possible fates here: it becomes empty (tool output, context blocks), loses a
// leading role marker, or is only trimmed. Just the first marker goes, so "[2] user:" further on
// stays.
TEST(EvidenceText, MarkersAndContextBlocks) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"[3] tool output", ""},
      {"  [3]\ttool", ""},
      {"[3] toolbox is fine", "[3] toolbox is fine"},  // "tool" must end a word
      {"<environment_context>\n<cwd>/x</cwd>", ""},
      {"<permissions instructions> whatever", ""},
      {"<skills_instructions>", ""},
      {"<environment> is not a block", "<environment> is not a block"},
      {"  [12] assistant:   Done", "Done"},
      {"[1] user: hello [2] user: again", "hello [2] user: again"},
      {"[1] User: hello", "[1] User: hello"},  // the role marker is case-sensitive
      {"[x] user: hello", "[x] user: hello"},
      {"\u00a0 plain text \u3000", "plain text"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EvidenceText(c.text), c.want) << c.text;
}

TEST(Tokenize, Examples) {
  // "sign" and "in" join and map to "auth", "DB" is lower-cased and maps to "storage", and the
  // other words are stop words.
  EXPECT_EQ(tokenize("Sign in to the DB, please!"), (Terms{"auth", "storage"}));
  EXPECT_EQ(tokenize("log in"), (Terms{"auth"}));
  EXPECT_EQ(tokenize("a b c"), Terms{});
  // Only the final "s" of "classes" goes, as there is no rule for "es"; "queries" is long enough
  // for "ies" -> "y".
  EXPECT_EQ(tokenize("Queries about APIs and classes"), (Terms{"query", "api", "classe"}));
  EXPECT_EQ(tokenize("status"), (Terms{"statu"}));
}

TEST(Tokenize, SignInJoinsOnlyWholeNextRun) {
  // What separates the two runs does not matter: a hyphen joins like three blanks.
  EXPECT_EQ(tokenize("log-in, sign   in"), (Terms{"auth", "auth"}));
  EXPECT_EQ(tokenize("log into"), (Terms{"log", "into"}));
  EXPECT_EQ(tokenize("login signin"), (Terms{"auth", "auth"}));
  // "in" is consumed by the join, the next "in" is a stop word.
  EXPECT_EQ(tokenize("log in in design"), (Terms{"auth", "design"}));
  EXPECT_EQ(tokenize("sign"), (Terms{"sign"}));
  // "catalog" ends in "log", but the whole run has to equal it, so nothing joins and "in" drops
  // out as a stop word.
  EXPECT_EQ(tokenize("catalog in"), (Terms{"catalog"}));
}

TEST(Tokenize, UnicodeRunsAndSingleCharacters) {
  EXPECT_EQ(tokenize("ÜBER Straße"), (Terms{"über", "straße"}));
  // Single code points are dropped whatever their width.
  EXPECT_EQ(tokenize("é 中 𝔸 x 42 v2"), (Terms{"42", "v2"}));
  // Numbers of any script count, symbols and punctuation separate.
  EXPECT_EQ(tokenize("٣٤ a€b ½½"), (Terms{"٣٤", "½½"}));
  // An ill-formed byte separates runs.
  EXPECT_EQ(tokenize("abc\xff"
                     "def"),
            (Terms{"abc", "def"}));
  // The Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(tokenize("\u212Aelvin"), (Terms{"kelvin"}));
  // The two-byte capital becomes a one-byte "i", so offsets into the input do not fit the
  // lower-cased text.
  EXPECT_EQ(tokenize("İSTANBUL"), (Terms{"istanbul"}));
}

TEST(NormalizeToken, Rules) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Synonyms come first, so "issues" gives "error", not "issue". Length decides the endings:
  // "ties" has 4 bytes and loses only its "s", "flies" has 5 and becomes "fly", and "bus" with 3
  // is left alone.
  const Case cases[] = {
      {"database", "storage"},
      {"os", "platform"},
      {"using", "decision"},
      {"logs", "observability"},
      {"queries", "query"},
      {"ties", "tie"},
      {"flies", "fly"},
      {"apis", "api"},
      {"bus", "bus"},
      {"class", "class"},
      {"gas", "gas"},
      {"tests", "test"},
      {"issues", "error"},
      {"users", "user"},
      {"cookies", "cooky"},
      {"ss", "ss"},
      // Byte counts, not characters: "éés" is 5 bytes.
      {"éés", "éé"},
      // The rule's result is not looked up again.
      {"releases", "release"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeToken(c.in), c.want) << c.in;
}

TEST(Tokenize, StopWordsAreDroppedBeforeNormalising) {
  // normalizeToken would turn "users" into "user", so the stop word test has to see the token
  // before that.
  EXPECT_TRUE(isStopWord("users"));
  EXPECT_TRUE(isStopWord("actually"));
  EXPECT_FALSE(isStopWord("use"));
  EXPECT_EQ(tokenize("What did the users use? Please recall details"), (Terms{"decision"}));
  EXPECT_EQ(tokenize("KEST kest Kest"), Terms{});
}

// The scanner's fast paths against a plain reading of the rules on top of the
// base text helpers.
Terms referenceTokenize(std::string_view text) {
  const std::string lower = ToLower(text);
  std::vector<std::string> runs;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    DecodedRune d = DecodeRune(lower, i);
    if (IsLetter(d.rune) || IsNumber(d.rune)) {
      cur.append(lower.substr(i, d.width));
    } else if (!cur.empty()) {
      // A moved-from string has no specified content, hence the clear() that follows.
      runs.push_back(std::move(cur));
      cur.clear();
    }
    i += d.width;
  }
  // A run that reaches the end of the text has no separator after it to store it.
  if (!cur.empty()) runs.push_back(cur);
  Terms out;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    std::string t = runs[k];
    if ((t == "sign" || t == "log") && k + 1 < runs.size() && runs[k + 1] == "in") {
      t += "in";
      ++k;
    }
    // Counts characters, not bytes: "é" has two bytes and is still dropped.
    if (RuneCount(t) == 1 || isStopWord(t)) continue;
    out.push_back(normalizeToken(t));
  }
  return out;
}

TEST(Tokenize, MatchesPlainReadingOnRandomText) {
  // Includes incomplete UTF-8 sequences and letters whose lower case has another byte length, such
  // as "Ⱥ", which grows from 2 bytes to 3.
  const std::vector<std::string> pieces = {
      "Sign",    "in",       "LOG",    "In",  " ",        ",",    "-",     "the",  "DB",
      "Queries", "statuses", "é",      "Ü",   "ß",        "中文", "٣",     "\xff", "\xc3",
      "İ",       "\u212A",   "\u00a0", "x",   "42",       "ipv6", "tests", "\t",   "a",
      "Ǆ",       "ǅ",        "Ⱥ",      "ΣΑΣ", "\xe2\x80", "₂",    "Ⅻ"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      text += pieces[rng() % pieces.size()];
      // Without a blank, neighbours merge: "Sign" and "in" form one run, while with it they are
      // two runs to be joined.
      if (rng() % 3 == 0) text += ' ';
    }
    ASSERT_EQ(tokenize(text), referenceTokenize(text)) << text;
  }
}

}  // namespace
}  // namespace kest::search
