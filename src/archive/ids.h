// Stable identities for archived records and the one role vocabulary.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kest::archive {

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the parts joined by
// one NUL byte. The same parts always give the same ID.
std::string stableID(std::initializer_list<std::string_view> parts);

// "user" for user/human, "assistant" for assistant/ai/bot, "tool", "system", and
// "unknown" for everything else (the empty role included). Compared after
// lower-casing only, never trimmed; it never yields "memory".
std::string normalizeRole(std::string_view role);

}  // namespace kest::archive
