/*
 * Checks the child environment and the shell wrapping, mostly against exact values. Two tests
 * change variables of this process and unset or restore them before checking what they got, so a
 * failed expectation does not leave the changed values to later tests.
 */
#include "shell/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/command.h"

namespace kest::shell {
namespace {

using V = std::vector<std::string>;

TEST(ChildEnvironmentTest, LastEntryWinsKeysGo) {
  // Walked from the end: "C=" stays with its empty value, NOEQ and both keys go, A=3 and B=2 stay,
  // and A=1 is a repeat. Reversed, that leaves B=2, A=3, C=.
  EXPECT_EQ(ChildEnvironment(V{"A=1", "B=2", "A=3", "KEST_API_KEY=x", "DEEPSEEK_API_KEY=y", "NOEQ", "C="}),
            (V{"B=2", "A=3", "C="}));
  EXPECT_EQ(ChildEnvironment(V{}), V{});
  EXPECT_EQ(ChildEnvironment(V{"ANTHROPIC_API_KEY=a", "OPENAI_API_KEY=b", "OPENROUTER_API_KEY=c"}), V{});
}

TEST(ChildEnvironmentTest, InheritsWhenAbsent) {
  ::setenv("KEST_ENV_PROBE", "here", 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-ant", 1);
  auto env = ChildEnvironment(std::nullopt);
  ::unsetenv("KEST_ENV_PROBE");
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_NE(std::find(env.begin(), env.end(), "KEST_ENV_PROBE=here"), env.end());
  for (const auto& e : env) EXPECT_NE(e.rfind("ANTHROPIC_API_KEY=", 0), 0u);
}

TEST(CommandTest, InterpreterAndWindowsLine) {
  auto shell = FindInterpreter();
  // Holds only where bash is on the PATH of the machine running the test.
  EXPECT_EQ(shell.Name, "bash");
  EXPECT_EQ(InterpreterArgv(shell, "echo hi"), (V{shell.Path, "-c", "echo hi"}));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto fallback = FindInterpreter();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(fallback.Path, "/bin/sh");
  EXPECT_EQ(fallback.Name, "sh");
  EXPECT_EQ(WindowsCommandLine("go build ./... && echo \"ok\""), "cmd /s /c \"go build ./... && echo \"ok\"\"");
}

}  // namespace
}  // namespace kest::shell
