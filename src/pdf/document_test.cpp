/*
 * Exercises the PDF writer from outside: most tests build a Document, draw or measure, then
 * inspect the saved file, its folder or the error that came back. The page test reads its PDF back
 * through poppler's command line tools, using capture to run them and parseWords to turn word
 * boxes into numbers, and it skips itself where havePoppler finds them missing. The failure tests
 * also check the folder afterwards, since a failed save must leave nothing of its own there.
 * Process-wide settings are either put back at once or changed only in a forked child.
 */
#include "pdf/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "pdf/fonts.h"

namespace kest::pdf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Output of a shell command line (poppler's tools), or nullopt when it could not run.
std::optional<std::string> capture(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The shell starts even when the tool is missing, so that case shows up here as a non-zero exit
  // status. Output already read is dropped then.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// One word's box in points, measured from the top left of the page, so it compares directly with
// the coordinates given to Document.
struct Word {
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::string text;
};

// The words of `pdftotext -bbox` output, in its order.
std::vector<Word> parseWords(const std::string& html) {
  std::vector<Word> words;
  // Stepping pos by one after each match, including a skipped one, keeps find from returning the
  // same tag forever.
  for (std::size_t pos = 0; (pos = html.find("<word ", pos)) != std::string::npos; ++pos) {
    Word w;
    if (std::sscanf(html.c_str() + pos, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &w.xMin, &w.yMin,
                    &w.xMax, &w.yMax) != 4) {
      continue;
    }
    // The text lies between the end of the opening tag and the closing tag. Entities such as &amp;
    // stay encoded.
    auto open = html.find('>', pos);
    auto close = html.find("</word>", open);
    w.text = html.substr(open + 1, close - open - 1);
    words.push_back(w);
  }
  return words;
}

bool havePoppler() { return std::system("command -v pdfinfo >/dev/null && command -v pdftotext >/dev/null") == 0; }

// A failed ASSERT returns from this helper only, so the calling test still runs on with the fonts
// registered so far.
void addFonts(Document& doc) {
  ASSERT_TRUE(doc.AddFont("Inter", InterRegularFont()));
  ASSERT_TRUE(doc.AddFont("InterBold", InterBoldFont()));
  ASSERT_TRUE(doc.AddFont("Mono", JetBrainsMonoRegularFont()));
}

TEST(FontsTest, CarriedFontsAndTheirNotices) {
  EXPECT_THAT(std::string(InterRegularFont().substr(0, 4)), "OTTO");  // OpenType CFF
  EXPECT_THAT(std::string(InterBoldFont().substr(0, 4)), "OTTO");
  // The length is passed because the literal begins with a NUL byte; without it the view would be
  // empty.
  EXPECT_EQ(JetBrainsMonoRegularFont().substr(0, 4), std::string_view("\0\1\0\0", 4));  // TrueType
  EXPECT_GT(InterRegularFont().size(), 100000u);
  EXPECT_THAT(std::string(FontNotices()), HasSubstr("SIL OPEN FONT LICENSE Version 1.1"));
  EXPECT_THAT(std::string(FontNotices()), HasSubstr("The JetBrains Mono Project Authors"));
}

TEST(DocumentTest, BadFontBytesAreRefused) {
  Document doc(kA4Width, kA4Height);
  auto st = doc.AddFont("Broken", "not a font at all");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("not a usable font"));
}

// Measured widths are the fonts' own advances: no rounding to whole points.
TEST(DocumentTest, MeasuresUnhintedAdvances) {
  Document doc(kA4Width, kA4Height);
  addFonts(doc);
  EXPECT_EQ(doc.TextWidth("abc"), 0);  // no font chosen yet
  doc.SetFont("Mono", 9.5);
  // The advance is 0.6 of the size: 9.5 * 0.6 = 5.7. Rounded to whole points it would be 6.
  EXPECT_NEAR(doc.TextWidth("x"), 5.7, 1e-9);
  // A long run makes rounding per glyph obvious: 83 * 5.7 = 473.1, against 498 with advances of 6.
  EXPECT_NEAR(doc.TextWidth(std::string(83, 'x')), 83 * 5.7, 1e-6);
  doc.SetFont("NoSuchFamily", 30);  // ignored: the monospaced font stays
  EXPECT_NEAR(doc.TextWidth("x"), 5.7, 1e-9);
  doc.SetFont("Inter", 10);
  double regular = doc.TextWidth("Weight");
  doc.SetFont("InterBold", 10);
  EXPECT_GT(doc.TextWidth("Weight"), regular);
  EXPECT_GT(doc.Ascent(), 8);
  EXPECT_LT(doc.Ascent(), 10.5);
  EXPECT_GT(doc.TextWidth("a\xff"), doc.TextWidth("a"));  // a stray byte is measured as U+FFFD
}

// Pages drawn, revisited for their footers and written: read back with poppler.
TEST(DocumentTest, WritesPagesThatPopplerReadsBack) {
  if (!havePoppler()) GTEST_SKIP() << "poppler-utils not installed";
  testing::TempDir dir;
  Document doc(kA4Width, kA4Height);
  addFonts(doc);
  doc.Text(56, 60, "drawn before any page");  // nowhere to draw: nothing happens
  for (int i = 1; i <= 3; ++i) {
    doc.AddPage();
    // Page 2 alone uses the bold face, which puts all three fonts into the file for the pdffonts
    // check below.
    doc.SetFont(i == 2 ? "InterBold" : "Inter", 12);
    doc.SetTextColor({30, 30, 30});
    doc.Text(56, 100, "Page body " + std::to_string(i) + " é — • ·");
    doc.SetFillColor({245, 245, 245});
    // 483.28 is the page width less a 56 point margin on both sides; the line below ends at 539.28
    // for the same reason.
    doc.FillRect(56, 200, 483.28, 40);
    doc.SetFont("Mono", 9.5);
    doc.Text(62, 205, "int main() { return 0; }");
    doc.SetLineWidth(0.5);
    doc.SetStrokeColor({180, 180, 180});
    doc.Line(56, 300, 539.28, 300);
  }
  EXPECT_EQ(doc.PageCount(), 3);
  EXPECT_EQ(doc.CurrentPage(), 3);
  for (int i = 1; i <= 3; ++i) {
    doc.SetPage(i);
    // The font belongs to the document, not to a page, so without this the footer would be
    // measured and drawn in the Mono face left from the loop above.
    doc.SetFont("Inter", 9);
    std::string footer = std::to_string(i) + " / 3";
    doc.Text((kA4Width - doc.TextWidth(footer)) / 2, 795.89, footer);
  }
  doc.SetPage(0);
  doc.SetPage(4);
  EXPECT_EQ(doc.CurrentPage(), 3);

  const std::string out = dir.file("out.pdf");
  ASSERT_TRUE(doc.Save(out));
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "out.pdf");  // no temp left

  auto info = capture("pdfinfo '" + out + "'");
  ASSERT_TRUE(info);
  EXPECT_THAT(*info, ::testing::ContainsRegex("Pages: +3\n"));
  EXPECT_THAT(*info, HasSubstr("595.28 x 841.89 pts (A4)"));

  auto fonts = capture("pdffonts '" + out + "'");
  ASSERT_TRUE(fonts);
  // An embedded subset is listed with a tag and a plus sign before its name, hence the "+" in the
  // search.
  for (const char* name : {"Inter-Regular", "Inter-Bold", "JetBrainsMono-Regular"}) {
    std::istringstream lines(*fonts);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      if (line.find(std::string("+") + name) == std::string::npos) continue;
      found = true;
      EXPECT_THAT(line, HasSubstr(" yes ")) << line;  // embedded (and subset)
    }
    EXPECT_TRUE(found) << *fonts;
  }

  for (int i = 1; i <= 3; ++i) {
    auto text = capture("pdftotext -raw -f " + std::to_string(i) + " -l " + std::to_string(i) + " '" + out + "' -");
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("Page body " + std::to_string(i) + " é — • ·"));
    EXPECT_THAT(*text, HasSubstr("int main() { return 0; }"));
    EXPECT_THAT(*text, HasSubstr(std::to_string(i) + " / 3"));
  }

  // A text's top is y: the footer's word boxes start at 795.89 and are centred.
  auto bbox = capture("pdftotext -bbox -f 1 -l 1 '" + out + "' -");
  ASSERT_TRUE(bbox);
  std::vector<Word> words = parseWords(*bbox);
  std::vector<Word> footer;
  for (const Word& w : words) {
    // Body text sits at 100 and 205, so 700 separates it clearly from the footer at 795.89.
    if (w.yMin > 700) footer.push_back(w);
  }
  ASSERT_EQ(footer.size(), 3u) << *bbox;  // "1", "/", "3"
  EXPECT_EQ(footer[1].text, "/");
  for (const Word& w : footer) EXPECT_NEAR(w.yMin, 795.89, 0.5);
  EXPECT_NEAR((footer.front().xMin + footer.back().xMax) / 2, kA4Width / 2, 0.5);
  EXPECT_NEAR(words.front().yMin, 100, 0.5);
}

