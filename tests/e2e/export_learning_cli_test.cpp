// kest export-learning as a user runs it in a project, its PDFs read back with
// poppler's pdfinfo, pdffonts and pdftotext.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "e2e/project_run.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kPageWidth = 595.28;
constexpr double kPageHeight = 841.89;

std::string lines(int n, const std::string& word) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += word + " " + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

class ExportLearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    if (!HaveProgram("pdftotext") || !HaveProgram("pdfinfo") || !HaveProgram("pdffonts")) {
      GTEST_SKIP() << "poppler-utils not installed";
    }
    fs::create_directories(project_ + "/.kest/learnings");
  }

  void learning(const std::string& name, const std::string& text) {
    testing::writeFile(project_ + "/.kest/learnings/" + name, text);
  }

  ProcessResult run(std::vector<std::string> args) { return KestIn(home_, project_, std::move(args)); }

  // Every word of every page lies on the page.
  void expectWordsOnPage(const std::string& pdf) {
    auto words = PdfWords(pdf);
    ASSERT_FALSE(words.empty());
    for (const PdfWord& w : words) {
      EXPECT_GE(w.xMin, 0) << w.text;
      EXPECT_LE(w.xMax, kPageWidth) << w.text;
      EXPECT_GE(w.yMin, 0) << w.text;
      EXPECT_LE(w.yMax, kPageHeight) << w.text;
    }
  }

  KestHome home_;
  std::string project_ = home_.file("project");
};

const char kRetryBudget[] =
    "---\n"
    "topic: Retry budgets\n"
    "date: 2025-03-07\n"
    "session: 42\n"
    "related: []\n"
    "---\n"
    "\n"
    "# Why budgets\n"
    "\n"
    "Retries cost é — • · and more.\n"
    "\n"
    "```\n"
    "first()\n"
    "\tsecond()\n"
    "CODELINE\n"
    "\n"
    "\n"
    "```\n";

std::string retryBudget() {
  std::string text = kRetryBudget;
  std::string code = "x" + std::string(128, 'y') + "z";  // 130 characters
  text.replace(text.find("CODELINE"), 8, code);
  return text;
}

