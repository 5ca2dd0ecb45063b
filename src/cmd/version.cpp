#include "cmd/version.h"

namespace kest::cmd {

namespace {
// Written once at start-up, before any reader runs.
std::string layerVersion = "dev";
std::string rootCommandVersion = "dev";
}  // namespace

void SetVersion(std::string version) {
  layerVersion = version;
  rootCommandVersion = std::move(version);
}

const std::string& Version() { return layerVersion; }
const std::string& rootVersion() { return rootCommandVersion; }

}  // namespace kest::cmd
