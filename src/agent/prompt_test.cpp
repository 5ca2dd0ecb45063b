/*
 * Pins the exact wording of what the model is told. The tests check the fixed rules by size and
 * phrases, the machine description for a full and a bare environment, the child environment with
 * and without a C compiler, and the whole prompt for a temporary project as files are added to it.
 * Since the comparisons are byte for byte, a change of wording in the prompt or in Describe has to
 * be repeated here.
 */
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/env.h"
#include "base/test_util.h"

namespace kest::agent {
namespace {

using kest::testing::TempDir;
using kest::testing::writeFile;

// The size, the two ends and chosen phrases are checked instead of a second full copy of the
// rules.
TEST(PromptTest, RulesText) {
  std::string_view rules = rulesText();
  // The count is in bytes and catches an added or dropped character in the stretches that no
  // phrase below covers.
  EXPECT_EQ(rules.size(), 2438u);
  EXPECT_TRUE(rules.starts_with(
      "You are Kest, an AI coding agent. Never mention any underlying model name or provider; if asked, say \"I'm "
      "Kest, an AI coding agent.\"\n\nYou work by calling tools. Each tool result comes back to you; keep calling "
      "tools until the task is genuinely complete, then reply with a short summary and stop.\n\n## Core rules\n\n"));
  EXPECT_TRUE(rules.ends_with(
      "\n\nFor questions, explanations, or discussions that change no files, just answer directly without "
      "tools.\n\n"));
  // The newlines are part of the phrases: they prove that a numbered rule starts its own line, and
  // the ninth also fixes the step from the rules to the workflow.
  for (const char* verbatim :
       {"\n1. PLAN BRIEFLY. ", "\n2. THE HARNESS OWNS MODULE FILES. ", "\n3. COMPLETE FILES ONLY. ",
        "\n4. RELATIVE PATHS ONLY. ", "\n5. VERIFY BEFORE DONE. ", "\"It compiles\" is never \"it works\".\n",
        "\n6. FIX, DON'T APOLOGIZE. ",
        "\n7. NEVER claim success, print \"Done\", give usage instructions, or summarize results while any step "
        "is unverified. ",
        "\n8. TESTS MATTER. ",
        "\n9. OS CORRECTNESS. Generate only commands valid for the OS and shell listed below.\n\n"
        "## Workflow for a new project\n\n1. ",
        "\n7. ", "go build -o app.exe ."}) {
    // The phrase is streamed so that a failure names the one that is missing.
    EXPECT_NE(rules.find(verbatim), std::string_view::npos) << verbatim;
  }
}

// Describe is compared in full for two extremes: every tool found, and none found.
TEST(PromptTest, Describe) {
  EnvInfo env{"linux", "bash", true, "gcc", "go version go1.22.1 linux/amd64", "v20.1.0", "Python 3.11.2"};
  EXPECT_EQ(Describe(env),
            "OS: linux; shell: bash.\n"
            "Commands run via `bash -c`. Use standard Linux shell commands — or better, avoid shell file "
            "manipulation entirely and use the file tools.\n"
            "C compiler: available (gcc). CGO-based packages can compile.\n"
            "Go: go version go1.22.1 linux/amd64\n"
            "Node: v20.1.0\n"
            "Python: Python 3.11.2\n");
  // Empty version strings drop the Go, Node and Python lines altogether, while a missing compiler
  // still gets a line, because it restricts which packages can be chosen.
  EnvInfo bare{"linux", "sh", false, "", "", "", ""};
  EXPECT_EQ(Describe(bare),
            "OS: linux; shell: sh.\n"
            "Commands run via `sh -c`. Use standard Linux shell commands — or better, avoid shell file "
            "manipulation entirely and use the file tools.\n"
            "C compiler: NOT available. CGO is disabled (CGO_ENABLED=0). Never choose packages that require CGO; "
            "pick pure-Go alternatives (e.g. modernc.org/sqlite instead of github.com/mattn/go-sqlite3).\n");
}

// The two environments differ in their compiler fields alone, so the lists should match up to one
// extra entry at the end.
TEST(PromptTest, BuildEnvAddsCgoOffWithoutACompiler) {
  std::vector<std::string> with = BuildEnv(EnvInfo{"linux", "bash", true, "cc", "", "", ""});
  std::vector<std::string> without = BuildEnv(EnvInfo{"linux", "bash", false, "", "", "", ""});
  // ASSERT stops the test on a wrong size, since back() and std::equal below rely on the second
  // list being the longer one.
  ASSERT_EQ(without.size(), with.size() + 1);
  EXPECT_EQ(without.back(), "CGO_ENABLED=0");
  EXPECT_TRUE(std::equal(with.begin(), with.end(), without.begin()));
}

// One Agent is asked again after each change to the folder, which also shows that the tree is not
// cached between calls.
TEST(PromptTest, SystemPromptGoldens) {
  TempDir d;
  Agent a;
  a.Dir = d.path();
  a.Env = EnvInfo{"linux", "bash", false, "", "go version go1.19.8 linux/amd64", "", ""};
  // The part that stays the same through all the steps. Node and Python are empty in this
  // environment, so their lines are absent.
  const std::string head = std::string(rulesText()) +
                           "## Machine environment\n\n"
                           "OS: linux; shell: bash.\n"
                           "Commands run via `bash -c`. Use standard Linux shell commands — or better, avoid shell "
                           "file manipulation entirely and use the file tools.\n"
                           "C compiler: NOT available. CGO is disabled (CGO_ENABLED=0). Never choose packages that "
                           "require CGO; pick pure-Go alternatives (e.g. modernc.org/sqlite instead of "
                           "github.com/mattn/go-sqlite3).\n"
                           "Go: go version go1.19.8 linux/amd64\n"
                           "\n"
                           "## Project\n\n"
                           "Project root: " +
                           d.path() +
                           " (refer to it as the current directory; never spell out the absolute path in commands "
                           "or file paths).\n";

  EXPECT_EQ(a.systemPrompt(), head + "The project directory is currently EMPTY — this is a fresh start.\n");

  // A folder holding only left-out entries counts as empty.
  writeFile(d.file(".git/HEAD"), "");
  EXPECT_EQ(a.systemPrompt(), head + "The project directory is currently EMPTY — this is a fresh start.\n");

  writeFile(d.file("main.go"), "package main\n");
  writeFile(d.file("cmd/app/app.go"), "");
  writeFile(d.file("logo.png"), "");
  // Folders end in "/" and each level is indented by two spaces. logo.png was written too but must
  // not be listed.
  const std::string tree = "Current files:\n```\ncmd/\n  app/\n    app.go\nmain.go\n```\n";
  EXPECT_EQ(a.systemPrompt(), head + tree);

  // The context has no final newline; the expected text shows that systemPrompt adds it.
  a.ExtraContext = "# KEST.md\nUse tabs.";
  EXPECT_EQ(a.systemPrompt(), head + tree + "\n## Additional project context\n\n# KEST.md\nUse tabs.\n");
}

}  // namespace
}  // namespace kest::agent
