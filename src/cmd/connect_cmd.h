// kest connect and kest disconnect: registering the memory in AI clients.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest connect [client...].
struct ConnectCommandOptions {
  bool all = false;  // --all
  std::string store;  // --store
  std::vector<std::string> args;
};
Status runConnect(const ConnectCommandOptions& opts);

// kest disconnect [client...].
struct DisconnectCommandOptions {
  bool all = false;  // --all
  std::vector<std::string> args;
};
Status runDisconnect(const DisconnectCommandOptions& opts);

}  // namespace kest::cmd
