// The short model list of /models and of /model without an argument: the
// provider's curated models only, so the chat never waits on the network.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/engine_settings.h"

namespace kest::chat {

// The provider settings in force for the project (its pinned model counting as
// the model in force) and whether a provider is configured at all; the error is
// that of loading the user configuration. The command layer resolves them.
using resolvedEngine = Result<std::pair<config::engineSettings, bool>>;

// The curated models of the resolved provider that match query, at most 8, one a
// line: "*" for the model in force, "+" for a recommended one, then the id and
// " - " and the name when it has one; then a line on how to switch. No trailing
// line feed. A load error, no configured provider or no match gives a single
// sentence instead.
std::string formatInlineModelSuggestions(const resolvedEngine& resolved, std::string_view query);

}  // namespace kest::chat
