// The terminal layer in a real terminal: the probe program under tmux.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "base/test_util.h"
#include "e2e/tmux.h"

namespace kest::e2e {
namespace {

std::string probePath() {
  const char* p = std::getenv("KEST_TUIPROBE");
  return p ? p : "";
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    if (probePath().empty()) GTEST_SKIP() << "KEST_TUIPROBE is not set";
  }

  // A new terminal (and folder) for a test that needs several.
  void fresh() {
    tmuxHolder_.reset();
    dirHolder_ = std::make_unique<testing::TempDir>();
    tmuxHolder_ = std::make_unique<Tmux>(dirHolder_->path());
  }

  // Starts the probe under sh, which saves the terminal modes before and after it
  // and then runs cat -v, so that what a paste looks like afterwards shows.
  void start(int width = 80, int height = 24, std::vector<std::string> env = {"COLORFGBG=15;0"}) {
    const std::string cmd = "stty -g > '" + dir().file("before") + "'; '" + probePath() +
                            "'; echo probe-status=$?; stty -g > '" + dir().file("after") + "'; exec cat -v";
    ASSERT_TRUE(tmux().Start(cmd, width, height, env));
    ASSERT_TRUE(tmux().WaitForText("size " + std::to_string(width) + "x" + std::to_string(height))) << tmux().Capture();
  }

