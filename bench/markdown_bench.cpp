// markdown_bench: the chat's Markdown rendering against cmark-gfm's own HTML
// rendering plus the same highlighter on its code blocks, in one run.
//   markdown_bench [bytes=1048576] [--runs N]
//
// A deterministic reply of about the given size: headings, paragraphs with
// emphasis, code spans and links, nested lists, tables, and fenced code blocks (Go,
// Python, JavaScript) making up about a fifth of the bytes. Ours renders it for
// the terminal at width 100 (wrapping at 96, colour on, code highlighted); the
// reference parses it with the same extensions, renders HTML and highlights each
// code block with the same highlighter.
//
// Figure (the target in brackets):
//   render   ours / reference                                     [<= 5]
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "bench_util.h"
#include "display/style.h"
#include "markdown/highlight.h"
#include "markdown/render.h"

namespace {

using kest::bench::best;

const char* const kWords[] = {"the", "parser", "reads", "each", "header", "before", "it", "checks", "bounds",
                              "and", "returns", "an", "error", "when", "buffer", "is", "short", "so", "callers",
                              "retry", "with", "more", "data", "from", "stream"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    const int k = static_cast<int>(rng() % 25);
    switch (rng() % 12) {
      case 0: s += "**" + std::string(kWords[k]) + "**"; break;
      case 1: s += "`" + std::string(kWords[k]) + "()`"; break;
      case 2: s += "[" + std::string(kWords[k]) + "](https://example.com/" + kWords[k] + ")"; break;
      default: s += kWords[k];
    }
  }
  return s;
}

std::string code(std::mt19937& rng, std::string& lang) {
  static const char* const kLangs[] = {"go", "python", "javascript"};
  lang = kLangs[rng() % 3];
  std::string s;
  for (int i = 0; i < 20; ++i) {
    if (lang == "go") {
      s += "func parse" + std::to_string(i) + "(b []byte) (int, error) {\n\tif len(b) < " + std::to_string(i) +
           " {\n\t\treturn 0, errShort // \"too short\"\n\t}\n\treturn int(b[0]), nil\n}\n";
    } else if (lang == "python") {
      s += "def parse_" + std::to_string(i) + "(b):\n    if len(b) < " + std::to_string(i) +
           ":\n        raise ValueError('too short')  # checked\n    return b[0]\n";
    } else {
      s += "function parse" + std::to_string(i) + "(b) {\n  if (b.length < " + std::to_string(i) +
           ") throw new Error('too short'); // checked\n  return b[0];\n}\n";
    }
  }
  return s;
}

std::string reply(std::size_t size) {
  std::mt19937 rng(3);
  std::string md, codeBytes;
  std::size_t codeTotal = 0;
  for (int section = 1; md.size() < size; ++section) {
    md += "## Section " + std::to_string(section) + ": " + words(rng, 4) + "\n\n";
    md += words(rng, 60) + "\n\n";
    for (int i = 0; i < 4; ++i) {
      md += "- " + words(rng, 12) + "\n";
      if (i == 1) md += "  1. " + words(rng, 8) + "\n  2. " + words(rng, 8) + "\n";
    }
    md += "\n| step | owner | status |\n|---|:---:|---:|\n";
    for (int r = 0; r < 5; ++r) md += "| " + words(rng, 5) + " | " + words(rng, 1) + " | done |\n";
    md += "\n";
    // A fifth of the bytes is fenced code.
    while (codeTotal * 5 < md.size()) {
      std::string lang;
      std::string c = code(rng, lang);
      codeTotal += c.size();
      md += "```" + lang + "\n" + c + "```\n\n";
    }
  }
  return md;
}

std::size_t reference(const std::string& md) {
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  std::size_t total = std::strlen(html);
  free(html);
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_CODE_BLOCK) {
      std::string info = cmark_node_get_fence_info(n);
      auto h = kest::markdown::HighlightCode(cmark_node_get_literal(n), info, kest::display::Background::Dark);
      total += h ? h->size() : 0;
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 1 << 20;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      size = static_cast<std::size_t>(std::atoll(argv[i]));
    }
  }
  cmark_gfm_core_extensions_ensure_registered();
  kest::display::SetColorEnabled(true);
  const std::string md = reply(size);

  std::size_t oursBytes = 0, refBytes = 0;
  // One warm-up each: the highlighter loads its language files once.
  reference(md);
  const double ref = best(runs, [&] { refBytes = reference(md); });
  const double ours = best(runs, [&] {
    auto r = kest::markdown::Render(md, {96, kest::display::Background::Dark});
    oursBytes = r ? r->size() : 0;
  });
  std::printf("render     %zu bytes of Markdown: ours %.1f ms, reference %.1f ms, ratio %.2f [<= 5]\n", md.size(),
              ours * 1e3, ref * 1e3, ours / ref);
  return oursBytes == 0 || refBytes == 0;
}
