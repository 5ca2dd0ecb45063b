// kest init: the project wiki.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

// kest init: creates the .kest wiki in the current directory.
struct InitOptions {
  bool modernize = false;  // --modernize
  bool force = false;  // --force
  std::vector<std::string> args;
};
Status runInit(const InitOptions& opts);

}  // namespace kest::cmd
