/*
 * Turns Markdown into wrapped, styled terminal lines. Render caps the nesting of the input, parses
 * it with libcmark-gfm and hands the tree to Renderer. The block methods recurse through quotes
 * and lists with a width reduced by each prefix, and the container then puts its bar, marker or
 * indent before the lines its children return. Inline content is first gathered into spans of text
 * with attributes and then wrapped. Two counters shared by these methods switch deep subtrees to
 * flatSpans, which walks with an iterator in place of recursion.
 */
#include "markdown/render.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "display/palette.h"
#include "display/sanitize.h"
#include "display/width.h"
#include "markdown/highlight.h"
#include "markdown/layout.h"
#include "markdown/nesting.h"

namespace kest::markdown {

namespace {

struct Theme {
  Attrs heading, code, link, url, bullet, rule, border, tableHeader;
};

Attrs fg(std::string_view hex, bool bold = false) {
  Attrs a;
  a.fg = display::ParseHexColor(hex);
  a.bold = bold;
  return a;
}

// Any background other than Light takes the second palette. Underline and the bold table header
// are set after the branch because both palettes share them.
Theme themeFor(display::Background b) {
  Theme t;
  if (b == display::Background::Light) {
    t.heading = fg("#00838F", true);
    t.code = fg("#AD1457");
    t.link = fg("#1565C0");
    t.url = fg("#757575");
    t.bullet = fg("#00838F");
    t.rule = fg("#9E9E9E");
    t.border = fg("#9E9E9E");
  } else {
    t.heading = fg(display::ColorPrimary, true);
    t.code = fg(display::ColorWarning);
    t.link = fg("#64B5F6");
    t.url = fg(display::ColorMuted);
    t.bullet = fg(display::ColorPrimary);
    t.rule = fg(display::ColorDim);
    t.border = fg(display::ColorDim);
  }
  t.link.underline = true;
  t.tableHeader.bold = true;
  return t;
}

// Nodes from extensions get their type value when the extension is registered, so it cannot be a
// case label; tables and strikethrough are recognised by this name instead. A null name becomes an
// empty string, since std::string must not be built from null.
std::string typeName(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? s : "";
}

// Text from the document, made safe for the terminal; tabs become blanks (the
// wrap measures cells, and a tab has no fixed width).
std::string safeText(const char* literal, std::string_view tab = " ") {
  // cmark returns null for a node without a literal, and that counts as empty text.
  std::string s = display::StripControls(literal ? literal : "");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += tab;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

using Lines = std::vector<std::string>;

// Quotes and lists nest, and so do emphasis, links and images; the renderer walks
// them by recursion. Beyond these depths the rest of a subtree is laid out as its
// plain text, so a reply of many thousand ">" or "*" can neither exhaust the stack
// nor grow the output with the square of its size.
constexpr int kMaxBlockNesting = 32;
constexpr int kMaxInlineNesting = 32;

// The text of a subtree as spans in one style, walked without recursion: a line
// break and the end of each block become hard breaks, a soft break a blank.
void flatSpans(cmark_node* root, const Attrs& attrs, std::vector<Span>& out) {
  // Splits at line feeds so that each break is a span holding just "\n": "a\n\nb" gives the four
  // spans "a", "\n", "\n" and "b". The test for a repeated break and the trimming at the end
  // compare whole spans and depend on this.
  auto addText = [&](const char* literal) {
    const std::string text = safeText(literal, "    ");
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', start);
      const std::string piece = text.substr(start, nl == std::string::npos ? nl : nl - start);
      if (!piece.empty()) out.push_back({piece, attrs});
      if (nl == std::string::npos) return;
      out.push_back({"\n", attrs});
      start = nl + 1;
    }
  };
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    const cmark_node_type type = cmark_node_get_type(n);
    if (ev == CMARK_EVENT_EXIT) {
      // Blocks that close together, such as a paragraph, its item and its list, would each add a
      // break; looking at the last span keeps it to one. Leaf blocks such as code blocks have no
      // exit event in cmark, so their break comes from the line feed that ends their literal.
      if (n != root && (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK &&
          (out.empty() || out.back().text != "\n")) {
        out.push_back({"\n", attrs});
      }
      continue;
    }
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: addText(cmark_node_get_literal(n)); break;
      case CMARK_NODE_SOFTBREAK: out.push_back({" ", attrs}); break;
      case CMARK_NODE_LINEBREAK: out.push_back({"\n", attrs}); break;
      default: break;
    }
  }
  cmark_iter_free(it);
  while (!out.empty() && out.back().text == "\n") out.pop_back();
}

// Counts one level of nesting for as long as it lives.
class NestingLevel {
 public:
  // Keeps a reference to the caller's counter, so the count drops again on every way out of the
  // scope. Copying is deleted because a copy would lower the count a second time for a single
  // raise.
  explicit NestingLevel(int& level) : level_(level) { ++level_; }
  ~NestingLevel() { --level_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int& level_;
};

// Tracks depth in two ways. The depth argument counts lists only and picks the bullet, while
// blockNesting_ counts quotes and lists together and triggers the flat layout. A list in a quote
// in a list therefore has depth 1 but is reached with blockNesting_ at 2.
class Renderer {
 public:
  explicit Renderer(const Options& o) : background_(o.background), theme_(themeFor(o.background)) {}

