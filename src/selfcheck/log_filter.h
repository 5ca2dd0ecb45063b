// Dropping warning-only lines from a build log.
#pragma once

#include <string>
#include <string_view>

namespace kest::selfcheck {

// The log without the lines whose lower-case form mentions "warning" but not
// "error", or " warnings" but not " errors" ("warning: unused import" and
// "2 warnings, 1 error" go; "error: 2 warnings treated as errors" stays).
std::string FilterBuildOutput(std::string_view log);

}  // namespace kest::selfcheck
