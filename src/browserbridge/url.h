// Conversation page addresses: which web app a captured page belongs to and the
// one address every capture of that conversation is stored under.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::browserbridge {

struct CanonicalURL {
  std::string Provider;  // chatgpt or claude
  std::string URL;       // https://<host><prefix><identity>, no query or fragment
};

// Checks a conversation page's address and reduces it to its canonical form. The
// scheme must be https (any letter case) without user information; the host one of
// kWebApps exactly; the decoded path the app's prefix followed by 1 to 128 ASCII
// letters, digits and '-'. Errors are the texts the extension shows.
Result<CanonicalURL> canonical(std::string_view url);

}  // namespace kest::browserbridge