TEST(DocumentTest, SavedFileIsNotPrivate) {
  testing::TempDir dir;
  Document doc(kA4Width, kA4Height);
  doc.AddPage();
  // The umask is process-wide, so it is restored right after Save, before an ASSERT can leave the
  // test. With 022 the mode becomes 0666 & ~022 = 0644.
  mode_t old = ::umask(022);
  auto st = doc.Save(dir.file("a.pdf"));
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(dir.file("a.pdf").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::readFile(dir.file("a.pdf")).substr(0, 5), "%PDF-");
}

TEST(DocumentTest, FolderAtTheNameFailsAndLeavesNoTempFile) {
  testing::TempDir dir;
  // A file cannot be renamed over a directory, so this save writes the whole PDF and fails only at
  // the last step.
  std::filesystem::create_directory(dir.file("taken.pdf"));
  testing::writeFile(dir.file("taken.pdf/keep"), "x");
  Document doc(kA4Width, kA4Height);
  doc.AddPage();
  auto st = doc.Save(dir.file("taken.pdf"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("rename "));
  EXPECT_THAT(st.error().message(), HasSubstr(": is a directory"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"taken.pdf"});
  EXPECT_EQ(testing::readFile(dir.file("taken.pdf/keep")), "x");

  // Here the temporary file cannot even be created, as its folder does not exist, so the error
  // comes from open instead of rename.
  auto missing = doc.Save(dir.file("no/such/folder/x.pdf"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("open "));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

// A write that the system refuses part way (here a file-size limit) fails with the
// system's reason and removes the partial file. Run in a child: the limit is
// process-wide.
TEST(DocumentTest, WriteErrorKeepsItsCause) {
  testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Expectations failing in the child would not reach this process's results, so the child only
  // sends its message through the pipe and the parent judges it. It leaves by _exit, which skips
  // destructors and so keeps the parent's TempDir in place.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 4096 bytes returns an error instead of killing the
    // child.
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Document doc(kA4Width, kA4Height);
    (void)doc.AddFont("Inter", InterRegularFont());
    doc.SetFont("Inter", 12);
    for (int i = 0; i < 20; ++i) {
      doc.AddPage();
      doc.Text(56, 60, "page filler text " + std::to_string(i));
    }
    auto st = doc.Save(dir.file("big.pdf"));
    // An unexpected success sends "ok", which fails the prefix check below.
    std::string msg = st ? std::string("ok") : st.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // Reading ends when every write end is closed, which is why the parent closes its own copy
  // first; otherwise this loop would never finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_THAT(msg, StartsWith("write " + dir.path() + "/.big.pdf.tmp-"));
  EXPECT_THAT(msg, HasSubstr(": file too large"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace kest::pdf