  // The blocks of a container, one empty line between two blocks unless tight.
  Lines blocks(cmark_node* parent, int width, bool tight, int depth) {
    Lines out;
    bool first = true;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      Lines b = block(n, width, depth);
      // Skipped before first is cleared, so a block that lays out to nothing leaves no stray empty
      // line.
      if (b.empty()) continue;
      if (!first && !tight) out.emplace_back();
      first = false;
      for (auto& l : b) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  Lines block(cmark_node* n, int width, int depth) {
    // Tested before the node type, so even a paragraph or table inside 32 containers becomes plain
    // text. Quotes and lists are not entered from here on, which is what bounds the recursion
    // between block and blocks.
    if (blockNesting_ >= kMaxBlockNesting) {
      std::vector<Span> spans;
      flatSpans(n, Attrs{}, spans);
      return Wrap(spans, width);
    }
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: return Wrap(inlineSpans(n), width);
      case CMARK_NODE_HEADING: return heading(n, width);
      case CMARK_NODE_CODE_BLOCK: return codeBlock(n);
      case CMARK_NODE_HTML_BLOCK: return literalLines(n);
      case CMARK_NODE_THEMATIC_BREAK: return {Styled(repeat("─", std::min(width, 80)), theme_.rule)};
      case CMARK_NODE_BLOCK_QUOTE: return quote(n, width, depth);
      case CMARK_NODE_LIST: return list(n, width, depth);
      default: break;
    }
    if (typeName(n) == "table") return table(n, width);
    // Anything else the parser may produce: its text, so nothing is lost.
    return Wrap(inlineSpans(n), width);
  }

  Lines heading(cmark_node* n, int width) {
    const int level = cmark_node_get_heading_level(n);
    // The marker is rebuilt from the level, so level 3 starts with "### ", and it is wrapped
    // together with the title as one run.
    std::vector<Span> spans{{repeat("#", level) + " ", theme_.heading}};
    collectInlines(n, theme_.heading, spans);
    return Wrap(spans, width);
  }

