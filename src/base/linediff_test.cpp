/*
 * Holds LineDiff to its contract in two ways: a table of fixed texts with the exact runs expected,
 * and seeded random texts judged by properties. Random results go through expectWellFormed, which
 * rebuilds both texts from the runs. For small texts the number of changed lines must also equal
 * the minimum worked out from an independent table of common subsequences. Larger texts are
 * checked only for form and rebuilding, because a spent budget gives up minimality.
 */
#include "base/linediff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

using namespace std::chrono_literals;

// Each piece keeps its line feed, as the diff compares lines: "a\nb" gives "a\n" and "b". An empty
// text gives no lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Length of the longest common subsequence of lines, by the textbook table.
std::size_t lcsLength(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // t[i][j] is the answer for the first i lines of a and the first j of b. Row 0 and column 0
  // stand for an empty prefix and stay 0, which keeps i - 1 and j - 1 in range.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// The checks every result must pass: the runs spell both texts, no two neighbours
// share a kind, and an Insert is never followed by a Delete (deletions first).
void expectWellFormed(const std::vector<DiffRun>& runs, std::string_view oldText, std::string_view newText) {
  std::string rebuiltOld, rebuiltNew;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    // An ASSERT returns from this helper only, so the calling test carries on after a failure
    // here.
    ASSERT_FALSE(runs[k].text.empty());
    if (k > 0) {
      ASSERT_NE(runs[k].op, runs[k - 1].op);
      ASSERT_FALSE(runs[k - 1].op == DiffOp::Insert && runs[k].op == DiffOp::Delete);
    }
    if (runs[k].op != DiffOp::Insert) rebuiltOld += runs[k].text;
    if (runs[k].op != DiffOp::Delete) rebuiltNew += runs[k].text;
  }
  EXPECT_EQ(rebuiltOld, oldText);
  EXPECT_EQ(rebuiltNew, newText);
}

