#include "tui/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/test_process.h"
#include "base/test_util.h"
#include "shell/process_group.h"

namespace kest::tui {
namespace {

using namespace std::chrono_literals;
using testing::processState;

// Fake clipboard programs in a private folder that becomes the whole PATH.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // A fake may leave a child behind on purpose; it names itself in a file.
    std::string pid = testing::readFile(dir_.file("child.pid"));
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
  }

  void fake(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  ClipboardOptions options(std::vector<std::string> env) {
    env.push_back("PATH=/usr/bin:/bin");
    return ClipboardOptions{std::move(env), 500ms};
  }

  testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(ClipboardTest, WriteHandsTheTextOnStdin) {
  fake("xclip", "cat > \"" + dir_.file("got") + "\"\necho \"$@\" > \"" + dir_.file("args") + "\"\n");
  ASSERT_TRUE(WriteClipboard("héllo\nworld", options({"DISPLAY=:9"})));
  EXPECT_EQ(testing::readFile(dir_.file("got")), "héllo\nworld");
  EXPECT_EQ(testing::readFile(dir_.file("args")), "-selection clipboard\n");
}

TEST_F(ClipboardTest, ProgramsFollowTheDisplay) {
  fake("wl-copy", "cat > \"" + dir_.file("wl") + "\"\n");
  fake("xclip", "cat > \"" + dir_.file("x") + "\"\n");
  ASSERT_TRUE(WriteClipboard("a", options({"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:9"})));
  EXPECT_EQ(testing::readFile(dir_.file("wl")), "a");
  EXPECT_EQ(testing::readFile(dir_.file("x")), "");
  ASSERT_TRUE(WriteClipboard("b", options({"DISPLAY=:9"})));
  EXPECT_EQ(testing::readFile(dir_.file("x")), "b");
  // No display at all: nothing is tried.
  Status s = WriteClipboard("c", options({}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), std::errc::no_such_file_or_directory));
}

TEST_F(ClipboardTest, AHangingProgramIsStoppedInTime) {
  fake("xclip", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  Status s = WriteClipboard("x", options({"DISPLAY=:9"}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("did not finish"), std::string::npos) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ClipboardTest, ReadReturnsAtExitNotAtEndOfOutput) {
  // Like xclip serving a selection: a child keeps the output pipe open.
  fake("xclip", "printf 'from the clipboard'\nsleep 20 &\necho $! > \"" + dir_.file("child.pid") + "\"\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = ReadClipboard(options({"DISPLAY=:9"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "from the clipboard");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClipboardTest, FailuresAndFallbacks) {
  fake("xclip", "exit 3\n");
  fake("xsel", "cat > \"" + dir_.file("xsel") + "\"\n");
  // The first program fails, the next one is tried.
  ASSERT_TRUE(WriteClipboard("t", options({"DISPLAY=:9"})));
  EXPECT_EQ(testing::readFile(dir_.file("xsel")), "t");
  fake("xsel", "exit 1\n");
  Status s = WriteClipboard("t", options({"DISPLAY=:9"}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("exit code 1"), std::string::npos) << s.error().message();

  // With no program, writing goes through OSC 52 on the print path.
  Commands out;
  ASSERT_TRUE(CopyText("hi", options({}), out));
  ASSERT_EQ(out.Effects().size(), 1u);
  EXPECT_EQ(out.Effects()[0].kind, Commands::Effect::Control);
  EXPECT_EQ(out.Effects()[0].text, "\x1b]52;c;aGk=\x07");
}

// Polls until pred holds (true) or about ten seconds have passed.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// wl-copy and xclip fork a holder that serves the text and exit: the holder must
// outlive kest's exit kill, and still be reaped when it ends. A reader's leftover
// is not released and dies with the rest.
TEST_F(ClipboardTest, CopiedTextOutlivesTheExitKill) {
  fake("wl-copy", "cat > \"" + dir_.file("got") + "\"\n"
                  "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                  "echo $! > \"" + dir_.file("child.pid") + "\"\n");
  fake("wl-paste", "printf pasted\n"
                   "sleep 301 </dev/null >/dev/null 2>&1 &\n"
                   "echo $! > \"" + dir_.file("reader.pid") + "\"\n");
  const ClipboardOptions opts = options({"WAYLAND_DISPLAY=wayland-0"});
  ASSERT_TRUE(WriteClipboard("kept", opts));
  EXPECT_EQ(testing::readFile(dir_.file("got")), "kept");
  const pid_t holder = std::atoi(testing::readFile(dir_.file("child.pid")).c_str());
  ASSERT_GT(holder, 1);
  auto r = ReadClipboard(opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "pasted");
  const pid_t leftover = std::atoi(testing::readFile(dir_.file("reader.pid")).c_str());
  ASSERT_GT(leftover, 1);

  shell::RunningGroups().KillAll();
  // The reader's leftover is killed (and, adopted by kest, reaped by a sweep).
  EXPECT_TRUE(eventually([&] {
    shell::RunningGroups().Sweep();
    return processState(leftover) == 0;
  })) << "state " << processState(leftover);
  EXPECT_EQ(processState(holder), 'S');

  // The holder ends when another program takes the clipboard; kest, its reaper
  // since wl-copy exited, leaves no zombie.
  ASSERT_EQ(::kill(holder, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] {
    shell::RunningGroups().Sweep();
    return processState(holder) == 0;
  })) << "state " << processState(holder);
}

TEST(OSC52, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"日本", "5pel5pys"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OSC52(in), "\x1b]52;c;" + want + "\x07") << in;
}

}  // namespace
}  // namespace kest::tui
