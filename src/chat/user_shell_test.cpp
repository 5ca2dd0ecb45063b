/*
 * Runs real commands through the shell in a temporary folder and checks the captured output, exit
 * code and size limit, then checks the printed form on hand-made results. The first group needs a
 * POSIX shell with head, tr and printf; the second starts no process.
 */
#include "chat/user_shell.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <string>

#include "base/test_util.h"
#include "display/style.h"
#include "display/styles.h"

namespace kest::chat {
namespace {

using kest::testing::ScopedEnv;
using kest::testing::TempDir;

TEST(RunShellLineTest, RunsInTheProjectFolderWithoutProviderKeys) {
  TempDir dir;
  // The second variable is the control: it must reach the child, which shows that the key is
  // filtered out rather than the whole environment dropped.
  ScopedEnv key("OPENAI_API_KEY", "sk-secret");
  ScopedEnv other("KEST_CHAT_TEST_VALUE", "kept");
  // Wanted outputs have no final line feed although echo writes one. The folder is made canonical
  // because pwd -P resolves symbolic links.
  const struct {
    std::string line;
    std::string output;
    int exit;
  } cases[] = {
      {"echo hello", "hello", 0},
      {"pwd -P", std::filesystem::canonical(dir.path()).string(), 0},
      {"echo ${OPENAI_API_KEY:-no key}; echo $KEST_CHAT_TEST_VALUE", "no key\nkept", 0},
      {"echo out; echo err >&2; exit 3", "out\nerr", 3},
      {"false", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const shellDoneMsg done = runUserShell(dir.path(), c.line);
    EXPECT_EQ(done.command, c.line);
    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(done.exit, c.exit);
  }
}

TEST(RunShellLineTest, OutputCutAt8000Bytes) {
  TempDir dir;
  // One byte under the limit, so the cases step across it: 8000 bytes pass whole, 8001 are cut. In
  // the last case a two-byte character fills bytes 8000 and 8001, so the cut falls back to 7999.
  const std::string a7999(7999, 'a');
  const struct {
    std::string line;
    std::string output;
  } cases[] = {
      {"head -c 7999 /dev/zero | tr '\\0' a", a7999},
      {"head -c 8000 /dev/zero | tr '\\0' a", a7999 + "a"},
      {"head -c 8001 /dev/zero | tr '\\0' a", a7999 + "a\n…[truncated]"},
      {"head -c 10000 /dev/zero | tr '\\0' a", a7999 + "a\n…[truncated]"},
      // A character across the limit is left out whole.
      {"head -c 7999 /dev/zero | tr '\\0' a; printf '\\303\\251'", a7999 + "\n…[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const shellDoneMsg done = runUserShell(dir.path(), c.line);
    EXPECT_EQ(done.exit, 0);
    EXPECT_EQ(done.output, c.output);
  }
}

TEST(RunUserShellTest, KeepsTheCommandAndItsExitCode) {
  TempDir dir;
  const shellDoneMsg done = runUserShell(dir.path(), "echo done; exit 4");
  EXPECT_EQ(done.command, "echo done; exit 4");
  EXPECT_EQ(done.output, "done");
  EXPECT_EQ(done.exit, 4);
}

TEST(ShellDoneTextTest, CommandOutputAndExitCode) {
  display::SetColorEnabled(false);
  // Empty output still gives its own line feed, hence the two after "$ true".
  const struct {
    shellDoneMsg done;
    std::string want;
  } cases[] = {
      {{"ls", "a.txt\nb.txt", 0}, "$ ls\na.txt\nb.txt\n"},
      {{"true", "", 0}, "$ true\n\n"},
      {{"make", "error: nope", 2}, "$ make\nerror: nope\nexit code 2\n"},
      {{"sleep 999", "", -1}, "$ sleep 999\n\nexit code -1\n"},
      {{"printf '\\033]0;x\\007'", "be\x1b[2Jfore\x1b]52;c;aGk=\x07 after", 0},
       "$ printf '\\033]0;x\\007'\nbefore after\n"},
      {{"echo \x1b[31mred", "red", 0}, "$ echo red\nred\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shellDoneText(c.done), c.want);
  }
}

TEST(ShellDoneTextTest, ExitCodeInTheErrorStyle) {
  display::SetColorEnabled(true);
  // Colour must be on while the text is made, since styles are applied inside shellDoneText.
  const std::string text = shellDoneText({"false", "", 1});
  display::SetColorEnabled(false);
  EXPECT_NE(text.find(display::ErrorStyle.Render("exit code 1")), std::string::npos) << text;
}

}  // namespace
}  // namespace kest::chat
