// kest connect and kest disconnect: registering the memory in AI clients. Each
// chooses the clients, connect installs the program copy, each registers or
// removes the server in every client, reports each outcome, and collects the
// failures into one error after the others are done.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest connect [client...].
struct ConnectCommandOptions {
  bool all = false;  // --all
  std::string store;  // --store as given ("" for the default archive); always registered
  std::vector<std::string> args;  // the client names as typed; ignored with all
  // The running program, as /proc/self/exe names it; "" asks the system.
  std::string executable;
  // The home under which client files are found; "" for the user's home.
  std::string home;
};
// Results go to out; a failure of any client makes the returned error, one line
// per failed client, after the other clients' lines were printed.
Status runConnect(const ConnectCommandOptions& opts, std::ostream& out);

// kest disconnect [client...].
struct DisconnectCommandOptions {
  bool all = false;  // --all
  std::vector<std::string> args;
  std::string home;  // as for connect
};
// Results and failures as for connect.
Status runDisconnect(const DisconnectCommandOptions& opts, std::ostream& out);

}  // namespace kest::cmd
