// kest do: one headless agent request.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest do "<request>": runs one request without the chat and exits.
struct DoOptions {
  std::string dir;  // --dir
  std::string permission;  // --permission
  std::string contract;  // --contract
  std::vector<std::string> args;
};
Status runDo(const DoOptions& opts);

}  // namespace kest::cmd
