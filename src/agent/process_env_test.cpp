// Every test of this binary runs with a private HOME and offline toolchains, so
// nothing touches the real home or the network.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-agent-home-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    ::setenv("GOPATH", (home_ + "/go").c_str(), 1);
    ::setenv("GOCACHE", (home_ + "/go-build").c_str(), 1);
    ::setenv("GOPROXY", "off", 1);
    ::setenv("GOFLAGS", "-mod=mod", 1);
    ::setenv("GOTOOLCHAIN", "local", 1);
    ::setenv("npm_config_update_notifier", "false", 1);
    ::setenv("npm_config_audit", "false", 1);
    ::setenv("npm_config_fund", "false", 1);
  }
  void TearDown() override {
    if (home_.empty()) return;
    std::error_code ec;
    // The module cache is made read-only by go; open it up before removing.
    std::filesystem::path mod = home_ + "/go/pkg/mod";
    if (std::filesystem::exists(mod, ec)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(mod, ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
      }
    }
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};

[[maybe_unused]] ::testing::Environment* const kIsolated = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

}  // namespace
