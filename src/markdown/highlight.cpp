/*
 * Colours a code block for the terminal by running it through a Source-highlight engine on string
 * streams. HighlightCode turns away unsuitable input first, then takes the lock, fetches the
 * engine of the theme and maps the language to its definition file. The engines live in a shared
 * table and stay there for later calls. Any failure ends as an empty result, not as an exception.
 */
#include "markdown/highlight.h"

#include <srchilite/langmap.h>
#include <srchilite/sourcehighlight.h>

#include <memory>
#include <mutex>
#include <sstream>

#include "base/text.h"

namespace kest::markdown {

namespace {

constexpr const char* kDataDir = "/usr/share/source-highlight";

struct Highlighter {
  std::unique_ptr<srchilite::SourceHighlight> engine;
  std::unique_ptr<srchilite::LangMap> languages;
  bool broken = false;  // building it failed once; do not try again
};

// Held for the whole lookup and highlighting run, because the engines in themes are shared by all
// callers.
std::mutex mu;
Highlighter themes[2];

// The caller must hold mu: this may fill the slot, and the reference returned points into the
// shared table.
Highlighter& highlighterFor(display::Background background) {
  Highlighter& h = themes[background == display::Background::Light ? 1 : 0];
  if (h.engine || h.broken) return h;
  try {
    // 256 colours read well on a dark background; the 16-colour theme uses darker
    // tones that suit a light one.
    const bool light = background == display::Background::Light;
    auto engine = std::make_unique<srchilite::SourceHighlight>(light ? "esc.outlang" : "esc256.outlang");
    engine->setDataDir(kDataDir);
    engine->setStyleFile(light ? "esc.style" : "esc256.style");
    auto languages = std::make_unique<srchilite::LangMap>(kDataDir, "lang.map");
    languages->open();
    // Stored only once every step that can throw is done, so a slot with an engine also has its
    // language map; HighlightCode tests the engine alone.
    h.engine = std::move(engine);
    h.languages = std::move(languages);
  } catch (...) {
    h.broken = true;
  }
  return h;
}

}  // namespace

std::optional<std::string> HighlightCode(std::string_view code, std::string_view language,
                                         display::Background background) {
  if (language.empty() || code.size() > kMaxHighlightBytes) return std::nullopt;
  std::lock_guard lock(mu);
  Highlighter& h = highlighterFor(background);
  if (!h.engine) return std::nullopt;
  try {
    const std::string langFile = h.languages->getMappedFileName(ToLowerASCII(language));
    if (langFile.empty()) return std::nullopt;
    std::istringstream in{std::string(code)};
    std::ostringstream out;
    h.engine->highlight(in, out, langFile);
    return out.str();
  } catch (...) {
    // A failure on one block does not mark the theme broken, so the next block still gets its try.
    return std::nullopt;
  }
}

}  // namespace kest::markdown
