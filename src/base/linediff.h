// A line diff: the shortest edit script that turns one text into another, taken
// line by line. Lines are compared together with their line feed, so a last line
// that gains or loses its line feed is a changed line.
//
// Myers' O(ND) algorithm in its linear-space form (the middle snake, then both
// halves), after three cheap steps that never change the result's length: lines
// are interned to integers, the common head and tail are trimmed, and lines that
// occur in only one of the texts are set aside (they can never be matched, and
// leaving them out shortens the search a great deal when a change replaces lines
// by new ones).
//
// The search has a time budget. When it runs out, every part not yet worked out
// becomes a deletion of its old lines and an insertion of its new ones: the
// script is then still correct (it rebuilds both texts) but no longer minimal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

enum class DiffOp { Equal, Delete, Insert };

// One run of whole lines: Equal text is in both texts, Delete only in the old one,
// Insert only in the new one. Each run ends with a line feed except possibly the
// last run of a text that does not end with one.
struct DiffRun {
  DiffOp op;
  std::string text;
  bool operator==(const DiffRun&) const = default;
};

// The runs in text order: the Equal and Delete runs together spell the old text,
// the Equal and Insert runs the new one. Runs of one kind never follow each other,
// and inside each changed stretch the Delete run comes before the Insert run.
std::vector<DiffRun> LineDiff(std::string_view oldText, std::string_view newText,
                              std::chrono::nanoseconds budget = std::chrono::seconds(1));

// The same runs as views into oldText (Equal, Delete) and newText (Insert), for
// callers that only read them while both texts are alive: no copy of the texts.
struct DiffSlice {
  DiffOp op;
  std::string_view text;
};
std::vector<DiffSlice> LineDiffSlices(std::string_view oldText, std::string_view newText,
                                      std::chrono::nanoseconds budget = std::chrono::seconds(1));

}  // namespace kest
