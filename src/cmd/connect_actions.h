// The actions of `kest connect` and `kest disconnect`: choose the clients, install
// the program copy, register or remove the server in each client, report each
// outcome, and collect the failures into one error after the others are done.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

struct ConnectActionOptions {
  // The client names as typed; ignored with all.
  std::vector<std::string> clients;
  bool all = false;
  // The archive path already resolved from --store (it is always registered, also
  // when it is the default).
  std::string store_path;
  // The running program, as /proc/self/exe names it; "" asks the system.
  std::string executable;
  // The home under which client files are found; "" for the user's home.
  std::string home;
};

struct DisconnectActionOptions {
  std::vector<std::string> clients;
  bool all = false;
  std::string home;
};

// Results go to out; a failure of any client makes the returned error, one line
// per failed client, after the other clients' lines were printed.
Status RunConnect(const ConnectActionOptions& options, std::ostream& out);
Status RunDisconnect(const DisconnectActionOptions& options, std::ostream& out);

}  // namespace kest::cmd
