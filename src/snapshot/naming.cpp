/*
 * Builds and checks the IDs of snapshots, shortens IDs and commit hashes for display, and formats
 * byte counts.
 */
#include "snapshot/naming.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/hash.h"

namespace kest::snapshot {

std::string SnapshotID(const kest::Time& t) { return t.Format("20060102150405") + "-" + RandomHex(4); }

bool IsSnapshotID(std::string_view name) {
  // The length test comes first, so the index and both substr calls stay in range.
  if (name.size() != 23 || name[14] != '-') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  const std::string_view time = name.substr(0, 14), random = name.substr(15);
  return std::all_of(time.begin(), time.end(), digit) && std::all_of(random.begin(), random.end(), hex);
}

std::string ShortID(std::string_view id) {
  // Keeps the 14-digit time, the dash and four hex digits; a Git hash has no dash and is cut to 8.
  if (id.find('-') != std::string_view::npos && id.size() >= 20) return std::string(id.substr(0, 19));
  if (id.size() > 8) return std::string(id.substr(0, 8));
  return std::string(id);
}

std::string FormatBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  // For 1048576, q starts at 1024, so one pass gives "1.0 MiB"; the largest int64 stops at exp 5,
  // 'E'.
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace kest::snapshot
