#include "learning/learning_pdf.h"

#include <cmark-gfm.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "display/sanitize.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/walk.h"
#include "markdown/nesting.h"
#include "pdf/document.h"
#include "pdf/fonts.h"

namespace kest::learning {

namespace {

// A learning document is a note, not a data dump; anything bigger is refused
// rather than read into memory whole.
constexpr std::size_t kMaxLearningBytes = 32u << 20;

// Page geometry, in points from the top left corner of an A4 page.
constexpr double kLeft = 56;
constexpr double kTextWidth = 483.28;
constexpr double kRight = kLeft + kTextWidth;
constexpr double kTop = 60;
constexpr double kBottom = 781.89;
constexpr double kFooterY = 795.89;

constexpr pdf::RGB kTextColor{30, 30, 30};
constexpr pdf::RGB kRuleColor{180, 180, 180};
constexpr pdf::RGB kCodeBackground{245, 245, 245};
constexpr pdf::RGB kCodeColor{50, 50, 50};

constexpr const char* kRegular = "Inter";
constexpr const char* kBold = "InterBold";
constexpr const char* kMono = "JetBrainsMono";

// Code boxes: the text starts 6 points inside the box and keeps 6 points from its
// right edge; lines are cut at 120 bytes (117 and "...") and what is left of a
// line wraps inside the box.
constexpr double kCodeSize = 9.5;
constexpr double kCodeLineHeight = 14.5;
constexpr double kCodeInset = 6;
constexpr double kCodeTextWidth = kTextWidth - 2 * kCodeInset;
constexpr std::size_t kCodeLineMax = 120;
constexpr std::size_t kCodeLineKeep = 117;
constexpr int kTabWidth = 4;

// Nested list levels indent by this much, up to kMaxIndentLevels levels, so that a
// deeply nested item still has room for its text.
constexpr double kListIndent = 12;
constexpr int kMaxIndentLevels = 20;

// One PDF being laid out: the document and the vertical position on its current
// page.
class pdfWriter {
 public:
  pdfWriter() : doc_(pdf::kA4Width, pdf::kA4Height) {}

  Status loadFonts() {
    if (auto st = doc_.AddFont(kRegular, pdf::InterRegularFont()); !st) {
      return Fail(st.error().Wrap("loading Inter-Regular font"));
    }
    if (auto st = doc_.AddFont(kBold, pdf::InterBoldFont()); !st) {
      return Fail(st.error().Wrap("loading Inter-Bold font"));
    }
    if (auto st = doc_.AddFont(kMono, pdf::JetBrainsMonoRegularFont()); !st) {
      return Fail(st.error().Wrap("loading JetBrainsMono-Regular font"));
    }
    doc_.SetTextColor(kTextColor);
    return {};
  }

  void addPage() {
    doc_.AddPage();
    y_ = kTop;
  }

  void ensureSpace(double h) {
    if (y_ + h > kBottom) addPage();
  }

  void setFont(const char* family, double size) { doc_.SetFont(family, size); }

  void writeLine(std::string_view text, double lineHeight) {
    doc_.Text(kLeft, y_, text);
    y_ += lineHeight;
  }

  void writeWrapped(std::string_view text, double lineHeight) {
    std::vector<std::string> lines = wrapWords(text, kTextWidth);
    if (lines.empty()) {
      y_ += lineHeight;
      return;
    }
    for (const auto& line : lines) {
      ensureSpace(lineHeight);
      writeLine(line, lineHeight);
    }
  }

  void drawRule(double width) {
    doc_.SetLineWidth(width);
    doc_.SetStrokeColor(kRuleColor);
    doc_.Line(kLeft, y_, kRight, y_);
    y_ += 8;
  }

  void drawCodeBlock(std::string_view code);
  void writeLearningHeader(const LearningDoc& doc);
  void renderMarkdown(std::string_view body);
  void writeContents(const std::vector<LearningDoc>& docs);
  void writePageNumbers();

  Status save(const std::string& path) { return doc_.Save(path); }

 private:
  void drawParagraph(std::string_view text);
  void drawHeading(std::string_view text, int level);
  void drawListItem(std::string_view text, int level);
  void drawQuote(std::string_view text);
  void drawCodeChunk(const std::vector<std::string>& lines, std::size_t from, std::size_t to);

