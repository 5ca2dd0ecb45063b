// The web apps whose conversations the browser extension may capture. Each is
// matched by its exact host: no port, no other letter case, no subdomain.
#pragma once

#include <string_view>

namespace kest::browserbridge {

inline constexpr std::string_view kChatGPTHost = "chatgpt.com";
inline constexpr std::string_view kClaudeHost = "claude.ai";

struct WebApp {
  std::string_view Provider;    // the archive provider of its captures
  std::string_view Host;        // the page host, matched exactly
  std::string_view PathPrefix;  // a saved conversation's path starts with it
};

inline constexpr WebApp kWebApps[] = {
    {"chatgpt", kChatGPTHost, "/c/"},
    {"claude", kClaudeHost, "/chat/"},
};

}  // namespace kest::browserbridge
