#include "search/evidence_text.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"

namespace kest::search {

namespace {

struct Markers {
  RE2 tool;
  RE2 role;

  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  Markers()
      : tool(R"(^\[\d+\]\s+tool\b)", options()),
        role(R"(^\[\d+\]\s+(user|assistant):\s*)", options()) {}
};

// Compiled once for the life of the process; built before main so that no search
// pays for it and no two threads race to build it.
const Markers& markers() {
  static const Markers m;
  return m;
}
[[maybe_unused]] const Markers& kMarkersAtStart = markers();

constexpr std::array<std::string_view, 3> kContextBlocks = {
    "<environment_context>",
    "<permissions instructions>",
    "<skills_instructions>",
};

}  // namespace

std::string_view EvidenceText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return t;
  if (t.front() == '[') {
    // Both markers begin with a bracketed number; most texts are spared the regex.
    const Markers& m = markers();
    re2::StringPiece input(t.data(), t.size());
    if (RE2::PartialMatch(input, m.tool)) return {};
    if (RE2::Consume(&input, m.role)) {
      return std::string_view(input.data(), input.size());
    }
    return t;
  }
  if (t.front() == '<') {
    for (std::string_view block : kContextBlocks) {
      if (t.starts_with(block)) return {};
    }
  }
  return t;
}

}  // namespace kest::search