  // The text in lines no wider than width, split at white space and filled
  // greedily. A word wider than width on its own is broken between characters.
  std::vector<std::string> wrapWords(std::string_view text, double width);
  // The text in lines no wider than width, broken between any two characters.
  std::vector<std::string> wrapChars(std::string_view text, double width);

  pdf::Document doc_;
  double y_ = 0;
};

std::vector<std::string> pdfWriter::wrapChars(std::string_view text, double width) {
  std::vector<std::string> lines;
  std::string current;
  double currentWidth = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::max<std::size_t>(1, DecodeRune(text, i).width);
    std::string_view ch = text.substr(i, n);
    i += n;
    // cairo draws glyphs at their advances without kerning, so widths add up.
    double w = doc_.TextWidth(ch);
    if (!current.empty() && currentWidth + w > width) {
      lines.push_back(std::move(current));
      current.clear();
      currentWidth = 0;
    }
    current.append(ch);
    currentWidth += w;
  }
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> pdfWriter::wrapWords(std::string_view text, double width) {
  std::vector<std::string> lines;
  std::string current;
  double currentWidth = 0;
  const double blank = doc_.TextWidth(" ");
  auto startWith = [&](const std::string& word, double w) {
    if (w <= width) {
      current = word;
      currentWidth = w;
      return;
    }
    std::vector<std::string> pieces = wrapChars(word, width);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) lines.push_back(std::move(pieces[i]));
    current = std::move(pieces.back());
    currentWidth = doc_.TextWidth(current);
  };
  for (const std::string& word : Fields(text)) {
    double w = doc_.TextWidth(word);
    if (current.empty()) {
      startWith(word, w);
    } else if (currentWidth + blank + w <= width) {
      current += ' ';
      current += word;
      currentWidth += blank + w;
    } else {
      lines.push_back(std::move(current));
      current.clear();
      startWith(word, w);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Tabs to blanks up to the next multiple of four columns: the fonts have no tab glyph.
std::string expandTabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = std::max<std::size_t>(1, DecodeRune(line, i).width);
    if (line[i] == '\t') {
      std::size_t pad = kTabWidth - column % kTabWidth;
      out.append(pad, ' ');
      column += pad;
    } else {
      out.append(line.substr(i, n));
      ++column;
    }
    i += n;
  }
  return out;
}

void pdfWriter::drawCodeChunk(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  const double h = static_cast<double>(to - from) * kCodeLineHeight + 10;
  doc_.SetFillColor(kCodeBackground);
  doc_.FillRect(kLeft, y_, kTextWidth, h);
  doc_.SetTextColor(kCodeColor);
  y_ += 5;
  for (std::size_t i = from; i < to; ++i) {
    doc_.Text(kLeft + kCodeInset, y_, lines[i]);
    y_ += kCodeLineHeight;
  }
  doc_.SetTextColor(kTextColor);
  y_ += 5;
}

void pdfWriter::drawCodeBlock(std::string_view code) {
  setFont(kMono, kCodeSize);
  std::vector<std::string> source = Split(code, "\n");
  while (!source.empty() && TrimSpace(source.back()).empty()) source.pop_back();

  std::vector<std::string> lines;
  for (const auto& raw : source) {
    // The cut counts the line's own bytes; tabs widen it only on the page, where
    // what no longer fits wraps inside the box.
    std::string line = raw.size() > kCodeLineMax ? std::string(CutToBytes(raw, kCodeLineKeep)) + "..." : raw;
    for (auto& piece : wrapChars(expandTabs(line), kCodeTextWidth)) lines.push_back(std::move(piece));
  }

  const double h = static_cast<double>(lines.size()) * kCodeLineHeight + 10;
  if (h <= kBottom - kTop) {
    ensureSpace(h);
    drawCodeChunk(lines, 0, lines.size());
    return;
  }
  // Taller than a page: as many lines as fit on each page, each part in its box.
  for (std::size_t i = 0; i < lines.size();) {
    auto room = static_cast<std::size_t>(std::max(0.0, std::floor((kBottom - y_ - 10) / kCodeLineHeight)));
    if (room == 0) {
      addPage();
      continue;
    }
    std::size_t to = std::min(lines.size(), i + room);
    drawCodeChunk(lines, i, to);
    i = to;
    if (i < lines.size()) addPage();
  }
}

void pdfWriter::writeLearningHeader(const LearningDoc& doc) {
  setFont(kBold, 26);
  writeWrapped(doc.topic, 32);
  y_ += 4;

  setFont(kRegular, 10);
  std::vector<std::string> meta;
  if (!doc.date.empty()) meta.push_back(doc.date);
  if (!doc.session.empty()) meta.push_back("Session " + doc.session);
  if (!doc.related.empty() && doc.related != "[]") meta.push_back("Related: " + doc.related);
  if (!meta.empty()) {
    const std::string line = Join(meta, "  ·  ");
    // Wrapped only when too wide for one line, so a long related list stays on the
    // page; wrapping rejoins words with single blanks.
    if (doc_.TextWidth(line) <= kTextWidth) {
      writeLine(line, 15);
    } else {
      writeWrapped(line, 15);
    }
  }
  drawRule(0.5);
  y_ += 4;
}

// ---- Markdown --------------------------------------------------------------

// Whether a link node is an autolink ("<https://…>", "<name@host>"): the parser
// gives it the address as its only text, and the source holds that text in angle
// brackets.
bool isAutolink(cmark_node* link, std::string_view source) {
  cmark_node* child = cmark_node_first_child(link);
  if (!child || cmark_node_next(child) || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
  const char* lit = cmark_node_get_literal(child);
  if (!lit || !*lit) return false;
  return source.find("<" + std::string(lit) + ">") != std::string_view::npos;
}

// The text of a node's subtree: text and code-span literals, a blank for each
// soft or hard line break, trimmed. Raw HTML and autolinks add nothing.
std::string extractTextFromNode(cmark_node* node, std::string_view source) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* cur = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(cur)) {
      case CMARK_NODE_LINK:
        if (isAutolink(cur, source)) cmark_iter_reset(iter, cur, CMARK_EVENT_EXIT);
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(cur)) out += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  return std::string(TrimSpace(out));
}

// The texts of an item's children other than nested lists, joined by blanks.
std::string extractListItemText(cmark_node* item, std::string_view source) {
  std::vector<std::string> parts;
  for (cmark_node* child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) == CMARK_NODE_LIST) continue;
    std::string text = extractTextFromNode(child, source);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return Join(parts, " ");
}

