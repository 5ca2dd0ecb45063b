// Snapshot identities and the figures shown with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kest::snapshot {

// YYYYMMDDhhmmss of t (as given, local time for new snapshots), "-", and 8
// lower-case hexadecimal digits of 4 random bytes: 23 characters.
std::string SnapshotID(const kest::Time& t);

// Whether name has the form SnapshotID gives: 14 digits, "-", 8 lower-case
// hexadecimal digits.
bool IsSnapshotID(std::string_view name);

// An ID holding "-" and at least 20 characters long: its first 19 (the time, "-"
// and 4 digits); any other value over 8 characters: its first 8 (a commit hash);
// shorter values as they are.
std::string ShortID(std::string_view id);

// "%d B" below 1024, else "%.1f %ciB" with the unit (K, M, G, T, P, E) the largest
// power of 1024 whose whole-number quotient is at least 1.
std::string FormatBytes(std::int64_t n);

}  // namespace kest::snapshot
