// Helpers for the tests of verification and the baseline check: environment
// overrides undone at scope end, fake tools that log their arguments, free loopback
// ports, and a look for processes left behind.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test_process.h"
#include "base/test_socket.h"
#include "base/test_util.h"

namespace kest::verify::testing {

using kest::testing::freePort;
using kest::testing::processesWith;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executable script at dir/name.
inline void writeTool(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  writeFile(path, "#!/bin/bash\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A fake tool that appends "name args…" to log and then runs tail (a bash snippet
// that sees the arguments as "$@"; by default it exits 0).
inline void writeLoggingTool(const std::string& dir, const std::string& name, const std::string& log,
                             const std::string& tail = "exit 0\n") {
  writeTool(dir, name, "echo \"" + name + " $*\" >> '" + log + "'\n" + tail);
}

// Waits a little for processes to go (a killed process may linger as it is reaped).
inline bool noProcessWith(const std::string& token) {
  // Killed processes may take a while to be reaped on a loaded machine.
  for (int i = 0; i < 250; ++i) {
    if (processesWith(token).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sets what a real toolchain needs to stay offline and inside the temporary home.
inline void offlineToolchain(ScopedEnv& env, const std::string& home) {
  const char* realHome = std::getenv("HOME");
  // rustup's cargo proxy finds its toolchains through RUSTUP_HOME, which defaults to
  // the home we are about to replace.
  if (realHome != nullptr && std::getenv("RUSTUP_HOME") == nullptr) {
    std::string rustup = std::string(realHome) + "/.rustup";
    struct stat st;
    if (::stat(rustup.c_str(), &st) == 0) env.Set("RUSTUP_HOME", rustup);
  }
  env.Set("HOME", home);
  env.Set("GOPROXY", "off");
  env.Set("GOFLAGS", "-mod=mod");
  env.Set("GOTOOLCHAIN", "local");
  env.Set("GOCACHE", home + "/go-cache");
  env.Set("GOPATH", home + "/go");
  env.Set("CARGO_HOME", home + "/cargo");
  env.Set("CARGO_NET_OFFLINE", "true");
  env.Set("npm_config_audit", "false");
  env.Set("npm_config_fund", "false");
  env.Set("npm_config_update_notifier", "false");
  env.Set("npm_config_cache", home + "/npm-cache");
}

}  // namespace kest::verify::testing
