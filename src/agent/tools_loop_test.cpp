// The tools inside the run loop with a scripted model: the unverified-changes
// rules around real writes and verifications, the audit of executed calls, and a
// cancel in the middle of a running command.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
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
  // The tools named in the audit log, in order.
  std::vector<std::string> audited() {
    std::vector<std::string> out;
    for (const std::string& line : Split(readFile(dir.file(".kest/audit.jsonl")), "\n")) {
      if (line.empty()) continue;
      Result<JsonValue> v = ParseJson(line);
      out.push_back(v ? v->GetString("tool") : "?");
    }
    return out;
  }
};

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
