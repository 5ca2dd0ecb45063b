#include "markdown/nesting.h"

namespace kest::markdown {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the thematic break that ends line starts: the first of three or more of
// one of '-', '*' and '_' with nothing but blanks between them and after them;
// npos when the line does not end in one. Found once per line, so that a line of
// many markers is not scanned again for each.
std::size_t thematicBreakStart(std::string_view line) {
  std::size_t from = std::string_view::npos;
  char mark = 0;
  int count = 0;
  for (std::size_t k = line.size(); k-- > 0;) {
    const char c = line[k];
    if (isBlank(c)) continue;
    if (mark == 0) {
      if (c != '-' && c != '*' && c != '_') break;
      mark = c;
    }
    if (c != mark) break;
    if (++count >= 3) from = k;
  }
  return from;
}

// The length of the list marker at line[i] ("-", "+", "*", or one to nine digits
// and '.' or ')'), which a blank or the end of the line must follow; 0 when there
// is none.
std::size_t listMarker(std::string_view line, std::size_t i) {
  std::size_t j = i;
  const char c = line[i];
  if (c == '-' || c == '+' || c == '*') {
    j = i + 1;
  } else {
    while (j < line.size() && j - i < 9 && line[j] >= '0' && line[j] <= '9') ++j;
    if (j == i || j == line.size() || (line[j] != '.' && line[j] != ')')) return 0;
    ++j;
  }
  if (j < line.size() && !isBlank(line[j])) return 0;
  return j - i;
}

// The part of line to remove: from the first marker that would open a level past
// maxDepth to the end of the markers after it, with the blank that ends the last.
struct Cut {
  std::size_t from = std::string_view::npos;
  std::size_t to = std::string_view::npos;
};

Cut pastTheCap(std::string_view line, int maxDepth) {
  Cut cut;
  const std::size_t breakAt = thematicBreakStart(line);
  int markers = 0;
  int column = 0;
  int blankColumns = 0;
  bool afterMarker = false;  // the blank after a marker is part of it
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      const int next = c == ' ' ? column + 1 : (column / 4 + 1) * 4;
      blankColumns += next - column - (afterMarker ? 1 : 0);
      afterMarker = false;
      column = next;
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (c == '>') {
      len = 1;
    } else {
      if (i == breakAt) break;  // "- - -" is a break, not three items
      len = listMarker(line, i);
    }
    if (len == 0) break;
    if (cut.from == std::string_view::npos && markers + blankColumns / 2 >= maxDepth) cut.from = i;
    if (cut.from != std::string_view::npos) {
      cut.to = i + len;
      if (cut.to < line.size() && line[cut.to] == ' ') ++cut.to;
    }
    ++markers;
    afterMarker = true;
    column += static_cast<int>(len);
    i += len;
  }
  return cut;
}

}  // namespace

std::string CapNesting(std::string_view text, int maxDepth) {
  std::string out;
  std::size_t copied = 0;  // text before this offset is in out (or left out)
  for (std::size_t start = 0; start < text.size();) {
    // CR, LF and CR LF all end a line.
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const Cut cut = pastTheCap(text.substr(start, end - start), maxDepth);
    if (cut.from != std::string_view::npos) {
      out.append(text, copied, start + cut.from - copied);
      copied = start + cut.to;
    }
    if (end == text.size()) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

}  // namespace kest::markdown
