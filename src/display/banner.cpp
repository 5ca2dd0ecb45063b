/*
 * Both public forms run through one builder, so the styled and the plain banner can differ only in
 * the styling around the art lines and the tagline.
 */
#include "display/banner.h"

#include "display/style.h"
#include "display/styles.h"

namespace kest::display {

const std::array<std::string_view, 6> bannerLines = {
    "██╗  ██╗███████╗███████╗████████╗",
    "██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝",
    "█████╔╝ █████╗  ███████╗   ██║   ",
    "██╔═██╗ ██╔══╝  ╚════██║   ██║   ",
    "██║  ██╗███████╗███████║   ██║   ",
    "╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ",
};

// build indexes this array with the positions of bannerLines, so the two must stay the same
// length.
const std::array<std::string_view, 6> bannerGradient = {
    "#22d3ee", "#38bdf8", "#60a5fa", "#818cf8", "#a78bfa", "#c084fc",
};

namespace {

std::string tagline(std::string_view version) {
  if (version.empty() || version == "dev") return std::string(bannerTagline);
  // Only one v goes, because one is put back below: "v0.10.0" stays "v0.10.0" and "vv1" stays
  // "vv1".
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string s = "v";
  s += version;
  s += " · ";
  s += bannerTagline;
  return s;
}

std::string build(std::string_view version, bool styled) {
  std::string out = "\n";
  for (std::size_t i = 0; i < bannerLines.size(); ++i) {
    out += "  ";
    out += styled ? Style().Foreground(bannerGradient[i]).Render(bannerLines[i]) : std::string(bannerLines[i]);
    out += "\n";
  }
  out += "  ";
  out += styled ? DimStyle.Render(tagline(version)) : tagline(version);
  out += "\n";
  return out;
}

}  // namespace

std::string Banner(std::string_view version) { return build(version, true); }

std::string BannerPlain(std::string_view version) { return build(version, false); }

}  // namespace kest::display
