// The provider settings given as persistent flags of the root command. Each is empty
// unless its flag was given; the command layer passes them to the provider
// resolution, the only reader.
#pragma once

#include <string>

namespace kest::config {

struct ProviderOverrides {
  std::string provider;  // --provider
  std::string baseURL;   // --base-url
  std::string model;     // --model
  std::string apiKey;    // --api-key
};

}  // namespace kest::config
