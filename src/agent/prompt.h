// The system prompt: the fixed rules for the model, then the machine environment,
// the project root with its current file tree and the project context. It is
// built by Agent::systemPrompt for every attempt of every model request, so the
// tree always shows the files as they are at that moment.
#pragma once

#include <string_view>

namespace kest::agent {

// The fixed rules that open every system prompt; they end with an empty line.
std::string_view rulesText();

}  // namespace kest::agent