  int probePid() {
    std::smatch m;
    const std::string screen = tmux().Capture();
    if (!std::regex_search(screen, m, std::regex("probe pid ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

  void command(const std::string& line) {
    tmux().Type(line);
    tmux().SendKeys({"Enter"});
  }

  std::unique_ptr<testing::TempDir> dirHolder_ = std::make_unique<testing::TempDir>();
  std::unique_ptr<Tmux> tmuxHolder_ = std::make_unique<Tmux>(dirHolder_->path());
  testing::TempDir& dir() { return *dirHolder_; }
  Tmux& tmux() { return *tmuxHolder_; }
};

TEST_F(ProbeTest, KeysFromTmux) {
  start();
  const std::pair<std::string, std::string> keys[] = {
      {"a", "a"},           {"Escape", "esc"},        {"M-Enter", "alt+enter"}, {"C-j", "ctrl+j"},
      {"Up", "up"},         {"C-Left", "ctrl+left"},  {"S-Up", "shift+up"},     {"BSpace", "backspace"},
      {"Tab", "tab"},       {"BTab", "shift+tab"},    {"F5", "f5"},             {"Home", "home"},
      {"End", "end"},       {"DC", "delete"},         {"PPage", "pgup"},        {"C-v", "ctrl+v"},
      {"C-s", "ctrl+s"},    {"M-b", "alt+b"},         {"Escape", "esc"},        {"Enter", "enter"},
  };
  for (const auto& [tmuxKey, name] : keys) {
    const std::size_t before = count(tmux().Capture(), "key " + name + "\n");
    tmux().SendKeys({tmuxKey});
    ASSERT_TRUE(tmux().WaitFor([&](const std::string& s) { return count(s + "\n", "key " + name + "\n") > before; }))
        << tmuxKey << "\n" << tmux().Capture();
  }
  tmux().Type("é日");
  ASSERT_TRUE(tmux().WaitForText("key é\nkey 日")) << tmux().Capture();
  // Nothing was typed twice or left over: Esc never turned into Alt+key.
  EXPECT_EQ(tmux().Capture().find("alt+a"), std::string::npos);
}

TEST_F(ProbeTest, MultiLinePasteIsOneMessage) {
  start();
  tmux().Paste("line one\nline two\ttab\nline \x1b[31mthree");
  // The tab reaches the screen as the terminal's tab; the ESC shows escaped.
  ASSERT_TRUE(tmux().WaitFor([](const std::string& s) {
    return std::regex_search(s, std::regex("paste line one\nline two +tab\nline \\\\x1b\\[31mthree"));
  })) << tmux().Capture();
  EXPECT_EQ(tmux().Capture().find("key "), std::string::npos) << tmux().Capture();
}

TEST_F(ProbeTest, PrintsWhileTheLiveAreaChanges) {
  start(60, 12);
  command("h 4");
  ASSERT_TRUE(tmux().WaitForText("live 3/4")) << tmux().Capture();
  command("p 3");
  ASSERT_TRUE(tmux().WaitForText("printed 3 of 3")) << tmux().Capture();
  command("h 2");
  ASSERT_TRUE(tmux().WaitFor([](const std::string& s) { return s.find("live 1/2") != std::string::npos; }))
      << tmux().Capture();
  // The live area outgrows the screen: only its bottom is drawn, prints still land.
  command("h 30");
  ASSERT_TRUE(tmux().WaitForText("live 29/30")) << tmux().Capture();
  command("p 2");
  ASSERT_TRUE(tmux().WaitForText("printed 2 of 2")) << tmux().Capture();
  command("h 1");
  ASSERT_TRUE(tmux().WaitFor([](const std::string& s) { return s.find("live ") == std::string::npos; }))
      << tmux().Capture();
  const std::string all = tmux().Capture();
  // Every printed line once and in order; no row of an old frame anywhere.
  const std::size_t a = all.find("printed 1 of 3\nprinted 2 of 3\nprinted 3 of 3\n");
  const std::size_t b = all.find("printed 1 of 2\nprinted 2 of 2\n");
  EXPECT_NE(a, std::string::npos) << all;
  EXPECT_NE(b, std::string::npos) << all;
  EXPECT_LT(a, b) << all;
  EXPECT_EQ(count(all, "printed 1 of 3"), 1u) << all;
  EXPECT_EQ(count(all, "\n>"), 1u) << all;  // the input row, drawn once
}

TEST_F(ProbeTest, ResizeLeavesNoOldRows) {
  start(70, 20);
  command("w");
  command("h 3");
  ASSERT_TRUE(tmux().WaitForText("live 2/3 日本語")) << tmux().Capture();
  command("p 2");
  ASSERT_TRUE(tmux().WaitForText("printed 2 of 2")) << tmux().Capture();
  for (auto [w, h] : {std::pair{24, 20}, std::pair{100, 20}, std::pair{17, 12}, std::pair{80, 24}}) {
    tmux().Resize(w, h);
    const std::string size = "size " + std::to_string(w) + "x" + std::to_string(h);
    ASSERT_TRUE(tmux().WaitForText(size)) << tmux().Capture();
    ASSERT_TRUE(tmux().WaitFor([](const std::string& s) { return s.find("live 2/3") != std::string::npos; }))
        << tmux().Capture();
    const std::string all = tmux().Capture();
    EXPECT_EQ(count(all, "live 1/3"), 1u) << size << "\n" << all;
    EXPECT_EQ(count(all, "live 2/3"), 1u) << size << "\n" << all;
    EXPECT_EQ(count(all, "printed 1 of 2\nprinted 2 of 2"), 1u) << size << "\n" << all;
  }
}

// However the probe ends, the terminal is as it was: the same stty modes, the
// cursor shown, and no bracketed paste left on (a paste into cat -v shows no
// markers).
TEST_F(ProbeTest, ModesRestoredOnEveryWayOut) {
  const std::pair<std::string, int> ways[] = {
      {"quit", 0}, {"ctrl+c", 0}, {"SIGTERM", 0}, {"SIGHUP", 0}, {"SIGINT", 0}, {"exception", 2},
  };
  for (const auto& [how, status] : ways) {
    SCOPED_TRACE(how);
    fresh();
    start();
    if (how == "quit") {
      command("q");
    } else if (how == "ctrl+c") {
      tmux().SendKeys({"C-c"});
    } else if (how == "exception") {
      command("w");
      command("h 3");
      command("x");
    } else {
      const int pid = probePid();
      ASSERT_GT(pid, 0) << tmux().Capture();
      ::kill(pid, how == "SIGTERM" ? SIGTERM : how == "SIGHUP" ? SIGHUP : SIGINT);
    }
    ASSERT_TRUE(tmux().WaitForText("probe-status=" + std::to_string(status))) << tmux().Capture();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !testing::readFile(dir().file("after")).empty(); }))
        << tmux().Capture();
    EXPECT_EQ(testing::readFile(dir().file("before")), testing::readFile(dir().file("after")));
    EXPECT_EQ(tmux().Command({"display-message", "-p", "-t", "0", "#{cursor_flag}"}), "1\n");
    tmux().Paste("AFTER");
    tmux().SendKeys({"Enter"});
    ASSERT_TRUE(tmux().WaitForText("AFTER\nAFTER")) << tmux().Capture();  // echoed, then cat -v
    EXPECT_EQ(tmux().Capture().find("200~"), std::string::npos) << tmux().Capture();
    // The shell's line starts at column 0, below what the probe left.
    EXPECT_NE(tmux().Capture().find("\nprobe-status="), std::string::npos) << tmux().Capture();
  }
}

// Asking the terminal for its background neither delays the start noticeably
// nor loses keys typed at once.
TEST_F(ProbeTest, BackgroundQueryKeepsKeys) {
  const std::string cmd = "'" + probePath() + "'";
  ASSERT_TRUE(tmux().Start(cmd, 80, 24, {"KEST_PROBE_QUERY_BG=1", "COLORFGBG="}));
  tmux().Type("xy");
  ASSERT_TRUE(tmux().WaitForText("key x\nkey y")) << tmux().Capture();
  ASSERT_TRUE(tmux().WaitFor([](const std::string& s) {
    return s.find("background dark") != std::string::npos || s.find("background light") != std::string::npos;
  })) << tmux().Capture();
  EXPECT_EQ(tmux().Capture().find("rgb:"), std::string::npos) << tmux().Capture();
}

TEST_F(ProbeTest, OSC52ReachesTmuxBuffer) {
  start();
  tmux().Command({"set-option", "-s", "set-clipboard", "on"});
  command("c copied by the probe");
  ASSERT_TRUE(tmux().WaitForText("copied")) << tmux().Capture();
  const bool got =
      Tmux::WaitUntil([&] { return tmux().Command({"show-buffer"}) == "copied by the probe"; });
  EXPECT_TRUE(got) << tmux().Command({"list-buffers"});
}

TEST(ProbeWithoutTerminal, FailsClearlyAndPrintsNothing) {
  if (probePath().empty()) GTEST_SKIP() << "KEST_TUIPROBE is not set";
  testing::TempDir dir;
  const std::string cmd = "setsid -w '" + probePath() + "' < /dev/null > '" + dir.file("out") + "' 2> '" +
                          dir.file("err") + "'";
  const int status = std::system(cmd.c_str());
  EXPECT_NE(status, 0);
  EXPECT_EQ(testing::readFile(dir.file("out")), "");
  EXPECT_NE(testing::readFile(dir.file("err")).find("no terminal: open /dev/tty"), std::string::npos)
      << testing::readFile(dir.file("err"));
}

}  // namespace
}  // namespace kest::e2e
