// The run loop with the real providers over loopback, against the fake model
// service speaking each provider's wire format.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/test_support.h"
#include "base/json.h"
#include "base/test_util.h"
#include "engine/anthropic.h"
#include "engine/compat.h"
#include "fakeprovider/fake_provider.h"

namespace kest::agent {
namespace {

using fakeprovider::Dialect;
using kest::testing::TempDir;
using kest::testing::writeFile;
using testing::RecordingSink;
using Kinds = std::vector<std::string>;

// Both providers get the same URL, key and model, so a run differs between dialects only in its
// wire format.
std::shared_ptr<engine::Provider> providerFor(Dialect dialect, const std::string& url) {
  if (dialect == Dialect::Anthropic) return engine::NewAnthropicProvider(url, "test-key", "test-model");
  return engine::NewCompatProvider("openai", url, "test-key", "test-model");
}

// The system prompt as the request carried it: Anthropic's system blocks, or the
// compatible system message.
std::string systemText(Dialect dialect, const JsonValue& body) {
  // The compatible format has no separate system field; the prompt is the first message.
  if (dialect == Dialect::Compat) return body.GetArray("messages").at(0).GetString("content");
  const JsonValue* system = body.Find("system");
  if (system != nullptr && system->IsString()) return system->AsString();
  std::string text;
  // The blocks are joined with nothing between them, so a section can be searched for as one text
  // however the prompt was split.
  for (const JsonValue& b : body.GetArray("system")) text += b.GetString("text");
  return text;
}

// Names keep the order of the request, which the caller compares too. Anthropic puts the name on
// the tool itself, the compatible format inside its "function" object.
std::vector<std::string> toolNames(Dialect dialect, const JsonValue& body) {
  std::vector<std::string> names;
  for (const JsonValue& t : body.GetArray("tools")) {
    names.push_back(dialect == Dialect::Anthropic ? t.GetString("name") : t.GetObject("function").GetString("name"));
  }
  return names;
}

class EndToEndTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(EndToEndTest, TurnsToolsAndRepairedInputsOverTheWire) {
  const Dialect dialect = GetParam();
  auto server = fakeprovider::FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  fakeprovider::FakeProvider& fake = **server;

  // Text and tool inputs arrive in pieces that must be joined. The input of call_1 becomes
  // {"a":1}, valid JSON for a tool that does not exist; that of call_2 ends inside an open string,
  // so it can't be parsed and must be repaired.
  fakeprovider::Turn first;
  first.AddText("Checking ")
      .AddText("things.")
      .AddTool("call_1", "no_such_tool", {"{\"a\":", "1}"})
      .AddTool("call_2", "write_file", {"{\"path\":\"a.go\",", "\"content\":\"unclosed"})
      .Usage(100, 20)
      .Stop("tool_use");
  // No tool call here, so the run ends and this text becomes the outcome's answer.
  fakeprovider::Turn second;
  second.AddText("All done.").Usage(200, 30).Stop("end_turn");
  fake.Enqueue(fakeprovider::Stream(dialect, first));
  fake.Enqueue(fakeprovider::Stream(dialect, second));

  TempDir dir;
  writeFile(dir.file("main.go"), "package main\n");
  RecordingSink sink;
  Agent agent;
  agent.Provider = providerFor(dialect, fake.URL());
  agent.Dir = dir.path();
  // A fixed description instead of a probe keeps the prompt the same on every machine. The two
  // empty strings are the Node and Python versions, which then get no line.
  agent.Env = EnvInfo{"linux", "bash", true, "cc", "go version go1.19.8 linux/amd64", "", ""};
  agent.EventSink = sink.sink();
  agent.ExtraContext = "Project rules: be brief.";

