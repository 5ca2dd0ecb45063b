// The model catalogue: a short curated list per provider, merged with the
// provider's live list from its OpenAI-compatible model-list endpoint.
// `kest models`, `kest model` and the chat's /model use it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/engine_settings.h"

namespace kest::config {

struct modelInfo {
  std::string ID;        // the id sent to the provider
  std::string Name;      // display name; may be empty for live rows
  std::string Provider;  // the provider the row belongs to
  std::string Source;    // "curated" or "live"
  bool Recommended = false;
  bool operator==(const modelInfo&) const = default;
};

// The curated rows of provider (table order, Source "curated"); a provider without
// rows gets the single row "model-id" named "Custom model".
std::vector<modelInfo> curatedProviderModels(std::string_view provider);

// The curated rows, merged with the live list when allowed and the provider is not
// Anthropic (which is never asked). A failed fetch leaves the curated rows and
// returns its error beside them.
std::pair<std::vector<modelInfo>, std::optional<Error>> availableModels(const Context& ctx, bool allowLive,
                                                                        const engineSettings& settings);

// GET <base>/models with the key as a bearer token, within 8 s for the whole
// exchange, proxy variables honoured; the live rows sorted. Texts from the server,
// the rows' ids and names included, have the key masked.
Result<std::vector<modelInfo>> fetchProviderModels(const Context& ctx, const engineSettings& settings);

// The model-list URL of a base URL: trailing '/' removed from it and from its path,
// "/models" appended, the query kept.
Result<std::string> modelsEndpoint(std::string_view baseURL);

// Curated rows first; a live row with the same id (in any case) marks its curated
// row "live" and fills an empty name; other live rows are appended. Then sorted.
std::vector<modelInfo> mergeModels(const std::vector<modelInfo>& curated, const std::vector<modelInfo>& live);
// Stable: recommended rows first, then by lower-cased id.
void sortModels(std::vector<modelInfo>& rows);
// Rows whose lower-cased "<id> <name>" contains the lower-cased, trimmed query.
std::vector<modelInfo> filterModels(const std::vector<modelInfo>& rows, std::string_view query);
// The listing `kest models` prints, ending with a line break. The texts it shows
// from the server, the configuration and the command line are in the strip form.
std::string formatModelList(const std::vector<modelInfo>& rows, std::string_view query,
                            const std::optional<Error>& fetchError, const engineSettings& settings);

}  // namespace kest::config
