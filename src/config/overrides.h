// The provider settings given as persistent flags of the root command. Each is empty
// unless its flag was given; only the provider resolution reads them.
#pragma once

#include <string>

namespace kest::config {

struct ProviderOverrides {
  std::string provider;  // --provider
  std::string baseURL;   // --base-url
  std::string model;     // --model
  std::string apiKey;    // --api-key
};

const ProviderOverrides& providerOverrides();
// Set by the command tree after parsing, before the action runs.
void setProviderOverrides(ProviderOverrides overrides);

}  // namespace kest::config