  Outcome got = agent.Run(Context::Background(), "Fix it");
  EXPECT_EQ(got, (Outcome{true, "All done.", ""}));
  // Each text piece gives its own event. The first two tool_start events come while the answer
  // streams, before its usage and turn; each call then gives another tool_start, paired with
  // tool_done, as it is executed.
  EXPECT_EQ(sink.kinds(), (Kinds{"text", "text", "tool_start", "tool_start", "usage", "turn", "tool_start", "tool_done",
                                 "tool_start", "tool_done", "text", "usage", "turn", "done"}));
  // Usage adds up over the turns: 100 + 200 tokens in, 20 + 30 out. The last usage event carries
  // this running total, not the second turn's share.
  EXPECT_EQ(agent.Usage(), (engine::Usage{300, 50, 0, 0}));
  EXPECT_EQ(sink.ofKind("usage").back().Usage, agent.Usage());

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body1 = ParseJson(requests[0].Body);
  auto body2 = ParseJson(requests[1].Body);
  ASSERT_TRUE(body1 && body2);

  std::string system = systemText(dialect, *body1);
  EXPECT_TRUE(system.starts_with("You are Kest, an AI coding agent.")) << system;
  // The sections include their surrounding line breaks, so a heading that runs into its neighbour
  // fails as well as a missing one.
  for (const std::string& section : std::vector<std::string>{
           "\n## Machine environment\n\nOS: linux; shell: bash.\n", "\nGo: go version go1.19.8 linux/amd64\n",
           "## Project\n\nProject root: " + dir.path(), "Current files:\n```\nmain.go\n```\n",
           "\n## Additional project context\n\nProject rules: be brief.\n"}) {
    EXPECT_NE(system.find(section), std::string::npos) << section;
  }
  EXPECT_EQ(toolNames(dialect, *body1),
            (std::vector<std::string>{"write_file", "read_file", "delete_file", "list_files", "search_code",
                                      "run_shell", "setup_project", "verify_app"}));

  // The second request: the answer with its broken input repaired, then each
  // result after its call, in order.
  const JsonArray& msgs = body2->GetArray("messages");
  // The raw text is kept as an escaped string under one key, so the repeated call is valid JSON
  // again. This key is also what execTool looks for before it answers with the resend text.
  const std::string repaired = R"({"_malformed_input":"{\"path\":\"a.go\",\"content\":\"unclosed"})";
  const std::string resend =
      "your tool input was not valid JSON (broken string escaping) and was discarded — resend the complete tool call "
      "with correctly escaped content";
  if (dialect == Dialect::Anthropic) {
    // User prompt, assistant answer, then a single message holding both tool results.
    ASSERT_EQ(msgs.size(), 3u);
    const JsonArray& answer = msgs[1].GetArray("content");
    ASSERT_EQ(answer.size(), 3u);
    // The two streamed text pieces come back as one block.
    EXPECT_EQ(answer[0].GetString("text"), "Checking things.");
    EXPECT_EQ(answer[1].GetString("id"), "call_1");
    EXPECT_EQ(WriteJson(answer[1].GetObject("input")), R"({"a":1})");
    EXPECT_EQ(WriteJson(answer[2].GetObject("input")), repaired);
    const JsonArray& results = msgs[2].GetArray("content");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].GetString("tool_use_id"), "call_1");
    EXPECT_EQ(results[0].GetString("content"), "unknown tool \"no_such_tool\"");
    EXPECT_TRUE(results[0].GetBool("is_error"));
    EXPECT_EQ(results[1].GetString("tool_use_id"), "call_2");
    EXPECT_EQ(results[1].GetString("content"), resend);
  } else {
    ASSERT_EQ(msgs.size(), 5u);  // system, user, assistant, two tool results
    const JsonArray& calls = msgs[2].GetArray("tool_calls");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].GetString("id"), "call_1");
    // Here the arguments are JSON text inside a string, so they are compared directly, without
    // WriteJson.
    EXPECT_EQ(calls[1].GetObject("function").GetString("arguments"), repaired);
    EXPECT_EQ(msgs[3].GetString("role"), "tool");
    EXPECT_EQ(msgs[3].GetString("tool_call_id"), "call_1");
    EXPECT_EQ(msgs[4].GetString("tool_call_id"), "call_2");
    // The failure is marked by a prefix in the text here, where the Anthropic branch checks
    // is_error.
    EXPECT_EQ(msgs[4].GetString("content"), "ERROR: " + resend);
  }
}