// A code block's content without its final line feed.
std::string codeBlockText(cmark_node* node) {
  const char* lit = cmark_node_get_literal(node);
  std::string_view code = lit ? lit : "";
  if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
  return std::string(code);
}

void pdfWriter::drawParagraph(std::string_view text) {
  if (text.empty()) return;
  ensureSpace(34);
  setFont(kRegular, 11.5);
  writeWrapped(text, 17);
  y_ += 8;
}

void pdfWriter::drawHeading(std::string_view text, int level) {
  double size = level == 1 ? 22 : level == 2 ? 17 : level == 3 ? 14 : 12;
  if (text.empty()) return;
  y_ += 10;
  ensureSpace(size + 17);
  setFont(kBold, size);
  writeWrapped(text, size + 5);
  y_ += 4;
}

void pdfWriter::drawListItem(std::string_view text, int level) {
  if (text.empty()) return;
  const double indent = kListIndent * std::min(level, kMaxIndentLevels);
  ensureSpace(19);
  setFont(kRegular, 11.5);
  doc_.Text(kLeft + indent, y_, "•");
  bool first = true;
  for (const auto& line : wrapWords(text, kTextWidth - 12 - indent)) {
    if (!first) ensureSpace(17);  // each later line is checked against the page end too
    first = false;
    doc_.Text(kLeft + 12 + indent, y_, line);
    y_ += 17;
  }
  y_ += 3;
}

void pdfWriter::drawQuote(std::string_view text) {
  if (text.empty()) return;
  y_ += 4;
  setFont(kRegular, 11.5);
  doc_.SetLineWidth(3);
  doc_.SetStrokeColor(kRuleColor);
  double top = y_;
  for (const auto& line : wrapWords(text, kTextWidth)) {
    if (y_ + 17 > kBottom) {
      // The bar is drawn on every page the quote crosses.
      if (y_ > top) doc_.Line(kLeft, top, kLeft, y_);
      addPage();
      top = y_;
    }
    doc_.Text(kLeft + 8, y_, line);
    y_ += 17;
  }
  doc_.Line(kLeft, top, kLeft, y_);
  y_ += 8;
}

