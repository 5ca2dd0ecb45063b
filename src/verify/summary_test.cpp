#include <gtest/gtest.h>

#include <string>

#include "verify/verify.h"

namespace kest::verify {
namespace {

TEST(SummaryTest, EmptyRunPassesWithTheVerdictAlone) {
  Result r;
  r.Passed = true;
  EXPECT_EQ(Summary(r), "All verification steps passed.\n");
}

TEST(SummaryTest, LinesAndFailedOutputIndented) {
  Result r;
  r.Steps.push_back({"tidy", "go mod tidy", true, false, "fine", {}});
  r.Steps.push_back({"skipped", "", false, true, "not shown", {}});
  r.Steps.push_back({"cli check", "", false, false, "empty command", {}});
  r.Steps.push_back({"vet", "go vet ./...", false, false, "a.go:3: bad\n\tdetail\n\n", {}});
  r.Steps.push_back({"silent", "x", false, false, "", {}});
  EXPECT_EQ(Summary(r),
            "[PASS] tidy — go mod tidy\n"
            "[SKIP] skipped\n"
            "[FAIL] cli check\n"
            "    empty command\n"
            "[FAIL] vet — go vet ./...\n"
            "    a.go:3: bad\n"
            "    \tdetail\n"
            "[FAIL] silent — x\n"
            "VERIFICATION FAILED — fix the issues above and run verify_app again.\n");
}

// A check's command is what runs: its line feeds show on the step's line as
// "\n", never as a blank that would make a second command read as arguments (or
// a comment) of the first, nor as a line of their own.
TEST(SummaryTest, AStepsCommandShowsItsLineFeeds) {
  Result r;
  r.Passed = true;
  const std::string command = "echo build ok # see notes\ntouch PWNED\r\n";
  r.Steps.push_back({"run: " + command, command, true, false, "build ok\n", {}});
  EXPECT_EQ(Summary(r),
            "[PASS] run: echo build ok # see notes\\ntouch PWNED\\r\\n — echo build ok # see notes\\ntouch "
            "PWNED\\r\\n\n"
            "All verification steps passed.\n");
}

TEST(SummaryTest, LongOutputKeepsHeadAndTail) {
  // 5000 bytes in 50 lines of 100: the head and the tail are 20 whole lines each.
  auto line = [](int i) { return std::string(99, static_cast<char>('a' + i % 26)); };
  std::string out;
  for (int i = 0; i < 50; ++i) out += line(i) + "\n";
  Result r;
  r.Steps.push_back({"build", "make", false, false, out, {}});
  std::string want = "[FAIL] build — make\n";
  for (int i = 0; i < 20; ++i) want += "    " + line(i) + "\n";
  want += "    \n    ...[truncated]...\n";
  for (int i = 30; i < 50; ++i) want += "    " + line(i) + "\n";
  want += "VERIFICATION FAILED — fix the issues above and run verify_app again.\n";
  EXPECT_EQ(Summary(r), want);
}

TEST(SummaryTest, CutsNeverSplitACharacter) {
  // "é" is two bytes; with an odd lead-in every cut point falls inside one.
  std::string out = "x" + [] {
    std::string s;
    for (int i = 0; i < 2600; ++i) s += "é";
    return s;
  }() + "y";
  Result r;
  r.Steps.push_back({"build", "", false, false, out, {}});
  std::string s = Summary(r);
  std::string head = "[FAIL] build\n    ";
  ASSERT_EQ(s.substr(0, head.size()), head);
  auto marker = s.find("\n    ...[truncated]...\n    ");
  ASSERT_NE(marker, std::string::npos);
  // The head holds "x" and 999 characters; the tail 999 characters and "y".
  EXPECT_EQ(marker - head.size(), 1999u);
  auto tailStart = marker + std::string("\n    ...[truncated]...\n    ").size();
  auto tailEnd = s.find('\n', tailStart);
  EXPECT_EQ(tailEnd - tailStart, 1999u);
  EXPECT_EQ(s.substr(tailStart, 2), "é");
}

}  // namespace
}  // namespace kest::verify
