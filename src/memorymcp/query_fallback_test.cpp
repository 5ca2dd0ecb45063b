#include "memorymcp/query_fallback.h"

#include <gtest/gtest.h>

namespace kest::memorymcp {
namespace {

using Strings = std::vector<std::string>;

TEST(RecallQueries, DeduplicatesByLowerCaseAndKeepsTrimmedWording) {
  auto got = recallQueries("Deploy", {"deploy", "   ", "ship it", "Ship it"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Strings{"Deploy", "ship it"}));

  got = recallQueries("plan", {"  Release Notes  ", "release notes"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Strings{"plan", "Release Notes"}));
}

TEST(RecallQueries, Limits) {
  // Five alternates fail even when some are blank: the count comes first.
  auto got = recallQueries("q", {"a", "", " ", "b", "c"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "alternate_queries cannot exceed 4");

  std::string long300(300, 'x');
  EXPECT_TRUE(recallQueries("q", {long300}).has_value());
  // Characters, not bytes: 300 two-byte characters are fine, 301 are not.
  std::string runes300;
  for (int i = 0; i < 300; ++i) runes300 += "é";
  EXPECT_TRUE(recallQueries("q", {"  " + runes300 + "  "}).has_value());
  got = recallQueries("q", {runes300 + "é"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "each alternate query must be at most 300 characters");
}

TEST(IsGenericRecall, Table) {
  struct Case {
    const char* query;
    bool generic;
  };
  const Case cases[] = {
      {"continue where we left off", true},
      {"what did we do", true},
      {"pls read the chats", true},
      {"", true},
      {"   ", true},
      {"Continue the PROJECT, please!", true},
      {"story", true},   // within two edits of "history"
      {"memo", true},    // within two edits of "memory"
      {"contniue conversaton", true},
      {"fix the webhook bug", false},
      {"continue the stripe migration", false},
      {"où en était la migration", false},
      {"ok go on", true},  // tokens of at most two characters are ignored
  };
  for (const Case& c : cases) EXPECT_EQ(isGenericRecall(c.query), c.generic) << c.query;
}

TEST(EditDistanceAtMost, CountsCodePoints) {
  EXPECT_FALSE(editDistanceAtMost("kitten", "sitting", 2));
  EXPECT_TRUE(editDistanceAtMost("kitten", "sitting", 3));
  EXPECT_TRUE(editDistanceAtMost("", "", 0));
  EXPECT_TRUE(editDistanceAtMost("abc", "abc", 0));
  EXPECT_FALSE(editDistanceAtMost("abc", "abcdef", 2));  // lengths differ by more than the bound
  // One substitution of a two-byte character is one edit, not two.
  EXPECT_TRUE(editDistanceAtMost("café", "cafe", 1));
  EXPECT_TRUE(editDistanceAtMost("日本語", "日本", 1));
}

TEST(EngineeringAlternates, Table) {
  struct Case {
    const char* query;
    Strings want;
  };
  const Case cases[] = {
      {"how do we deploy from the terminal", {"deployment command"}},
      {"verify webhook signature and start the dev server",
       {"webhook signature", "callback authentication", "development server command"}},
      {"deploy v2", {}},  // a digit disables the paraphrases
      {"deploy ٣ run", {}},  // any decimal digit, not only ASCII
      {"deploy the app", {}},  // needs a word of each list
      {"Can we TRUST this CALLBACK?", {"webhook signature", "callback authentication"}},
      {"deploying command", {}},  // words compare whole
      {"launch it locally", {"development server command"}},
  };
  for (const Case& c : cases) EXPECT_EQ(engineeringAlternates(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace kest::memorymcp
