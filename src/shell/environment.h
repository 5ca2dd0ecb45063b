// The environment a child process starts with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::shell {

// Variables that hold a provider's key: no child process ever sees them.
inline constexpr std::array<std::string_view, 5> kProviderKeyVariables = {
    "KEST_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"};

// env ("NAME=value" entries), or this process's environment when absent, with the
// provider-key variables removed and each name kept once, with the value of its
// last entry (callers append overrides such as CGO_ENABLED=0, and the C library's
// getenv would read the first). Entries keep the order of their last occurrence;
// entries without "=" are dropped.
std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env);

}  // namespace kest::shell