TEST_F(ExportLearningTest, SingleDocumentWithOrWithoutMdSuffix) {
  learning("retry-budget.md", retryBudget());
  for (const char* arg : {"retry-budget.md", "retry-budget"}) {
    fs::remove(project_ + "/retry-budget.pdf");
    ProcessResult r = run({"export-learning", arg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Exported: retry-budget.pdf\n");
    ASSERT_TRUE(fs::exists(project_ + "/retry-budget.pdf")) << arg;
  }
  const std::string pdf = project_ + "/retry-budget.pdf";

  auto info = Capture({"pdfinfo", pdf});
  ASSERT_TRUE(info);
  EXPECT_THAT(*info, HasSubstr("595.28 x 841.89 pts"));
  EXPECT_EQ(PdfPageCount(pdf), 1);

  auto fonts = Capture({"pdffonts", pdf});
  ASSERT_TRUE(fonts);
  for (const char* name : {"+Inter-Regular", "+Inter-Bold", "+JetBrainsMono-Regular"}) {
    EXPECT_THAT(*fonts, HasSubstr(name));
  }
  EXPECT_THAT(*fonts, Not(HasSubstr(" no  ")));  // every font embedded

  std::string text = PdfPageText(pdf, 1);
  EXPECT_THAT(text, HasSubstr("Retry budgets\n2025-03-07 · Session 42\n"));
  EXPECT_THAT(text, Not(HasSubstr("Related")));  // "[]" is no related list
  EXPECT_THAT(text, HasSubstr("Retries cost é — • · and more."));
  EXPECT_THAT(text, HasSubstr("first()\nsecond()\n"));
  // The 130-character line keeps 117 characters and "...", wrapped inside its box.
  std::string joined;
  for (std::size_t at = text.find("xyyy"); at != std::string::npos && at < text.size(); ++at) {
    if (text[at] != '\n') joined += text[at];
    if (joined.ends_with("...")) break;
  }
  EXPECT_EQ(joined, "x" + std::string(116, 'y') + "...");
  EXPECT_THAT(text, HasSubstr("1 / 1"));

  expectWordsOnPage(pdf);
  auto words = PdfWords(pdf);
  double firstX = -1, secondX = -1, charWidth = -1;
  for (const PdfWord& w : words) {
    if (w.text == "first()") {
      firstX = w.xMin;
      charWidth = (w.xMax - w.xMin) / 7;
    }
    if (w.text == "second()") secondX = w.xMin;
  }
  EXPECT_NEAR(charWidth, 5.7, 0.01);             // JetBrains Mono at 9.5 points, unhinted
  EXPECT_NEAR(secondX - firstX, 4 * 5.7, 0.05);  // the tab as four columns
  const PdfWord& last = words.back();            // the footer's "1"
  EXPECT_NEAR(words[words.size() - 3].yMin, 795.89, 0.5);
  EXPECT_NEAR((words[words.size() - 3].xMin + last.xMax) / 2, kPageWidth / 2, 0.5);

  struct stat st {};
  ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);  // a document, not private state
}

// The 120-byte limit of a code line counts the line as written: tabs widen it only
// on the page, where the rest wraps inside the box.
TEST_F(ExportLearningTest, CodeLinesAreCutByTheirOwnBytes) {
  const std::string tabs(10, '\t');
  struct Case {
    std::string line;   // marker letter, then 'w's
    std::string shown;  // what the page shows from the marker on, line breaks removed
  } cases[] = {
      {tabs + "A" + std::string(99, 'w'), "A" + std::string(99, 'w')},                // 110 bytes: whole
      {"B" + std::string(129, 'w'), "B" + std::string(116, 'w') + "..."},            // 130 bytes
      {tabs + "C" + std::string(114, 'w'), "C" + std::string(106, 'w') + "..."},     // 125 bytes
  };
  std::string code;
  for (const Case& c : cases) code += c.line + "\n";
  learning("code.md", "---\ntopic: Code\n---\n```\n" + code + "```\n\nafter\n");

  ProcessResult r = run({"export-learning", "code"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pdf = project_ + "/code.pdf";
  expectWordsOnPage(pdf);
  const std::string text = PdfPageText(pdf, 1);
  for (const Case& c : cases) {
    std::size_t at = text.find(c.line.substr(c.line.find_first_not_of('\t'), 4));
    ASSERT_NE(at, std::string::npos) << c.shown.front();
    std::string shown(1, text[at]);
    for (++at; at < text.size() && (text[at] == 'w' || text[at] == '.' || text[at] == '\n'); ++at) {
      if (text[at] != '\n') shown += text[at];
    }
    EXPECT_EQ(shown, c.shown);
  }
}

// What each kind of inline contributes to a paragraph's text.
TEST_F(ExportLearningTest, InlineText) {
  struct Case {
    std::string markdown, shown;
  } cases[] = {
      {"One [link text](https://example.com/a) and `a code span` and ![alt text](pic.png).",
       "One link text and a code span and alt text."},
      {"Two *emphasis* and **strong** and \\*escaped\\* and AT&amp;T.", "Two emphasis and strong and *escaped* and AT&T."},
      {"Three lines\nsoft broken  \nand hard broken.", "Three lines soft broken and hard broken."},
      {"Four <https://example.com/auto> autolink and <someone@example.com> mail.", "Four autolink and mail."},
      {"Five <span class=\"x\">raw</span> html.", "Five raw html."},
      {"Six [https://example.com/six](https://example.com/six) link.", "Six https://example.com/six link."},
  };
  std::string body = "---\ntopic: Inlines\n---\n";
  for (const Case& c : cases) body += c.markdown + "\n\n";
  learning("inline.md", body);
  ProcessResult r = run({"export-learning", "inline"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = PdfPageText(project_ + "/inline.pdf", 1);
  for (const Case& c : cases) EXPECT_THAT(text, HasSubstr("\n" + c.shown + "\n")) << c.markdown;
}

// The metadata line joins its parts with two blanks on each side of the dot.
TEST_F(ExportLearningTest, MetadataSeparatorKeepsItsBlanks) {
  learning("meta.md", "---\ntopic: Meta\ndate: 2025-03-07\nsession: 42\nrelated: [a]\n---\nbody\n");
  ProcessResult r = run({"export-learning", "meta"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto words = PdfWords(project_ + "/meta.pdf");
  auto find = [&](const std::string& text) -> const PdfWord* {
    for (const PdfWord& w : words) {
      if (w.text == text) return &w;
    }
    return nullptr;
  };
  const PdfWord *date = find("2025-03-07"), *session = find("Session"), *number = find("42"),
                *related = find("Related:");
  ASSERT_TRUE(date && session && number && related);
  std::vector<const PdfWord*> dots;
  for (const PdfWord& w : words) {
    if (w.text == "·") dots.push_back(&w);
  }
  ASSERT_EQ(dots.size(), 2u);
  const double blank = number->xMin - session->xMax;  // one blank at the same size
  ASSERT_GT(blank, 1);
  EXPECT_NEAR(dots[0]->xMin - date->xMax, 2 * blank, 0.1);
  EXPECT_NEAR(session->xMin - dots[0]->xMax, 2 * blank, 0.1);
  EXPECT_NEAR(dots[1]->xMin - number->xMax, 2 * blank, 0.1);
  EXPECT_NEAR(related->xMin - dots[1]->xMax, 2 * blank, 0.1);
}

TEST_F(ExportLearningTest, FailuresAndNotices) {
  struct Case {
    std::vector<std::string> args;
    bool withFolder;
    int status;
    std::string out, err;
    bool withLink = false;  // .kest/learnings/leak.md, a link to a file outside the project
  } cases[] = {
      {{"export-learning", "retry-budget"}, true, 1, "", "learning \"retry-budget\" not found in .kest/learnings/\n"},
      {{"export-learning", "leak"}, true, 1, "", "reading leak.md: not a regular file\n", true},
      {{"export-learning", "-o", "out", "x"}, false, 1, "", ".kest/learnings/ not found — run `kest init` first\n"},
      {{"export-learning"},
       true,
       1,
       "",
       "provide a topic slug or use --all\n  Example: kest export-learning understanding-rate-limiting\n"},
      {{"export-learning", "--all", "ignored"}, true, 0, "No learning documents found in .kest/learnings/\n", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(project_);
    fs::create_directories(project_);
    if (c.withFolder) fs::create_directories(project_ + "/.kest/learnings");
    if (c.withLink) {
      testing::writeFile(home_.file("private.md"), "# Not for the project\n");
      ASSERT_EQ(::symlink(home_.file("private.md").c_str(), (project_ + "/.kest/learnings/leak.md").c_str()), 0);
    }
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_FALSE(fs::exists(project_ + "/out"));
    std::vector<std::string> pdfs;
    for (const auto& e : fs::directory_iterator(project_)) {
      if (e.path().extension() == ".pdf") pdfs.push_back(e.path().filename());
    }
    EXPECT_TRUE(pdfs.empty()) << c.args.back();
  }
}

// Three documents behind a contents page: estimated start pages, labels from the
// topic or the slug, "i / N" at the foot of every page.
TEST_F(ExportLearningTest, CombinedWithContentsPage) {
  learning("a-first.md", "---\ntopic: First topic\n---\n" + lines(10, "alpha"));
  learning("b-second.md", lines(80, "beta"));  // no front matter: listed by its slug
  learning("c-third.md", "---\ntopic: Third topic\n---\n" + lines(5, "gamma"));
  // A title and a related list too long for one line wrap instead of leaving the page.
  std::string longTopic;
  for (int i = 0; i < 25; ++i) longTopic += "lengthy ";
  learning("e-long.md", "---\ntopic: " + longTopic + "\nrelated: [" + longTopic + "]\n---\nshort\n");
  ::symlink("/etc/hostname", (project_ + "/.kest/learnings/d-link.md").c_str());  // never read
  fs::create_directories(project_ + "/.kest/learnings/folder.md");

  ProcessResult r = run({"export-learning", "--all", "--output", "exports/pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(r.out, HasSubstr("  ⚠  skipping d-link.md: reading d-link.md: "));
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(project_ + "/exports/pdf")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  const std::string name = made[0].filename();
  EXPECT_TRUE(name.starts_with("kest-learnings-") && name.ends_with(".pdf") && name.size() == 29) << name;
  EXPECT_THAT(r.out, ::testing::EndsWith("Exported: " + name + "\n"));
  struct stat st {};
  ASSERT_EQ(::stat((project_ + "/exports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_NE(st.st_mode & 0055, 0u);  // not private

  const std::string pdf = made[0];
  const int n = PdfPageCount(pdf);
  ASSERT_GE(n, 4);
  std::string contents = PdfPageText(pdf, 1);
  EXPECT_THAT(contents, HasSubstr("Table of Contents"));
  EXPECT_THAT(contents, ::testing::ContainsRegex("1\\. First topic \\.+ 2\n"));
  EXPECT_THAT(contents, ::testing::ContainsRegex("2\\. b-second \\.+ 3\n"));
  EXPECT_THAT(contents, ::testing::ContainsRegex("3\\. Third topic \\.+ 6\n"));
  EXPECT_THAT(contents, HasSubstr("4. lengthy lengthy"));
  for (int i = 1; i <= n; ++i) {
    EXPECT_THAT(PdfPageText(pdf, i), HasSubstr(std::to_string(i) + " / " + std::to_string(n))) << i;
  }
  EXPECT_THAT(PdfPageText(pdf, 2), HasSubstr("alpha 10"));
  expectWordsOnPage(pdf);
}

// Content the simple layout would lose stays on the page: a word wider than the
// text, nested list items and a code block inside an item, a code block taller
// than a page, a long quote.
TEST_F(ExportLearningTest, NothingRunsOffThePage) {
  std::string body = "---\ntopic: Layout\n---\n";
  body += "See https://example.com/" + std::string(300, 'a') + " for more.\n\n";
  body += "- outer item\n  - inner item\n    - innermost item\n\n  ```\n  code inside item\n  ```\n- next item\n\n";
  body += "> " + lines(60, "quoted words that keep going") + "\n\n";
  body += "```\n" + lines(120, "codeline") + "\n```\n";
  body += "\nclosing paragraph\n";
  learning("layout.md", body);

  ProcessResult r = run({"export-learning", "layout"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pdf = project_ + "/layout.pdf";
  expectWordsOnPage(pdf);
  const int n = PdfPageCount(pdf);
  ASSERT_GE(n, 4);

  std::string all;
  for (int i = 1; i <= n; ++i) all += PdfPageText(pdf, i);
  std::string url;
  for (std::size_t at = all.find("https://"); at < all.size() && all[at] != ' '; ++at) {
    if (all[at] != '\n') url += all[at];
  }
  EXPECT_EQ(url, "https://example.com/" + std::string(300, 'a'));
  auto at = [&](const std::string& s) { return all.find(s); };
  ASSERT_NE(at("outer item"), std::string::npos);
  EXPECT_LT(at("outer item"), at("inner item"));
  EXPECT_LT(at("inner item"), at("innermost item"));
  EXPECT_LT(at("innermost item"), at("code inside item"));
  EXPECT_LT(at("code inside item"), at("next item"));
  for (int i = 1; i <= 120; ++i) EXPECT_NE(at("codeline " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(at("quoted words that keep going 60"), std::string::npos);
  EXPECT_NE(at("closing paragraph"), std::string::npos);

  // Nested items are indented below their parent.
  auto words = PdfWords(pdf);
  double outerX = -1, innerX = -1, innermostX = -1;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i + 1].text != "item") continue;
    if (words[i].text == "outer") outerX = words[i].xMin;
    if (words[i].text == "inner") innerX = words[i].xMin;
    if (words[i].text == "innermost") innermostX = words[i].xMin;
  }
  EXPECT_GT(innerX, outerX + 10);
  EXPECT_GT(innermostX, innerX + 10);
}

// A learning that opens 100,000 quotes or list items on its first line and
// continues them for thousands of lines: the parser would check every open level on
// every line. The export finishes and keeps the words.
TEST_F(ExportLearningTest, DeepNestingIsExported) {
  auto repeated = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string lazyLines = repeated("lazy\n", 20000) + "deepest\n";
  const std::pair<std::string, std::string> cases[] = {
      {"quotes", repeated("> ", 100000) + "first\n" + lazyLines},
      {"lists", repeated("- ", 100000) + "first\n" + lazyLines},
      {"mixed", repeated("> 1. ", 50000) + "first\n" + lazyLines},
  };
  for (const auto& [slug, body] : cases) {
    SCOPED_TRACE(slug);
    learning(slug + ".md", body);
    ProcessResult r = run({"export-learning", slug});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pdf = project_ + "/" + slug + ".pdf";
    const int n = PdfPageCount(pdf);
    ASSERT_GE(n, 1);
    EXPECT_THAT(PdfPageText(pdf, 1), HasSubstr("first"));
    EXPECT_THAT(PdfPageText(pdf, n), HasSubstr("deepest"));
  }
}

TEST_F(ExportLearningTest, FolderAtThePdfNameFailsWithoutLeftovers) {
  learning("taken.md", "# Taken\n\ntext\n");
  fs::create_directories(project_ + "/out/taken.pdf");
  ProcessResult r = run({"export-learning", "-o", "out", "taken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("generating PDF: rename "));
  EXPECT_THAT(r.err, HasSubstr(": is a directory\n"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(project_ + "/out")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"taken.pdf"});
  EXPECT_TRUE(fs::is_empty(project_ + "/out/taken.pdf"));
}

}  // namespace
}  // namespace kest::e2e
