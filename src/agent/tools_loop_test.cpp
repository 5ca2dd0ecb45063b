// The tools inside the run loop with a scripted model: the unverified-changes
// rules around real writes and verifications, the audit of executed calls, and a
// cancel in the middle of a running command.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/approval.h"
#include "agent/tool_test_fixture.h"
#include "base/json.h"
#include "base/test_util.h"
#include "base/text.h"

namespace kest::agent {
namespace {

using kest::testing::readFile;
using testing::Script;

class ToolLoopTest : public testing::ScriptedLoopTest {
 protected:
  // The member key of each audit line, in order ("tool" names the tools).
  std::vector<std::string> audited(std::string_view key = "tool") {
    std::vector<std::string> out;
    for (const std::string& line : Split(readFile(dir.file(".kest/audit.jsonl")), "\n")) {
      if (line.empty()) continue;
      Result<JsonValue> v = ParseJson(line);
      out.push_back(v ? v->GetString(key) : "?");
    }
    return out;
  }
  // The Detail of each executed call's "tool_start" (the line shown for it) or
  // "tool_done", in order.
  std::vector<std::string> details(std::string_view kind) {
    std::vector<std::string> out;
    for (const Event& e : sink.ofKind(kind)) {
      if (!e.Detail.empty()) out.push_back(e.Detail);
    }
    return out;
  }
};

// Denies every question and records it.
class DenyingApprover : public Approver, public CommandApprover, public ActionApprover {
 public:
  std::vector<std::string> asked;

