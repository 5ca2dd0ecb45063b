/*
 * Holds one process-wide record; each set replaces it whole, visible through references already
 * handed out.
 */
#include "config/overrides.h"

namespace kest::config {

namespace {
ProviderOverrides current;
}

const ProviderOverrides& providerOverrides() { return current; }
void setProviderOverrides(ProviderOverrides overrides) { current = std::move(overrides); }

}  // namespace kest::config
