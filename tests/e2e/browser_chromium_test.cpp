// A real browser starting the installed host: headless Chromium loads the test
// extension in tests/browser-extension, whose service worker sends status and then
// a capture through chrome.runtime.sendNativeMessage. The test waits for that
// capture to reach the archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e/kest_home.h"

extern char** environ;

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ID that the fixed "key" of the test extension's manifest gives it.
constexpr const char* kTestExtensionID = "nndjmenbklaefnjnmdpkokjlbhcncmkb";
constexpr const char* kCapturedURL = "https://chatgpt.com/c/chromium-e2e";

// Debian's browser binary (the launcher script in /usr/bin only adds flags), else
// whatever chromium is on the PATH; empty when there is none.
std::string findChromium() {
  if (::access("/usr/lib/chromium/chromium", X_OK) == 0) return "/usr/lib/chromium/chromium";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      fs::path p = fs::path(dir) / name;
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

using testing::readFile;

// The text of the captured message, once the capture is in the archive.
std::string capturedText(const fs::path& archive) {
  auto store = ParseJson(readFile(archive));
  if (!store) return "";
  for (const JsonValue& c : store->GetArray("conversations")) {
    if (c.GetString("source_file") != kCapturedURL) continue;
    const JsonArray& messages = c.GetArray("messages");
    if (!messages.empty()) return messages[0].GetString("text");
  }
  return "";
}

// A browser process in its own process group, ended by its own id and then, for
// helpers it leaves behind, by that group.
class Browser {
 public:
  Browser(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Browser() { Stop(); }

  bool Started() const { return pid_ > 0; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!waitFor(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Renderer and utility processes of this browser are in its group.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  bool waitFor(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  pid_t pid_ = -1;
};

TEST(BrowserChromium, ExtensionReachesTheInstalledHost) {
  const std::string chromium = findChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it); the real-browser test "
                    "of the native-messaging host did not run";
  }
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  KestHome kestHome;
  const fs::path home = kestHome.path();
  const std::vector<std::string> env = kestHome.env();
  ProcessResult install =
      kestHome.kest({"browser", "install", "--extension-id", kTestExtensionID});
  ASSERT_EQ(install.status, 0) << install.err;

  // Headless Chromium keeps a throwaway profile unless it is told where its data
  // lives, and then it would not see the user's host manifests; so it is pointed
  // at its own default folder, where install put the manifest's copy.
  const std::string extension = std::string(KEST_SOURCE_DIR) + "/tests/browser-extension";
  const fs::path log = home / "chromium.log";
  Browser browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--no-first-run", "--no-default-browser-check",
                   "--user-data-dir=" + (home / ".config" / "chromium").string(),
                   "--disable-extensions-except=" + extension, "--load-extension=" + extension, "about:blank"},
                  env, log);
  ASSERT_TRUE(browser.Started()) << "could not start " << chromium;

  const fs::path archive = home / ".kest" / "archive.json";
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    text = capturedText(archive);
  }
  browser.Stop();

  ASSERT_FALSE(text.empty()) << "the extension's capture never reached " << archive << "; browser log:\n"
                             << readFile(log).substr(0, 20000);
  // The capture carries the status reply that the same host answered before it.
  EXPECT_NE(text.find(R"("id":"status-1","protocol":1,"ok":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("version":"0.10.0-alpha.7")"), std::string::npos) << text;
}

}  // namespace
}  // namespace kest::e2e
