// How deeply a TOML text nests, found by a light scan before the text meets the
// TOML library.
//
// The library limits nested arrays and inline tables, but follows a dotted key or a
// table header of any length, and builds and tears down the resulting tables by
// recursion: a header of some 50,000 parts exhausts the stack. Settings files are
// a few levels deep, so anything near the limit here is not a settings file.
//
// The scan knows TOML's lexical shape only: strings (basic, literal, multi-line),
// comments, headers, keys and the brackets of values. It does not validate; text
// it cannot follow is left for the library to reject.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kest {

// Levels a TOML text may nest: each part of a header or a dotted key is one level,
// as is each array or inline table a value opens, counted along any path from the
// document's root.
inline constexpr std::size_t kMaxTomlDepth = 128;

// Fails with "line N: keys and tables nest more than 128 levels deep" at the
// first place where text goes deeper than maxDepth.
Status CheckTomlDepth(std::string_view text, std::size_t maxDepth = kMaxTomlDepth);

}  // namespace kest
