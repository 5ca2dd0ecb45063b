#include "chat/diff_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/linediff.h"
#include "base/text.h"
#include "chat/styles.h"
#include "display/palette.h"
#include "display/sanitize.h"
#include "display/styles.h"

namespace kest::chat {

namespace {

constexpr int kMaxShown = 80;
constexpr int kContextLines = 2;  // unchanged lines shown after a change

// One line of the view, pointing into the text it came from.
struct LineRef {
  std::int32_t kind;
  std::string_view text;
};

void appendPieces(std::vector<LineRef>& out, std::int32_t kind, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({kind, text.substr(start)});
      return;
    }
    out.push_back({kind, text.substr(start, nl - start)});
    start = nl + 1;
  }
}

// The lines of the diff of two texts; they point into the texts.
std::vector<LineRef> diffLines(const std::vector<DiffSlice>& runs) {
  std::vector<LineRef> out;
  for (const DiffSlice& run : runs) {
    const std::int32_t kind = run.op == DiffOp::Delete ? '-' : run.op == DiffOp::Insert ? '+' : ' ';
    appendPieces(out, kind, run.text);
  }
  return out;
}

// A new file: every line added, trailing line feeds ignored; an empty file still
// gives one (empty) line so the view is never bare.
std::vector<LineRef> newFileLines(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::vector<LineRef> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({'+', content.substr(start)});
      return out;
    }
    out.push_back({'+', content.substr(start, nl - start)});
    start = nl + 1;
  }
}

// The cut leaves room in the box (width less 2 with one blank each side) for the
// two-column mark and the "…"; with tabs expanded, no byte takes more than one
// cell, so the row fits. Narrow terminals still keep 20 bytes and let the box wrap them.
std::size_t cutBytes(int width) { return static_cast<std::size_t>(std::max(20, width - 7)); }

std::string shownLine(const LineRef& line, int width) {
  const std::size_t limit = cutBytes(width);
  std::string_view raw = line.text;
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);  // CR LF is a line end, not content
  // Tabs as the box draws them, so that the cut below sees the row's real width.
  std::string text;
  for (char c : display::ShowControls(raw)) {
    if (c == '\t') {
      text += "    ";
    } else {
      text.push_back(c);
    }
  }
  if (text.size() > limit) {
    text = std::string(CutToBytes(text, limit));
    text += "…";
  }
  switch (line.kind) {
    case '+': return diffAddStyle.Render("+ " + text);
    case '-': return diffDelStyle.Render("- " + text);
    default: return diffContextStyle.Render("  " + text);
  }
}

}  // namespace

std::vector<diffLine> computeDiff(std::string_view oldContent, std::string_view newContent) {
  const std::vector<LineRef> lines = diffLines(LineDiffSlices(oldContent, newContent));
  std::vector<diffLine> out;
  out.reserve(lines.size());
  for (const LineRef& l : lines) out.push_back({l.kind, std::string(l.text)});
  return out;
}

std::string renderFileDiff(std::string_view path, std::string_view oldContent, std::string_view newContent,
                           int width) {
  const bool isNew = oldContent.empty();
  // The same lines as computeDiff, without a copy of each.
  const std::vector<LineRef> lines =
      isNew ? newFileLines(newContent) : diffLines(LineDiffSlices(oldContent, newContent));

  int added = 0, removed = 0;
  for (const LineRef& l : lines) {
    if (l.kind == '+') ++added;
    if (l.kind == '-') ++removed;
  }

  const std::string tag = isNew ? display::SuccessStyle.Render("new")
                                : display::Style().Foreground(display::ColorWarning).Render("edit");
  std::string body = fmt::format("{} {}  {} {}\n", tag, display::StrongStyle.Render(display::ShowLine(path)),
                                 diffAddStyle.Render(fmt::format("+{}", added)),
                                 diffDelStyle.Render(fmt::format("-{}", removed)));

  int shown = 0, run = 0;
  for (const LineRef& line : lines) {
    if (shown == kMaxShown) break;
    if (!isNew && line.kind == ' ') {
      ++run;
      if (run > kContextLines) continue;
    } else {
      if (run > kContextLines) {
        body += diffContextStyle.Render(fmt::format("  ⋮ {} unchanged lines", run - kContextLines));
        body += '\n';
      }
      run = 0;
    }
    body += shownLine(line, width);
    body += '\n';
    ++shown;
  }
  if (shown == kMaxShown && lines.size() > static_cast<std::size_t>(shown)) {
    body += display::DimStyle.Render(fmt::format("… {} more lines", lines.size() - shown));
  }

  while (!body.empty() && body.back() == '\n') body.pop_back();
  return diffBoxStyle.Width(std::max(0, width - 2)).Render(body);
}

}  // namespace kest::chat
