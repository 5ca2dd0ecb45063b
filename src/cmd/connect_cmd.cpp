#include "cmd/connect_cmd.h"

#include <iostream>

#include "cmd/connect_actions.h"
#include "cmd/memory_actions.h"

namespace kest::cmd {

Status runConnect(const ConnectCommandOptions& o) {
  auto store = resolvedMemoryStore(o.store);
  if (!store) return Fail(store.error());
  ConnectActionOptions options;
  options.clients = o.args;
  options.all = o.all;
  options.store_path = *store;
  return RunConnect(options, std::cout);
}

Status runDisconnect(const DisconnectCommandOptions& o) {
  DisconnectActionOptions options;
  options.clients = o.args;
  options.all = o.all;
  return RunDisconnect(options, std::cout);
}

}  // namespace kest::cmd
