// Permission modes and approvals, as the tools apply them: which calls run at
// once, which ask (and what), which are refused and with what text, and what an
// AllowAlways answer covers afterwards.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "agent/permissions.h"
#include "agent/tool_test_fixture.h"

namespace kest::agent {
namespace {

using kest::testing::readFile;
using testing::obj;

// Answers from a script (AllowOnce once it runs out) and records each question.
class ScriptedWrites : public Approver {
 public:
  // Plain integers, so that a test can also script a value such as 7 that is no named decision. In
  // the tables 0 denies, 1 allows once and 2 allows always.
  std::deque<int> answers;
  std::vector<std::string> asked;

  ApprovalDecision ApproveWrite(const std::string& path, const std::string& oldContent,
                                const std::string& newContent) override {
    // Old and new content are part of the record, so a test also sees that the approver was given
    // the right texts to compare.
    asked.push_back("write " + path + " [" + oldContent + "] -> [" + newContent + "]");
    return next();
  }

 protected:
  ApprovalDecision next() {
    if (answers.empty()) return ApprovalDecision::AllowOnce;
    int a = answers.front();
    answers.pop_front();
    return static_cast<ApprovalDecision>(a);
  }
};

// All three interfaces draw on the one queue of answers and the one list of questions, so the
// order of questions is kept across kinds.
class ScriptedAll : public ScriptedWrites, public CommandApprover, public ActionApprover {
 public:
  ApprovalDecision ApproveCommand(const std::string& command) override {
    asked.push_back("command " + command);
    return next();
  }
  ApprovalDecision ApproveAction(const std::string& tool, const std::string& target) override {
    asked.push_back("action " + tool + ": " + target);
    return next();
  }
};

// WritesOnly stands for an approver that can't answer for commands or actions, which the agent has
// to tell apart from having none at all.
enum class Kind { None, WritesOnly, All };

struct ToolCall {
  const char* tool;
  std::string input;
  std::string ranText;   // the tool's own result once past the gate
  std::string question;  // what the approver is asked
  // False where a call that got past the gate still ends in an error of the tool. Such a call
  // shows by its text, not by OK, that the gate let it through.
  bool okWhenRan = true;  // the unsupported language and the bare echo fail in the tool itself
};

// The order matters: entry i belongs to character i of a row's codes. The inputs are chosen to end
// quickly and need no files prepared; deleting a missing file, for one, counts as success.
const ToolCall kCalls[] = {
    {"write_file", R"({"path":"a.txt","content":"hi"})", "created a.txt (1 lines)", "write a.txt [] -> [hi]"},
    {"run_shell", R"({"command":"true"})", "exit code: 0\n(no output)", "command true"},
    {"delete_file", R"({"path":"gone.txt"})", "file does not exist: gone.txt", "action delete_file: gone.txt"},
    {"setup_project", R"({"language":"perl","deps":["x"]})", "unsupported language \"perl\" (go, node, python)",
     "action setup_project: perl: x", false},
    {"verify_app", R"({"checks":[{"type":"cli","command":"echo ok"}]})",
     "check 1 is a bare echo — checks must actually exercise the artifact (run the binary, hit the server). "
     "Replace it with a real check.",
     "action verify_app: 1 runtime checks", false},
};

// Outcome codes, one per call above:
//   R ran without a question   A asked, allowed, ran   D asked and denied
//   w/c/a no approver for a write / command / action   o refused by read-only
std::string expected(char code, const ToolCall& call) {
  // Both R and A expect the tool's own text, because a granted approval must not change the
  // result. Whether a question was asked is checked separately.
  switch (code) {
    case 'R':
    case 'A':
      return call.ranText;
    case 'D':
      if (std::string_view(call.tool) == "write_file") return std::string(kWriteDenied);
      if (std::string_view(call.tool) == "run_shell") return std::string(kCommandDenied);
      return std::string(kActionDenied);
    case 'w':
      return std::string(kNoWriteApprover);
    case 'c':
      return std::string(kNoCommandApprover);
    case 'a':
      return std::string(kNoActionApprover);
    case 'o':
      if (std::string_view(call.tool) == "run_shell") return std::string(kReadOnlyShellRefusal);
      if (std::string_view(call.tool) == "verify_app") return std::string(kReadOnlyVerifyRefusal);
      return std::string(kReadOnlyRefusal);
  }
  // No tool gives this text, so a mistyped code in the table makes its test fail.
  return "?";
}

// Crosses each mode and approver with the five calls, one character of codes for each call.
TEST(PermissionsTest, ModeByApproverByTool) {
  struct Row {
    std::string_view mode;
    Kind approver;
    int answer;
    const char* codes;  // write, shell, delete, setup, verify
  };
  // In "Rcaaa", for auto-safe without an approver, the write runs unasked, the shell call lacks a
  // command approver and the other three lack an action approver. Attaching a writes-only approver
  // turns R into A, since an attached approver is asked even about writes. The empty and the
  // unknown mode name expect the same codes as full-auto.
  const Row rows[] = {
      {"full-auto", Kind::None, 1, "RRRRR"},
      {"", Kind::None, 1, "RRRRR"},
      {"full-auto", Kind::WritesOnly, 1, "Acaaa"},
      {"full-auto", Kind::WritesOnly, 0, "Dcaaa"},
      {"full-auto", Kind::All, 1, "AAAAA"},
      {"full-auto", Kind::All, 0, "DDDDD"},
      {"no-such-mode", Kind::WritesOnly, 1, "Acaaa"},
      {"auto-safe", Kind::None, 1, "Rcaaa"},
      {"auto-safe", Kind::WritesOnly, 2, "Acaaa"},
      {"auto-safe", Kind::All, 7, "AAAAA"},
      {"auto-safe", Kind::All, 0, "DDDDD"},
      {"ask", Kind::None, 1, "wcaaa"},
      {"ask", Kind::WritesOnly, 1, "Acaaa"},
      {"ask", Kind::All, 2, "AAAAA"},
      {"ask", Kind::All, 0, "DDDDD"},
      {"read-only", Kind::None, 1, "ooooo"},
      {"read-only", Kind::All, 1, "ooooo"},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(kCalls); ++i) {
      const ToolCall& call = kCalls[i];
      char code = row.codes[i];
      SCOPED_TRACE(std::string(row.mode) + " / approver " + std::to_string(static_cast<int>(row.approver)) +
                   " / answer " + std::to_string(row.answer) + " / " + call.tool);
      // Folder and agent are new for each call, so an AllowAlways answer or a written file can't
      // affect the next one.
      kest::testing::TempDir dir;
      Agent agent;
      agent.Dir = dir.path();
      agent.Env = EnvInfo{"linux", "bash", true, "cc", "", "", ""};
      agent.Permission = PermissionMode{row.mode};
      std::shared_ptr<ScriptedWrites> approver;
      if (row.approver == Kind::WritesOnly) approver = std::make_shared<ScriptedWrites>();
      if (row.approver == Kind::All) approver = std::make_shared<ScriptedAll>();
      // One answer is enough, since each call asks one question at most.
      if (approver) approver->answers = {row.answer};
      agent.Approver = approver;

      // Goes through execTool, not the approve methods, so the test also covers where each tool
      // places its gate.
      ToolResult r = agent.execTool(Context::Background(), call.tool, call.input);
      EXPECT_EQ(r.Text, expected(code, call));
      bool ran = code == 'R' || code == 'A';
      EXPECT_EQ(r.OK, ran && call.okWhenRan);
      std::vector<std::string> asked = approver ? approver->asked : std::vector<std::string>{};
      if (code == 'A' || code == 'D') {
        // The whole list is compared, so a second question for the same call fails too.
        EXPECT_EQ(asked, std::vector<std::string>{call.question});
      } else {
        EXPECT_TRUE(asked.empty());
      }
      if (std::string_view(call.tool) == "write_file") {
        // Looks at the disk as well as the reply: a refused write must not have left its content
        // behind.
        EXPECT_EQ(readFile(dir.file("a.txt")), ran ? "hi" : "");
      }
    }
  }
}

TEST(PermissionsTest, ReadingIsNeverGated) {
  kest::testing::TempDir dir;
  kest::testing::writeFile(dir.file("a.txt"), "content");
  Agent agent;
  agent.Dir = dir.path();
  agent.Permission = PermissionReadOnly;
  auto approver = std::make_shared<ScriptedAll>();
  // Three refusals lie ready, one for each reading call, so a tool that did ask would also be
  // denied and return the wrong text.
  approver->answers = {0, 0, 0};
  agent.Approver = approver;
  Context ctx = Context::Background();
  EXPECT_EQ(agent.execTool(ctx, "read_file", R"({"path":"a.txt"})").Text, "content");
  EXPECT_EQ(agent.execTool(ctx, "list_files", "{}").Text, "a.txt\n");
  EXPECT_EQ(agent.execTool(ctx, "search_code", R"({"query":"tent"})").Text, "a.txt:1: content");
  EXPECT_TRUE(approver->asked.empty());
  // The mode's gate comes after decoding: a broken input is still reported as such.
  EXPECT_EQ(agent.execTool(ctx, "write_file", R"({"path":1})").Text,
            "invalid input JSON: path: expected string, got number");
}

// One agent runs all steps in order, so each step depends on what the earlier answers left behind.
TEST(PermissionsTest, AllowAlwaysCoversItsKeyOnly) {
  kest::testing::TempDir dir;
  Agent agent;
  agent.Dir = dir.path();
  agent.Env = EnvInfo{"linux", "bash", true, "cc", "", "", ""};
  agent.Permission = PermissionAsk;
  auto approver = std::make_shared<ScriptedAll>();
  agent.Approver = approver;
  Context ctx = Context::Background();

  struct Step {
    const char* tool;
    std::string input;
    // An expected -1 also means that the call must get past the gate by a remembered answer.
    int answer;         // -1: must not be asked
    bool ok;
  };
  // A command is remembered by its exact text, so adding "-v" asks again. Paths are compared in a
  // normal form: "./main.go" is covered by the answer for "main.go". The setup calls fail in the
  // tool, yet the approval is kept, because it was given before the tool failed. One extra space
  // in the setup input is enough to be asked again.
  const Step steps[] = {
      {"run_shell", R"({"command":"true ./..."})", 2, true},
      {"run_shell", R"({"command":"true ./..."})", -1, true},
      {"run_shell", R"({"command":"true ./... -v"})", 1, true},
      {"write_file", R"({"path":"main.go","content":"a"})", 2, true},
      {"write_file", R"({"path":"./main.go","content":"b"})", -1, true},
      {"write_file", R"({"path":"other.go","content":"b"})", 0, false},
      {"delete_file", R"({"path":"x"})", 2, true},
      {"delete_file", R"({"path":"./x"})", -1, true},
      {"setup_project", R"({"language":"perl"})", 2, false},
      {"setup_project", R"({"language":"perl"})", -1, false},
      {"setup_project", R"({"language": "perl"})", 1, false},
      // 7 allows once and remembers nothing.
      {"verify_app", R"({"checks":[{"command":"echo"}]})", 7, false},
      {"verify_app", R"({"checks":[{"command":"echo"}]})", 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.tool) + " " + s.input);
    size_t before = approver->asked.size();
    // Replaces the queue, so no answer is left over from an earlier step. For -1 the queue is
    // already empty and a stray question would be allowed once, which is why the next check counts
    // questions and doesn't rely on the result.
    if (s.answer >= 0) approver->answers = {s.answer};
    ToolResult r = agent.execTool(ctx, s.tool, s.input);
    EXPECT_EQ(approver->asked.size(), before + (s.answer >= 0 ? 1 : 0));
    EXPECT_EQ(r.OK, s.ok) << r.Text;
  }
  // Both verify calls fail, the first in the tool and the second by the denial, so only the count
  // and this last question show that 7 wasn't remembered.
  EXPECT_EQ(approver->asked.back(), "action verify_app: 1 runtime checks");
  // The second write, which was not asked about, really replaced the first one's "a".
  EXPECT_EQ(readFile(dir.file("main.go")), "b");
}

}  // namespace
}  // namespace kest::agent
