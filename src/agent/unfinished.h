// Whether a text answer reads as if the model meant to go on working.
#pragma once

#include <string_view>

namespace kest::agent {

// True when the trimmed text is empty or ends with ":", or when its last 240
// bytes, lower-cased, announce more work ("let me ", "i'll ", "next, i " …).
bool looksUnfinished(std::string_view text);

}  // namespace kest::agent