  // Takes no width because code is split only at its own line feeds; a long line may run past the
  // width.
  Lines codeBlock(cmark_node* n) {
    std::string code = safeText(cmark_node_get_literal(n), "    ");
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::string info = safeText(cmark_node_get_fence_info(n));
    // The info string can hold more than the language: "go {x}" and "go{x}" both give "go".
    // Without a blank or brace, npos makes substr keep the whole string.
    std::string language = info.substr(0, info.find_first_of(" {"));
    std::string shown = code;
    if (display::ColorEnabled() && !code.empty()) {
      // The trailing line feeds were trimmed above, so one is put back for the highlighter and
      // trimmed from its result, or the loop below would add an empty line. When the highlighter
      // yields nothing, the plain code stays in shown.
      if (auto h = HighlightCode(code + "\n", language, background_)) {
        shown = std::move(*h);
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
      }
    }
    Lines out;
    std::size_t start = 0;
    // Runs at least once, so an empty code block still gives one empty line. Empty lines get no
    // indent, which avoids trailing blanks.
    for (;;) {
      std::size_t nl = shown.find('\n', start);
      std::string_view line = std::string_view(shown).substr(start, nl == std::string::npos ? nl : nl - start);
      out.push_back(line.empty() ? std::string() : "  " + std::string(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // Shows an HTML block as its source, one output line per source line and without wrapping.
  Lines literalLines(cmark_node* n) {
    std::string text = safeText(cmark_node_get_literal(n), "    ");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    Lines out;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = text.find('\n', start);
      out.push_back(Styled(text.substr(start, nl == std::string::npos ? nl : nl - start), theme_.url));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  Lines quote(cmark_node* n, int width, int depth) {
    NestingLevel level(blockNesting_);
    // The bar and its blank take two cells. The floor of 1 matters when quotes nest in a narrow
    // width: starting from 10, the fifth quote would leave 0 for its children.
    Lines inner = blocks(n, std::max(1, width - 2), false, depth);
    const std::string bar = Styled("│", theme_.rule);
    for (auto& l : inner) l = l.empty() ? bar : bar + " " + l;
    return inner;
  }

  Lines list(cmark_node* n, int width, int depth) {
    NestingLevel level(blockNesting_);
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    const int start = cmark_node_get_list_start(n);
    const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
    int items = 0;
    for (cmark_node* it = cmark_node_first_child(n); it; it = cmark_node_next(it)) ++items;
    static const char* const kBullets[] = {"•", "◦", "▪"};
    // The last number is the widest, so the items are counted before any marker is built. Three
    // items from 8 end at 10: two digits, the delimiter and a blank make 4 cells, and the first
    // marker is padded to " 8. ".
    const int markerWidth = ordered ? static_cast<int>(std::to_string(start + std::max(0, items - 1)).size()) + 2 : 2;

    Lines out;
    int index = 0;
    for (cmark_node* it = cmark_node_first_child(n); it; it = cmark_node_next(it), ++index) {
      std::string marker;
      if (ordered) {
        std::string num = std::to_string(start + index) + delim;
        marker = std::string(markerWidth - 1 - num.size(), ' ') + num + " ";
      } else {
        // The third bullet also serves all deeper levels.
        marker = std::string(kBullets[std::min(depth, 2)]) + " ";
      }
      Lines body = blocks(it, std::max(1, width - markerWidth), tight, depth + 1);
      // An item without content still needs a line to carry its marker.
      if (body.empty()) body.emplace_back();
      if (index > 0 && !tight) out.emplace_back();
      const std::string indent(markerWidth, ' ');
      for (std::size_t k = 0; k < body.size(); ++k) {
        if (k == 0) {
          out.push_back(Styled(marker, theme_.bullet) + body[k]);
        } else {
          out.push_back(body[k].empty() ? std::string() : indent + body[k]);
        }
      }
    }
    return out;
  }

  Lines table(cmark_node* n, int width) {
    // At least one column keeps w non-empty, which dereferencing the result of max_element below
    // relies on.
    const int cols = std::max<int>(1, cmark_gfm_extensions_get_table_columns(n));
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<std::vector<Span>>> rows;
    std::vector<bool> header;
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
      const bool isHeader = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
      std::vector<std::vector<Span>> cells;
      for (cmark_node* c = cmark_node_first_child(r); c && static_cast<int>(cells.size()) < cols; c = cmark_node_next(c)) {
        std::vector<Span> spans;
        collectInlines(c, isHeader ? theme_.tableHeader : Attrs{}, spans);
        cells.push_back(std::move(spans));
      }
      // Rows with too few cells are filled with empty ones, and the loop above stops at cols, so
      // the code below can index each row by column.
      cells.resize(cols);
      rows.push_back(std::move(cells));
      header.push_back(isHeader);
    }

    // Natural widths, then the widest columns give way until the table fits.
    std::vector<int> w(cols, 1);
    for (const auto& r : rows)
      for (int c = 0; c < cols; ++c) w[c] = std::max(w[c], SpansWidth(r[c]));
    // Each column costs a bar and two blanks, and one more bar closes the row: two columns take 7
    // cells, so a width of 40 leaves 33 for text.
    const int avail = width - (3 * cols + 1);
    int total = 0;
    for (int x : w) total += x;
    // Takes one cell at a time from whichever column is widest, so narrow columns are spared: 20
    // and 5 with 15 available become 10 and 5. It gives up once the widest is down to 3, so a
    // table with many columns can still exceed the width.
    while (total > avail) {
      auto widest = std::max_element(w.begin(), w.end());
      if (*widest <= 3) break;
      --*widest;
      --total;
    }

    auto edge = [&](const char* left, const char* mid, const char* right) {
      std::string s = left;
      for (int c = 0; c < cols; ++c) {
        if (c > 0) s += mid;
        // The two extra cells match the blanks around the cell text and keep the junctions in line
        // with the bars.
        s += repeat("─", w[c] + 2);
      }
      s += right;
      return Styled(s, theme_.border);
    };
    const std::string bar = Styled("│", theme_.border);
    Lines out{edge("┌", "┬", "┐")};
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<Lines> cellLines(cols);
      std::size_t height = 1;
      for (int c = 0; c < cols; ++c) {
        cellLines[c] = Wrap(rows[r][c], w[c]);
        height = std::max(height, cellLines[c].size());
      }
      for (std::size_t k = 0; k < height; ++k) {
        std::string line = bar;
        for (int c = 0; c < cols; ++c) {
          const std::string text = k < cellLines[c].size() ? cellLines[c][k] : std::string();
          // Padding is counted in cells, not bytes: "日本語" has nine bytes but fills six cells. The
          // floor of 0 prevents a negative count from turning into a huge string length.
          const int pad = std::max(0, w[c] - display::CellWidth(text));
          int left = 0;
          if (align && align[c] == 'r') left = pad;
          // An odd remainder goes to the right: a pad of 5 gives 2 before the text and 3 after it.
          if (align && align[c] == 'c') left = pad / 2;
          line += " " + std::string(left, ' ') + text + std::string(pad - left, ' ') + " " + bar;
        }
        out.push_back(std::move(line));
      }
      // The separator needs a row below it; a table with only a header goes straight to the bottom
      // edge.
      if (header[r] && r + 1 < rows.size()) out.push_back(edge("├", "┼", "┤"));
    }
    out.push_back(edge("└", "┴", "┘"));
    return out;
  }

  std::vector<Span> inlineSpans(cmark_node* n) {
    std::vector<Span> spans;
    collectInlines(n, Attrs{}, spans);
    return spans;
  }

  // The plain text of a node's inline content (to compare a link with its URL).
  static void plainText(cmark_node* n, std::string& out) {
    cmark_iter* it = cmark_iter_new(n);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* c = cmark_iter_get_node(it);
      if (ev == CMARK_EVENT_ENTER && c != n) {
        if (const char* lit = cmark_node_get_literal(c)) out += lit;
      }
    }
    cmark_iter_free(it);
  }

  void collectInlines(cmark_node* parent, const Attrs& attrs, std::vector<Span>& out) {
    // At the limit the children keep the style reached so far, but emphasis further in adds
    // nothing. The outermost call for a paragraph already uses one of the 32 levels.
    if (inlineNesting_ >= kMaxInlineNesting) {
      for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) flatSpans(n, attrs, out);
      return;
    }
    NestingLevel level(inlineNesting_);
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      // Each child starts from a fresh copy, so the style of one does not leak into its siblings.
      Attrs a = attrs;
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT: out.push_back({safeText(cmark_node_get_literal(n)), a}); break;
        case CMARK_NODE_HTML_INLINE: {
          // A tag may span lines; inside a paragraph its line feed is a blank, as a
          // soft break is, or the line would leave the quote bar or list indent.
          std::string html = safeText(cmark_node_get_literal(n));
          std::replace(html.begin(), html.end(), '\n', ' ');
          out.push_back({std::move(html), a});
          break;
        }
        case CMARK_NODE_SOFTBREAK: out.push_back({" ", a}); break;
        case CMARK_NODE_LINEBREAK: out.push_back({"\n", a}); break;
        case CMARK_NODE_CODE: {
          Attrs c = theme_.code;
          // Inline code keeps its own colour and takes over only bold from the text around it.
          c.bold = c.bold || a.bold;
          out.push_back({safeText(cmark_node_get_literal(n)), c});
          break;
        }
        case CMARK_NODE_EMPH:
          a.italic = true;
          collectInlines(n, a, out);
          break;
        case CMARK_NODE_STRONG:
          a.bold = true;
          collectInlines(n, a, out);
          break;
        case CMARK_NODE_LINK: link(n, a, out, false); break;
        case CMARK_NODE_IMAGE: link(n, a, out, true); break;
        default:
          if (typeName(n) == "strikethrough") a.strike = true;
          collectInlines(n, a, out);
          break;
      }
    }
  }

