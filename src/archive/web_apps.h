// The web apps whose conversations the browser extension may capture. Each is
// matched by its exact host: no port, no other letter case, no subdomain. The
// browser host accepts only their addresses and the compact pack recognises the
// captures it stored by them.
#pragma once

#include <string>
#include <string_view>

namespace kest::archive {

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

// The address of a saved conversation of app: https://<host><path prefix>.
inline std::string ConversationURLPrefix(const WebApp& app) {
  std::string prefix = "https://";
  prefix.append(app.Host);
  prefix.append(app.PathPrefix);
  return prefix;
}

}  // namespace kest::archive
