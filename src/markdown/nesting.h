// A bound on how deeply Markdown text nests block quotes and lists, applied to the
// text before it is parsed.
//
// The parser checks every open container on every line it reads, so its time grows
// with lines × depth: a reply or a learning of 300 KB that opens 100,000 quotes on
// one line and continues them lazily for the rest keeps it busy for half a minute.
// Capping the depth first keeps that product small whatever the text.
//
// The bound is applied per line, to the quote markers (">") and list markers ("-",
// "+", "*", "1." or "1)") at its start. Each such marker counts one level, and so
// does every two columns of indentation among them, the blank that ends a marker
// aside: a quote continues only on a line with its ">", a list item only on a line
// indented by at least two columns, so what is written on a line bounds the depth
// it can reach. Markers that would open levels past the cap are removed, so what
// follows them stays in the deepest level kept. A thematic break ("- - -",
// "* * *") is no list: it ends the markers of its line and is kept.
#pragma once

#include <string>
#include <string_view>

namespace kest::markdown {

// Quote and list levels kept: far beyond what a document means, small enough that
// lines × depth stays near the size of the text.
inline constexpr int kMaxNesting = 32;

// The text without the quote and list markers that would open levels past
// maxDepth; the text unchanged when none would.
std::string CapNesting(std::string_view markdown, int maxDepth = kMaxNesting);

}  // namespace kest::markdown
