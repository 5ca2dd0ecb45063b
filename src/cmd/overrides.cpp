/*
 * Holds one process-wide set of provider overrides, which a setter replaces whole.
 */
#include "cmd/overrides.h"

namespace kest::cmd {

namespace {
ProviderOverrides current;
}

const ProviderOverrides& providerOverrides() { return current; }
void setProviderOverrides(ProviderOverrides overrides) { current = std::move(overrides); }

}  // namespace kest::cmd