// The lambda replaces the numeric suffix of each test's name with the dialect's, so a failure
// shows which format broke.
INSTANTIATE_TEST_SUITE_P(Dialects, EndToEndTest, ::testing::Values(Dialect::Anthropic, Dialect::Compat),
                         [](const auto& info) { return info.param == Dialect::Anthropic ? "Anthropic" : "Compat"; });

// The agent's own attempts keep their real 4 s pause here: a request refused with
// HTTP 400 (which the provider does not retry) is sent exactly three times.
TEST(EndToEndRetryTest, Http400IsTriedThreeTimesFourSecondsApart) {
  auto server = fakeprovider::FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  fakeprovider::FakeProvider& fake = **server;
  // One more reply than the three expected requests, so a fourth attempt would be answered and
  // counted.
  for (int i = 0; i < 4; ++i) {
    fake.Enqueue(fakeprovider::StatusResponse(400, R"({"error":{"type":"invalid_request_error","message":"bad"}})"));
  }
  TempDir dir;
  RecordingSink sink;
  Agent agent;
  agent.Provider = engine::NewAnthropicProvider(fake.URL(), "test-key", "test-model");
  agent.Dir = dir.path();
  agent.EventSink = sink.sink();

  Outcome got = agent.Run(Context::Background(), "hello");
  const std::string want = "the AI engine is unreachable after 3 attempts: engine error (HTTP 400): bad";
  EXPECT_EQ(got, (Outcome{false, "", want}));
  // One retry event for each of the two pauses; the third failure gives the error instead.
  EXPECT_EQ(sink.kinds(), (Kinds{"retry", "retry", "error"}));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 1; i < requests.size(); ++i) {
    // Only a lower bound, measured where the requests arrive, so a slow machine can't fail it.
    EXPECT_GE(requests[i].Arrived - requests[i - 1].Arrived, std::chrono::seconds(4)) << "gap " << i;
  }
  // Three failed attempts leave just one entry, so retrying does not add the prompt again.
  EXPECT_EQ(agent.History().size(), 1u);
}

// An answer past the provider's bound is not asked for again: the run fails at
// once with the bound's own text, after one request.
TEST_P(EndToEndTest, AnswerPastItsBoundFailsWithoutRetry) {
  const Dialect dialect = GetParam();
  auto server = fakeprovider::FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  fakeprovider::FakeProvider& fake = **server;
  fakeprovider::Turn big;
  // Each piece fits the 1000-byte bound alone, but together they make 1200. The first is still
  // delivered, which is the single text event expected below; the second crosses the bound.
  big.AddText(std::string(600, 'a')).AddText(std::string(600, 'b'));
  // Spare replies let a wrong retry succeed in reaching the server, where the request count
  // exposes it.
  for (int i = 0; i < 4; ++i) fake.Enqueue(fakeprovider::Stream(dialect, big));

  TempDir dir;
  RecordingSink sink;
  Agent agent;
  // Built here because providerFor takes no options.
  if (dialect == Dialect::Anthropic) {
    agent.Provider = engine::NewAnthropicProvider(fake.URL(), "test-key", "test-model", {.MaxAnswerBytes = 1000});
  } else {
    agent.Provider = engine::NewCompatProvider("openai", fake.URL(), "test-key", "test-model", {.MaxAnswerBytes = 1000});
  }
  agent.Dir = dir.path();
  agent.EventSink = sink.sink();
  // If the run did retry, the test would fail quickly instead of sitting through the real pauses.
  AgentTestPeer(agent).setRetryPause(std::chrono::milliseconds(1));

  Outcome got = agent.Run(Context::Background(), "hello");
  EXPECT_EQ(got, (Outcome{false, "", "answer longer than 1000 bytes of text and tool arguments"}));
  EXPECT_EQ(sink.kinds(), (Kinds{"text", "error"}));
  EXPECT_EQ(fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace kest::agent
