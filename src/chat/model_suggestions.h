// The short model list of /models and of /model without an argument: the
// provider's curated models only, so the chat never waits on the network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kest::chat {

// The curated models of the provider in force for projectDir (its pinned model
// counting as the model in force) that match query, at most 8, one a line: "*"
// for the model in force, "+" for a recommended one, then the id and " - " and
// the name when it has one; then a line on how to switch. loaded is the user
// configuration or the error of loading it. No trailing line feed. A load error,
// no configured provider or no match gives a single sentence instead.
std::string formatInlineModelSuggestions(const Result<config::Config>& loaded, const std::string& projectDir,
                                         std::string_view query);

// The same with the user configuration loaded now.
std::string formatInlineModelSuggestions(const std::string& projectDir, std::string_view query);

}  // namespace kest::chat
