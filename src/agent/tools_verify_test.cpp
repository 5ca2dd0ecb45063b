// verify_app through the dispatcher: refusals before the pipeline, a real run
// with its ledger, and the records that are not written.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/audit.h"
#include "agent/tool_test_fixture.h"
#include "base/text.h"

namespace kest::agent {
namespace {

namespace fs = std::filesystem;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;
using testing::ToolTest;

class VerifyAppTest : public ToolTest {
 protected:
  std::vector<std::string> ledgers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path(".kest/runs"), ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(VerifyAppTest, RefusedBeforeThePipeline) {
  const std::string echo =
      " is a bare echo — checks must actually exercise the artifact (run the binary, hit the server). Replace it "
      "with a real check.";
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {R"({"checks":[{"type":"cli","command":"echo ok"}]})", "check 1" + echo},
      {R"({"checks":[{"type":"cli","command":"true"},{"command":"  ECHO"}]})", "check 2" + echo},
      {R"({"checks":[]})",
       "verify_app requires at least one runtime check that exercises the artifact (cli or http)"},
      {R"({"checks":null})",
       "verify_app requires at least one runtime check that exercises the artifact (cli or http)"},
      {R"({"checks":"x"})", "invalid input JSON: checks: expected array, got string"},
      {R"({"checks":[{"type":"http","port":"80"}]})", "invalid input JSON: checks[0].port: expected integer, got string"},
      {R"(nope)", "invalid input JSON: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    ToolResult r = callRaw("verify_app", c.input);
    EXPECT_EQ(r.Text, c.want) << c.input;
    EXPECT_FALSE(r.OK);
  }
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(fs::exists(path(".kest")));
}

TEST_F(VerifyAppTest, PassingCheckWritesTheLedgerAndClearsChanges) {
  AgentTestPeer(agent).setDirty(true);
  ToolResult r = callRaw(
      "verify_app",
      R"({"checks":[{"type":"cli","command":"TOKEN=abc sh -c 'echo Authorization: Bearer $TOKEN; echo fine'","expect_contains":"fine"}]})");
  ASSERT_TRUE(r.OK) << r.Text;
  std::vector<std::string> files = ledgers();
  ASSERT_EQ(files.size(), 1u);
  const std::string rel = ".kest/runs/" + files[0];
  EXPECT_TRUE(r.Text.starts_with("[PASS] run: TOKEN=abc")) << r.Text;
  EXPECT_TRUE(r.Text.ends_with("All verification steps passed.\nVerification ledger: " + rel + "\n")) << r.Text;
  EXPECT_FALSE(AgentTestPeer(agent).dirty());
  EXPECT_TRUE(AgentTestPeer(agent).verifiedOnce());

  std::vector<Event> ev = sink.events;
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Kind, kEventVerify);
  EXPECT_EQ(ev[0].Detail, kVerifyAppStarting);
  EXPECT_EQ(ev[1].Kind, kEventInfo);
  EXPECT_EQ(ev[1].Text, "verification ledger saved to " + rel);
  EXPECT_EQ(ev[2].Kind, kEventVerify);
  EXPECT_TRUE(ev[2].OK);
  EXPECT_EQ(ev[2].Detail, r.Text);

  Result<JsonValue> ledger = ParseJson(readFile(path(rel)));
  ASSERT_TRUE(ledger.has_value());
  std::vector<std::string> keys;
  for (const JsonMember& m : ledger->Members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "passed", "checks", "steps"}));
  EXPECT_TRUE(ledger->GetBool("passed"));
  ASSERT_TRUE(ParseRFC3339(ledger->GetString("time")).has_value());
  const JsonValue& check = ledger->GetArray("checks").at(0);
  EXPECT_EQ(check.GetString("command"), kRedactedLine);
  EXPECT_EQ(check.GetString("expect_contains"), "fine");
  const JsonValue& step = ledger->GetArray("steps").at(0);
  keys.clear();
  for (const JsonMember& m : step.Members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "command", "passed", "skipped", "output_summary", "duration"}));
  EXPECT_EQ(step.GetString("name"), kRedactedLine);
  EXPECT_EQ(step.GetString("output_summary"), std::string(kRedactedLine) + "\nfine");
  std::string duration = step.GetString("duration");
  EXPECT_TRUE(duration.ends_with("ms") || duration.ends_with("s")) << duration;
  // The model still reads the real output.
  EXPECT_EQ(r.Text.find("redacted"), std::string::npos);
}

TEST_F(VerifyAppTest, FailingCheckKeepsChangesUnverified) {
  AgentTestPeer(agent).setDirty(true);
  ToolResult r = callRaw("verify_app", R"({"checks":[{"command":"exit 3"}]})");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Text.starts_with("[FAIL] run: exit 3 — exit 3\n    exit code 3 (expected 0)\n")) << r.Text;
  EXPECT_TRUE(AgentTestPeer(agent).dirty());
  EXPECT_FALSE(AgentTestPeer(agent).verifiedOnce());
  ASSERT_EQ(ledgers().size(), 1u);
}

TEST_F(VerifyAppTest, InvocationsAreRewrittenOnlyForCmd) {
  auto recorded = [&] {
    std::vector<std::string> files = ledgers();
    std::sort(files.begin(), files.end());
    Result<JsonValue> ledger = ParseJson(readFile(path(".kest/runs/" + files.back())));
    return ledger ? ledger->GetArray("checks").at(0).GetString("command") : std::string("?");
  };
  writeFile(path("app"), "#!/bin/sh\necho usage\n");
  ::chmod(path("app").c_str(), 0755);
  ToolResult r = callRaw("verify_app", R"({"checks":[{"command":"./app --help"}]})");
  EXPECT_TRUE(r.OK) << r.Text;
  EXPECT_EQ(recorded(), "./app --help");
  agent.Env.Shell = "cmd";
  r = callRaw("verify_app", R"({"checks":[{"command":"./app --help"}]})");
  EXPECT_NE(r.Text.find("run: .\\app --help"), std::string::npos) << r.Text;
  EXPECT_EQ(recorded(), ".\\app --help");
}

TEST_F(VerifyAppTest, NoRecordWithoutADirOrThroughALink) {
  TempDir outside;
  fs::create_directory_symlink(outside.path(), path(".kest"));
  ToolResult r = callRaw("verify_app", R"({"checks":[{"command":"true"}]})");
  EXPECT_TRUE(r.OK) << r.Text;
  EXPECT_TRUE(r.Text.ends_with("All verification steps passed.\n")) << r.Text;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(sink.ofKind(kEventInfo).empty());

  // Without a Dir the checks run where the process is, and nothing is recorded.
  agent.Dir = "";
  r = callRaw("verify_app", R"({"checks":[{"command":"true"}]})");
  EXPECT_TRUE(r.OK) << r.Text;
  EXPECT_EQ(r.Text.find("Verification ledger"), std::string::npos) << r.Text;
  EXPECT_TRUE(sink.ofKind(kEventInfo).empty());
}

}  // namespace
}  // namespace kest::agent
