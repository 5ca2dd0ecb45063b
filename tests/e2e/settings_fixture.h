// What the settings tests share: the built kest run with HOME, the working
// directory and the state of the Secret Service chosen per call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"

namespace kest::e2e {

// Which Secret Service kest meets (tests/secret-service/run-with-keyring.sh):
// NoBus is the plain environment without DBUS_SESSION_BUS_ADDRESS.
enum class Store { NoBus, NoService, Unlocked, Locked };

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = KestBinary();
    ASSERT_FALSE(binary_.empty()) << "KEST_BINARY is not set (run through ctest)";
    home_ = homeDir_.path();
    keyring_ = keyringDir_.path();
    project_ = projectDir_.path();
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home_, "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                  "KEST_KEYRING_DIR=" + keyring_};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // The argv that runs kest args in the project directory against the store.
  std::vector<std::string> argv(std::vector<std::string> args, Store store) const {
    std::vector<std::string> a;
    switch (store) {
      case Store::NoBus: break;
      case Store::NoService: a = {KEST_KEYRING_WRAPPER, "--no-service"}; break;
      case Store::Unlocked: a = {KEST_KEYRING_WRAPPER, "--unlocked"}; break;
      case Store::Locked: a = {KEST_KEYRING_WRAPPER, "--locked"}; break;
    }
    a.insert(a.end(), {"env", "-C", project_, binary_});
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  // Whether the wrapper can start a Secret Service here (its tools are installed).
  static bool keyringTools() {
    static const bool present = RunProcess({"bash", "-c", "command -v dbus-daemon && command -v gnome-keyring-daemon "
                                                          "&& command -v dbus-send"},
                                           {"PATH=/usr/local/bin:/usr/bin:/bin"})
                                    .status == 0;
    return present;
  }

  ProcessResult kest(std::vector<std::string> args, Store store = Store::NoBus, std::string_view input = {},
                     const std::vector<std::string>& extraEnv = {}) const {
    return RunProcess(argv(std::move(args), store), env(extraEnv), input);
  }

  std::string configFile() const { return home_ + "/.kest/config.toml"; }

 public:
  static std::string readFile(const std::string& path) { return testing::readFile(path); }
  static void writeFile(const std::string& path, const std::string& data) { testing::writeFile(path, data); }

 protected:
  testing::TempDir homeDir_, keyringDir_, projectDir_;
  std::string binary_;
  std::string home_;
  std::string keyring_;  // the keyring's files, kept across sessions of one test
  std::string project_;  // kest's working directory
};

}  // namespace kest::e2e