  ApprovalDecision ApproveWrite(const std::string& path, const std::string&, const std::string& content) override {
    asked.push_back("write " + path + ": " + content);
    return ApprovalDecision::Deny;
  }
  ApprovalDecision ApproveCommand(const std::string& command) override {
    asked.push_back("command " + command);
    return ApprovalDecision::Deny;
  }
  ApprovalDecision ApproveAction(const std::string& tool, const std::string& target) override {
    asked.push_back(tool + " " + target);
    return ApprovalDecision::Deny;
  }
};

// Member names match in any letter case for the tools, so they do for the line
// shown, the audit and the approval question too: each says what the call asks.
TEST_F(ToolLoopTest, KeysInAnyCaseAreShownAuditedAndAskedAsTheToolReadsThem) {
  struct Case {
    const char* tool;
    std::string input;
    std::string summary;
    std::string question;  // "" when the call asks none
  };
  const Case cases[] = {
      {"run_shell", R"({"Command":"touch ran.txt"})", "touch ran.txt", "command touch ran.txt"},
      {"run_shell", R"({"COMMAND":"touch b.txt","command":"touch a.txt"})", "touch a.txt", "command touch a.txt"},
      {"write_file", R"({"Path":"a.txt","Content":"x\ny"})", "a.txt (2 lines)", "write a.txt: x\ny"},
      {"setup_project", R"({"Language":"python","Deps":["requests","flask"]})", "python: requests, flask",
       "setup_project python: requests, flask"},
      {"verify_app", R"({"Checks":[{"Type":"cli","Command":"true"}]})", "1 runtime checks",
       "verify_app 1 runtime checks"},
      {"delete_file", R"({"pAtH":"gone.txt"})", "gone.txt", "delete_file gone.txt"},
      {"read_file", R"({"PATH":"missing.txt"})", "missing.txt", ""},
      {"search_code", R"({"Query":"needle"})", "needle", ""},
      {"list_files", R"({"Path":"src"})", "src", ""},
  };
  auto approver = std::make_shared<DenyingApprover>();
  agent.Permission = PermissionAsk;
  agent.Approver = approver;
  std::vector<std::array<std::string, 3>> calls;
  std::vector<std::string> summaries, questions;
  for (const Case& c : cases) {
    calls.push_back({"c" + std::to_string(calls.size()), c.tool, c.input});
    summaries.push_back(c.summary);
    if (!std::string(c.question).empty()) questions.push_back(c.question);
  }
  provider->Add(Script::Tools(calls));
  provider->Add(Script::Text("Nothing changed."));
  agent.Run(Context::Background(), "go");

  EXPECT_EQ(details(kEventToolStart), summaries);
  EXPECT_EQ(audited("input_summary"), summaries);
  EXPECT_EQ(approver->asked, questions);
}

// Inputs at the edges of what the tools take: what is shown and audited says
// what happened to each.
TEST_F(ToolLoopTest, OddInputsAreReportedAsWhatHappened) {
  struct Case {
    const char* tool;
    std::string input;
    std::string result;  // the summary shown with "tool_done" and audited
  };
  const Case cases[] = {
      // Nothing ran: the input is reported, not a verification.
      {"verify_app", R"({"checks":"all"})", "invalid input JSON: checks: expected array, got string"},
      {"verify_app", R"({"checks":[{"type":"http","port":"80"}]})",
       "invalid input JSON: checks[0].port: expected integer, got string"},
      {"verify_app", "[]", "invalid input JSON: expected object, got array"},
      // Ports end at 65535: the check fails at once instead of waiting for a
      // server that cannot listen there.
      {"verify_app",
       R"({"checks":[{"type":"http","start_command":"sleep 60","port":65536,"requests":[{"path":"/"}]}]})",
       "verification failed"},
      {"verify_app", R"({"checks":[{"type":"cli","command":"true"}]})", "verification passed"},
  };
  std::vector<std::array<std::string, 3>> calls;
  std::vector<std::string> results, tools;
  for (const Case& c : cases) {
    calls.push_back({"c" + std::to_string(calls.size()), c.tool, c.input});
    results.push_back(c.result);
    tools.push_back(c.tool);
  }
  provider->Add(Script::Tools(calls));
  provider->Add(Script::Text("Checked."));
  agent.Run(Context::Background(), "go");

  EXPECT_EQ(details(kEventToolDone), results);
  EXPECT_EQ(audited("result_summary"), results);
  EXPECT_EQ(audited(), tools);
  std::vector<Event> verifies = sink.ofKind(kEventVerify);
  ASSERT_EQ(verifies.size(), 4u);  // start and end of the two that ran
  EXPECT_NE(verifies[1].Detail.find("http check port 65536 is out of range (1-65535)"), std::string::npos)
      << verifies[1].Detail;
}

TEST_F(ToolLoopTest, WriteThenTwoRefusalsThenOwnVerification) {
  provider->Add(Script::Tools({{"w1", "write_file", R"({"path":"notes.txt","content":"hello\n"})"}}));
  for (int i = 0; i < 3; ++i) provider->Add(Script::Text("Done."));
  Outcome out = agent.Run(Context::Background(), "write notes");
  EXPECT_EQ(out, (Outcome{true, "Done.", ""}));
  EXPECT_EQ(readFile(dir.file("notes.txt")), "hello\n");
  std::vector<Event> infos = sink.ofKind(kEventInfo);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Text, "completion refused: unverified changes — requesting verification");
  std::vector<Event> verifies = sink.ofKind(kEventVerify);
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(verifies[0].Detail, kHarnessVerifyStarting);
  EXPECT_TRUE(verifies[1].OK);
  EXPECT_FALSE(AgentTestPeer(agent).dirty());
  EXPECT_EQ(audited(), (std::vector<std::string>{"write_file"}));
  EXPECT_EQ(sink.ofKind(kEventFileDiff).size(), 1u);
}

TEST_F(ToolLoopTest, PassingVerifyAppLetsTheNextTextEndTheRun) {
  provider->Add(Script::Tools({{"w1", "write_file", R"({"path":"a.txt","content":"x"})"}}));
  provider->Add(Script::Tools({{"v1", "verify_app", R"({"checks":[{"type":"cli","command":"cat a.txt"}]})"}}));
  provider->Add(Script::Text("All done."));
  Outcome out = agent.Run(Context::Background(), "make a");
  EXPECT_EQ(out, (Outcome{true, "All done.", ""}));
  EXPECT_EQ(provider->Requests().size(), 3u);
  EXPECT_TRUE(sink.ofKind(kEventInfo).size() == 1u);  // the ledger notice only
  EXPECT_TRUE(AgentTestPeer(agent).verifiedOnce());
  EXPECT_EQ(audited(), (std::vector<std::string>{"write_file", "verify_app"}));
  // The audit keeps the verdict, not the report.
  EXPECT_NE(readFile(dir.file(".kest/audit.jsonl")).find("\"result_summary\":\"verification passed\""),
            std::string::npos);
}

TEST_F(ToolLoopTest, CancelDuringRunShellAnswersTheRestAndTheNextRequestIsValid) {
  provider->Add(Script::Tools({{"s1", "run_shell", R"({"command":"echo started; sleep 30"})"},
                               {"s2", "write_file", R"({"path":"late.txt","content":"x"})"}}));
  auto [c, cancel] = Context::WithCancel(Context::Background());
  sink.hook = [cancel = cancel](const Event& ev) {
    if (ev.Kind == kEventToolOutput) cancel();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Run(c, "go"), (Outcome{false, "", "cancelled"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir.file("late.txt")));
  EXPECT_EQ(audited(), (std::vector<std::string>{"run_shell"}));

  sink.hook = nullptr;
  provider->Add(Script::Text("ok"));
  EXPECT_TRUE(agent.Run(Context::Background(), "again").OK);
  const std::vector<engine::Message> msgs = provider->Requests().back().Messages;
  ASSERT_EQ(msgs.size(), 4u);
  ASSERT_EQ(msgs[2].Blocks.size(), 2u);
  EXPECT_EQ(msgs[2].Blocks[0].ToolUseID, "s1");
  EXPECT_TRUE(msgs[2].Blocks[0].IsError);
  EXPECT_EQ(msgs[2].Blocks[0].Content, "command failed: cancelled\nexit code: -1\noutput:\nstarted");
  EXPECT_EQ(msgs[2].Blocks[1], engine::ToolResultBlock("s2", "cancelled by user", true));
}

}  // namespace
}  // namespace kest::agent
