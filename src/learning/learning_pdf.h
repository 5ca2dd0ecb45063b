// Learning documents (Markdown files in .kest/learnings with a small front matter)
// and their A4 PDF form: a title block, the body laid out in Inter and JetBrains
// Mono, and "n / N" at the foot of every page; a combined file starts with a
// contents page. The layout is in points from the top left of the page.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kest::learning {

struct LearningDoc {
  std::string fileName;  // slug + ".md"
  std::string slug;
  std::string topic;  // from the front matter only
  std::string date;   // date, session and related: from anywhere in the file
  std::string session;
  std::string related;
  std::string body;  // the text after the front matter, trimmed
};

// The front matter (from the opening "---" line to the closing one, both included)
// and the body after it. Without an opening or a closing "---" line the front
// matter is empty and the whole text is the body. The body is not trimmed here.
std::pair<std::string, std::string> extractFrontMatterAndBody(std::string_view text);

// The rest of the first line that starts with key, ':' and a blank, trimmed; ""
// when no line does.
std::string parseFrontMatterField(std::string_view text, std::string_view key);

// Reads <dir>/<slug>.md, a regular file: a link, named or found by listing the
// folder, is not followed. A missing file is `learning "<slug>" not found in
// .kest/learnings/`; a link, FIFO or device "reading <slug>.md: not a regular
// file"; other failures "reading <slug>.md: <cause>".
Result<LearningDoc> loadLearning(const std::string& dir, std::string_view slug);

// Every "*.md" file of dir that is not a directory, by name. A file that fails to
// load is reported on out as "  ⚠  skipping <name>: <error>" and left out.
Result<std::vector<LearningDoc>> loadAllLearnings(const std::string& dir, std::ostream& out);

// The page each document starts on in a combined PDF, by a rough estimate from its
// line count (37 lines a page), the contents page being page 1.
std::vector<int> estimatePageStarts(const std::vector<LearningDoc>& docs);

// Writes the PDF of one document, or of all of them behind a contents page, to path.
Status exportSinglePDF(const std::string& path, const LearningDoc& doc);
Status exportCombinedPDF(const std::vector<LearningDoc>& docs, const std::string& path);

}  // namespace kest::learning