  void link(cmark_node* n, const Attrs& attrs, std::vector<Span>& out, bool image) {
    const std::string url = safeText(cmark_node_get_url(n));
    std::string raw;
    plainText(n, raw);
    const std::string text = display::StripControls(raw);
    // Of the surrounding style only bold and italic carry over; colour and underline come from the
    // theme.
    Attrs a = theme_.link;
    a.bold = attrs.bold;
    a.italic = attrs.italic;
    // An image's alternative text is its child content, so it is collected just as a link's text
    // is, with the label and bracket in the surrounding style.
    if (image) out.push_back({"[image: ", attrs});
    collectInlines(n, a, out);
    if (image) out.push_back({"]", attrs});
    // Autolinks and links whose text is their address need not repeat it.
    if (!url.empty() && url != text && url != "mailto:" + text) out.push_back({" (" + url + ")", theme_.url});
  }

  display::Background background_;
  Theme theme_;
  int blockNesting_ = 0;   // quotes and lists around the block being laid out
  int inlineNesting_ = 0;  // inline containers around the inline being collected
};

// With these deleters unique_ptr frees the C objects on each return path of Render, the early
// failures included.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

Result<std::string> Render(std::string_view markdown, const Options& options) {
  static std::once_flag registered;
  // cmark keeps its extension registry for the whole process, so registration runs once even when
  // several threads render at the same time.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return Fail("markdown: cannot create the parser");
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext) return Fail(std::string("markdown: extension ") + name + " is missing");
    cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  // Capped before parsing, because the limits in Renderer act on a finished tree and cannot reduce
  // the parser's own work on deep nesting.
  const std::string text = CapNesting(markdown);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Fail("markdown: the parser returned no document");

  Renderer r(options);
  std::string out;
  // An empty document yields no lines and so an empty string.
  for (const std::string& line : r.blocks(doc.get(), std::max(10, options.width), false, 0)) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kest::markdown