void pdfWriter::renderMarkdown(std::string_view original) {
  const std::string body = markdown::CapNesting(original);
  cmark_node* root = cmark_parse_document(body.data(), body.size(), CMARK_OPT_DEFAULT);
  if (!root) return;
  cmark_iter* iter = cmark_iter_new(root);
  int itemDepth = 0;  // list items open around the current node
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (ev == CMARK_EVENT_EXIT) {
      if (type == CMARK_NODE_ITEM) --itemDepth;
      continue;
    }
    cmark_node* parent = cmark_node_parent(node);
    if (parent && cmark_node_get_type(parent) == CMARK_NODE_ITEM) {
      // An item's own line carries the text of its children; what that line
      // leaves out is drawn below it: nested lists, indented, and code blocks.
      if (type == CMARK_NODE_LIST) continue;
      if (type == CMARK_NODE_CODE_BLOCK) {
        y_ += 4;
        drawCodeBlock(codeBlockText(node));
        y_ += 8;
      } else {
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
      }
      continue;
    }
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        drawParagraph(extractTextFromNode(node, body));
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        break;
      case CMARK_NODE_HEADING:
        drawHeading(extractTextFromNode(node, body), cmark_node_get_heading_level(node));
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        break;
      case CMARK_NODE_ITEM:
        drawListItem(extractListItemText(node, body), itemDepth);
        ++itemDepth;
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        drawQuote(extractTextFromNode(node, body));
        cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        y_ += 8;
        drawRule(0.3);
        break;
      case CMARK_NODE_CODE_BLOCK:
        y_ += 4;
        drawCodeBlock(codeBlockText(node));
        y_ += 8;
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  cmark_node_free(root);
}

void pdfWriter::writeContents(const std::vector<LearningDoc>& docs) {
  setFont(kBold, 26);
  writeLine("Table of Contents", 34);
  drawRule(0.5);
  y_ += 4;

  std::vector<int> starts = estimatePageStarts(docs);
  setFont(kRegular, 11.5);
  const double dot = doc_.TextWidth(".");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string& label = docs[i].topic.empty() ? docs[i].slug : docs[i].topic;
    const std::string page = std::to_string(starts[i]);
    double room = kTextWidth - doc_.TextWidth(label) - doc_.TextWidth(page) - 8;
    std::size_t dots = room > 0 && dot > 0 ? static_cast<std::size_t>(std::floor(room / dot)) : 0;
    std::string line = fmt::format("{}. {} {} {}", i + 1, label, std::string(dots, '.'), page);
    ensureSpace(17);
    // The leader fills the width left beside label and page number without counting
    // the entry's number, so a line with dots ends a few points past the margin (still
    // well on the page); only a label too long for any dots is wrapped instead of
    // running off the page.
    if (dots > 0 || doc_.TextWidth(line) <= kTextWidth) {
      writeLine(line, 20);
      continue;
    }
    // A label too long for one line is wrapped instead of running off the page.
    bool first = true;
    for (const auto& part : wrapWords(line, kTextWidth)) {
      if (!first) ensureSpace(17);
      first = false;
      writeLine(part, 20);
    }
  }
}

void pdfWriter::writePageNumbers() {
  const int n = doc_.PageCount();
  doc_.SetTextColor(kTextColor);
  for (int i = 1; i <= n; ++i) {
    doc_.SetPage(i);
    setFont(kRegular, 9);
    std::string text = fmt::format("{} / {}", i, n);
    doc_.Text((pdf::kA4Width - doc_.TextWidth(text)) / 2, kFooterY, text);
  }
}

}  // namespace

