#include "engine/mask.h"

namespace kest::engine {

std::string MaskKey(std::string_view text, std::string_view key) {
  if (key.size() <= 8) return std::string(text);
  std::string masked;
  masked.append(key.substr(0, 4));
  masked.append("\u2026");
  masked.append(key.substr(key.size() - 4));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(key, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(masked);
    pos = hit + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kest::engine
