// Servers sometimes echo the API key back in an error body or a stream error, and
// those texts reach the screen and files. Every text taken from a provider's server
// passes through MaskKey before it leaves the engine.
#pragma once

#include <string>
#include <string_view>

namespace kest::engine {

// text with every occurrence of key replaced by its first 4 bytes, "…" and its last
// 4 bytes. Keys of 8 bytes or fewer are left alone, so short local placeholders
// ("ollama", "x") do not mangle ordinary words.
std::string MaskKey(std::string_view text, std::string_view key);

}  // namespace kest::engine
