// Number formatting for people (never through a locale).
#pragma once

#include <cstdint>
#include <string>

namespace kest::display {

// Decimal with comma thousands separators: 1234 -> "1,234", 999 -> "999". A negative
// number keeps its sign in front of the grouped digits.
std::string FormatCommas(std::int64_t n);

}  // namespace kest::display