// A replaced line counts twice, once deleted and once inserted: deleting "a\nb\n" and inserting
// "c\n" makes 3.
std::size_t changedLines(const std::vector<DiffRun>& runs) {
  std::size_t n = 0;
  for (const DiffRun& r : runs)
    if (r.op != DiffOp::Equal) n += lines(r.text).size();
  return n;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(LineDiff, Cases) {
  using R = std::vector<DiffRun>;
  struct Case {
    const char* name;
    std::string oldText, newText;
    R want;
  };
  const std::string hundred = numbered(1, 100);
  std::string edited = hundred;
  edited.replace(edited.find("line 50\n"), 8, "LINE 50\n");
  const Case cases[] = {
      {"both empty", "", "", {}},
      {"identical", "a\nb\n", "a\nb\n", {{DiffOp::Equal, "a\nb\n"}}},
      {"new file", "", "a\nb\n", {{DiffOp::Insert, "a\nb\n"}}},
      {"emptied", "a\nb\n", "", {{DiffOp::Delete, "a\nb\n"}}},
      {"last line gains its line feed", "a\nb", "a\nb\n", {{DiffOp::Equal, "a\n"}, {DiffOp::Delete, "b"}, {DiffOp::Insert, "b\n"}}},
      {"last line loses it", "a\nb\n", "a\nb", {{DiffOp::Equal, "a\n"}, {DiffOp::Delete, "b\n"}, {DiffOp::Insert, "b"}}},
      {"one line of a hundred",
       hundred,
       edited,
       {{DiffOp::Equal, numbered(1, 49)}, {DiffOp::Delete, "line 50\n"}, {DiffOp::Insert, "LINE 50\n"}, {DiffOp::Equal, numbered(51, 100)}}},
      {"deletions first in a mixed block",
       "x\na\nb\ny\n",
       "x\nc\ny\n",
       {{DiffOp::Equal, "x\n"}, {DiffOp::Delete, "a\nb\n"}, {DiffOp::Insert, "c\n"}, {DiffOp::Equal, "y\n"}}},
      {"moved line", "a\nb\nc\n", "b\nc\na\n", {{DiffOp::Delete, "a\n"}, {DiffOp::Equal, "b\nc\n"}, {DiffOp::Insert, "a\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runs = LineDiff(c.oldText, c.newText);
    EXPECT_EQ(runs, c.want);
    expectWellFormed(runs, c.oldText, c.newText);
  }
}

// Texts from a small alphabet of lines, so that many lines repeat and the search
// has real choices to make; some lines lack their line feed.
std::string randomText(std::mt19937& rng, int maxLines) {
  // "d" has no line feed, so it fuses with whatever is drawn next: "d" then "a\n" is the single
  // line "da\n". A text can therefore have fewer lines than pieces.
  static const char* const kLines[] = {"a\n", "b\n", "c\n", "}\n", "\n", "d", "  x = 1;\n"};
  // Both bounds are inclusive; the upper bound of pick must stay the last index of kLines.
  std::uniform_int_distribution<int> count(0, maxLines), pick(0, 6);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += kLines[pick(rng)];
  return s;
}

TEST(LineDiff, SmallRandomTextsAreMinimal) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string a = randomText(rng, 14), b = randomText(rng, 14);
    auto runs = LineDiff(a, b);
    expectWellFormed(runs, a, b);
    auto la = lines(a), lb = lines(b);
    // Every line outside a longest common subsequence is deleted or inserted. For "a\nb\nc\n"
    // against "b\nc\na\n" that is 3 + 3 - 2 * 2 = 2. The equality holds only while the search
    // finishes within the default budget.
    ASSERT_EQ(changedLines(runs), la.size() + lb.size() - 2 * lcsLength(la, lb)) << a << "----\n" << b;
  }
}

// Random edits of a larger text: deletions, insertions of fresh and of repeated
// lines, and replacements. The result must rebuild both texts, with and without
// a budget.
TEST(LineDiff, RandomEditsRebuildBothTexts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> base;
    // 58 of the 400 lines are "}\n", and the other 342 draw on 300 values, so repeated lines are
    // certain.
    for (int i = 0; i < 400; ++i) base.push_back(i % 7 == 0 ? "}\n" : "stmt " + std::to_string(rng() % 300) + "\n");
    std::vector<std::string> changed = base;
    std::uniform_int_distribution<int> op(0, 2);
    for (int e = 0; e < 30; ++e) {
      // The position may be one past the last line: valid for an insertion, but not for erase,
      // which is why case 0 tests it and then changes nothing.
      std::size_t at = rng() % (changed.size() + 1);
      switch (op(rng)) {
        case 0:
          if (at < changed.size()) changed.erase(changed.begin() + static_cast<long>(at));
          break;
        case 1: changed.insert(changed.begin() + static_cast<long>(at), "new " + std::to_string(rng()) + "\n"); break;
        default: changed.insert(changed.begin() + static_cast<long>(at), base[rng() % base.size()]); break;
      }
    }
    std::string a, b;
    for (auto& l : base) a += l;
    for (auto& l : changed) b += l;
    // Each line ends with a line feed, and 30 edits leave at least 370 of the 400 lines, so there
    // is always a character to drop and it is that line feed.
    if (round % 2) b.pop_back();  // also without a final line feed
    expectWellFormed(LineDiff(a, b), a, b);
    auto coarse = LineDiff(a, b, 0ns);
    expectWellFormed(coarse, a, b);
  }
}

TEST(LineDiff, ZeroBudgetStillTrimsCommonEnds) {
  // The two middles share no line, so deleting one and inserting the other is already the shortest
  // script, and the exact runs can be expected even without search time.
  const std::string a = "head\nold 1\nold 2\ntail\n", b = "head\nnew\ntail\n";
  EXPECT_EQ(LineDiff(a, b, 0ns), (std::vector<DiffRun>{{DiffOp::Equal, "head\n"},
                                                       {DiffOp::Delete, "old 1\nold 2\n"},
                                                       {DiffOp::Insert, "new\n"},
                                                       {DiffOp::Equal, "tail\n"}}));
}

}  // namespace
}  // namespace kest