std::pair<std::string, std::string> extractFrontMatterAndBody(std::string_view text) {
  std::size_t firstEnd = text.find('\n');
  std::string_view first = text.substr(0, firstEnd);
  if (TrimSpace(first) != "---" || firstEnd == std::string_view::npos) return {"", std::string(text)};
  for (std::size_t pos = firstEnd + 1; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (TrimSpace(line) == "---") {
      if (end == std::string_view::npos) return {std::string(text), ""};
      return {std::string(text.substr(0, end + 1)), std::string(text.substr(end + 1))};
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {"", std::string(text)};
}

std::string parseFrontMatterField(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + ": ";
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with(prefix)) return std::string(TrimSpace(line.substr(prefix.size())));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

Result<LearningDoc> loadLearning(const std::string& dir, std::string_view slug) {
  const std::string fileName = std::string(slug) + ".md";
  const std::string path = JoinPath(dir, fileName);
  auto readFailed = [&](int err) { return Fail(OSError("open", path, err).Wrap(fmt::format("reading {}", fileName))); };
  auto notRegular = [&] { return Fail(fmt::format("reading {}: not a regular file", fileName)); };
  // Regular files only, opened without blocking: a FIFO or a device in the folder
  // must not hang the export. The folder comes with the project, so a link in it
  // may point anywhere (a key in the home directory): it is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(fmt::format("learning {} not found in .kest/learnings/", Quote(slug)));
    // O_NOFOLLOW reports a final link as ELOOP, whose own text would mislead.
    if (errno == ELOOP) return notRegular();
    return readFailed(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return readFailed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(OSError("read", path, EISDIR).Wrap(fmt::format("reading {}", fileName)));
    return notRegular();
  }
  std::string text;
  Status rd = kestfs::ReadAll(fd, &text, path, kMaxLearningBytes);
  ::close(fd);
  if (!rd) return Fail(rd.error().Wrap(fmt::format("reading {}", fileName)));
  if (text.size() > kMaxLearningBytes) {
    return Fail(fmt::format("reading {}: larger than {} MiB", fileName, kMaxLearningBytes >> 20));
  }

  auto [front, body] = extractFrontMatterAndBody(text);
  LearningDoc doc;
  doc.fileName = fileName;
  doc.slug = std::string(slug);
  doc.topic = parseFrontMatterField(front, "topic");
  doc.date = parseFrontMatterField(text, "date");
  doc.session = parseFrontMatterField(text, "session");
  doc.related = parseFrontMatterField(text, "related");
  doc.body = std::string(TrimSpace(body));
  return doc;
}

Result<std::vector<LearningDoc>> loadAllLearnings(const std::string& dir, std::ostream& out) {
  auto folder = kestfs::OpenDir(dir);
  if (!folder) return Fail(folder.error().Wrap("reading learnings directory"));
  std::vector<std::string> names;
  auto listed = kestfs::ForEachEntry(folder->get(), dir, [&](std::string_view name, unsigned char type) {
    if (type != DT_DIR && name.ends_with(".md")) names.emplace_back(name);
    return true;
  });
  if (!listed) return Fail(listed.error().Wrap("reading learnings directory"));
  std::sort(names.begin(), names.end());

  std::vector<LearningDoc> docs;
  for (const auto& name : names) {
    auto doc = loadLearning(dir, std::string_view(name).substr(0, name.size() - 3));
    if (!doc) {
      // A name or an error text from a cloned project may hold terminal controls.
      out << display::StripControls(fmt::format("  ⚠  skipping {}: {}", name, doc.error().message())) << "\n";
      continue;
    }
    docs.push_back(std::move(*doc));
  }
  return docs;
}

std::vector<int> estimatePageStarts(const std::vector<LearningDoc>& docs) {
  std::vector<int> starts;
  int page = 2;
  for (const auto& doc : docs) {
    starts.push_back(page);
    auto lines = static_cast<int>(std::count(doc.body.begin(), doc.body.end(), '\n')) + 1;
    page += lines / 37 + 1;
  }
  return starts;
}

Status exportSinglePDF(const std::string& path, const LearningDoc& doc) {
  pdfWriter w;
  if (auto st = w.loadFonts(); !st) return st;
  w.addPage();
  w.writeLearningHeader(doc);
  w.renderMarkdown(doc.body);
  w.writePageNumbers();
  return w.save(path);
}

Status exportCombinedPDF(const std::vector<LearningDoc>& docs, const std::string& path) {
  pdfWriter w;
  if (auto st = w.loadFonts(); !st) return st;
  w.addPage();
  w.writeContents(docs);
  for (const auto& doc : docs) {
    w.addPage();
    w.writeLearningHeader(doc);
    w.renderMarkdown(doc.body);
  }
  w.writePageNumbers();
  return w.save(path);
}

}  // namespace kest::learning
