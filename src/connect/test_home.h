// Test support: a throw-away home directory with HOME, XDG_CONFIG_HOME and PATH
// pointed into it, so that no test can see or touch a real client configuration.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/test_util.h"

namespace kest::connect::testing {

class TempHome {
 public:
  TempHome() : root_(dir_.path()) {
    if (root_.empty()) std::abort();
    bin_ = root_ + "/path-bin";
    std::filesystem::create_directories(bin_);
    save("HOME");
    save("XDG_CONFIG_HOME");
    save("PATH");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/.config").c_str(), 1);
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // A test may have taken the owner's rights away; the directory must still go.
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return root_; }
  // A path under the home.
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // Puts an executable named name on the PATH.
  void addCommand(const std::string& name) const {
    write(bin_ + "/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ + "/" + name).c_str(), 0755);
  }

  static void write(const std::string& path, const std::string& data) { kest::testing::writeFile(path, data); }
  // The file's bytes, or empty when it does not exist.
  static std::optional<std::string> read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  kest::testing::TempDir dir_;  // removed after the environment is restored
  std::string root_;
  std::string bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kest::connect::testing
