// The run loop against a scripted provider: end-of-turn rules, retries,
// cancellation and the shape of the history the next request carries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/tool_test_fixture.h"
#include "base/test_util.h"

namespace kest::agent {
namespace {

using kest::testing::writeFile;
using testing::RecordingSink;
using testing::Script;
using testing::ScriptedProvider;
using Kinds = std::vector<std::string>;

constexpr std::string_view kNudge =
    "You stopped without calling any tools. If this request requires creating or changing files or running "
    "commands, do that work NOW via tool calls (for a new project, start with setup_project). Only reply without "
    "tools if the request is a pure question — in that case give the complete final answer.";
constexpr std::string_view kContinue =
    "Your response was cut off by the output limit. Continue exactly where you left off.";
constexpr std::string_view kRefusal =
    "You have file changes that have not passed verification. Do not summarize or claim completion. Run "
    "verify_app now with runtime checks that exercise the real artifact, and fix anything that fails.";

// A tool that will never exist, so the call runs and fails the same way whatever
// tools are built.
Script missingToolCall(std::string id) { return Script::Tools({{id, "no_such_tool", "{}"}}); }

class LoopTest : public testing::ScriptedLoopTest {
 protected:
  // Reads the fixture's ctx at the time of the call, so a test that wants to cancel has to replace
  // ctx before it calls this.
  Outcome run(const std::string& request) { return agent.Run(ctx, request); }
};

// Runs each script through a new agent and compares the outcome, the order of event kinds and the
// text that ends each request.
TEST_F(LoopTest, EndOfTurnRules) {
  const std::string stopped =
      "stopped after 3 model turns without completing — the task may be too large for one request";
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    // Zero also turns off the exact request count at the end of the loop; a positive limit must be
    // matched by just as many requests.
    int maxTurns = 0;
    bool requireWork = false;
    bool verifiedBefore = false;
    Outcome want;
    Kinds kinds;
    // The text the loop put at the end of request i (by index); requests beyond
    // the list are not checked.
    std::vector<std::string> injected;
  };
  // One scripted call gives two tool_start events: the first while the answer streams in, the
  // second when the call is run after the turn has ended.
  const Kinds toolTurn = {"tool_start", "usage", "turn", "tool_start", "tool_done"};
  auto concat = [](std::initializer_list<Kinds> parts) {
    Kinds out;
    for (const Kinds& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In the colon case the first answer ends in ":", so the loop reports an info event and sends
  // the nudge as request 1. The second answer is the same text, yet it ends the run, because a
  // nudge is given once. The max_tokens case has three cut answers and a limit of 3: requests 1
  // and 2 end with the continue text, and the third turn uses up the limit.
  const Case cases[] = {
      {"text only ends at once",
       {Script::Text("All good.")},
       0, false, false,
       {true, "All good.", ""},
       {"text", "usage", "turn", "done"},
       {"req"}},
      {"a colon is nudged once",
       {Script::Text("Here is the plan:"), Script::Text("Here is the plan:")},
       0, false, false,
       {true, "Here is the plan:", ""},
       {"text", "usage", "turn", "info", "text", "usage", "turn", "done"},
       {"req", std::string(kNudge)}},
      {"an announcement in any case is nudged once",
       {Script::Text("Sure. Let Me look at the code."), Script::Text("It is fine.")},
       0, false, false,
       {true, "It is fine.", ""},
       {"text", "usage", "turn", "info", "text", "usage", "turn", "done"},
       {"req", std::string(kNudge)}},
      {"RequireWork nudges even a finished answer",
       {Script::Text("The answer is 42."), Script::Text("Still 42.")},
       0, true, false,
       {true, "Still 42.", ""},
       {"text", "usage", "turn", "info", "text", "usage", "turn", "done"},
       {"req", std::string(kNudge)}},
      {"max_tokens is continued, not nudged, and counts as a turn",
       {Script::Text("Let me write part one", "max_tokens"), Script::Text("part two", "max_tokens"),
        Script::Text("part three", "max_tokens")},
       3, false, false,
       {false, "part three", stopped},
       {"text", "usage", "turn", "text", "usage", "turn", "text", "usage", "turn", "done"},
       {"req", std::string(kContinue), std::string(kContinue)}},
      {"no nudge after a tool call",
       {missingToolCall("c1"), Script::Text("Let me know:")},
       0, true, false,
       {true, "Let me know:", ""},
       concat({toolTurn, {"text", "usage", "turn", "done"}}),
       {"req"}},
      {"turn limit without a passed verification",
       {missingToolCall("c1"), missingToolCall("c2"), missingToolCall("c3"), Script::Text("never asked")},
       3, false, false,
       {false, "", stopped},
       concat({toolTurn, toolTurn, toolTurn, {"done"}}),
       {"req"}},
      {"turn limit after a passed verification",
       {missingToolCall("c1"), missingToolCall("c2"), missingToolCall("c3")},
       3, false, true,
       {true, "Task complete — verification passed (turn limit reached before a final summary).", ""},
       concat({toolTurn, toolTurn, toolTurn, {"done"}}),
       {"req"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Provider, sink and agent are new for each case, so neither history nor a nudge already given
    // carries over to the next one.
    auto p = std::make_shared<ScriptedProvider>(c.scripts);
    RecordingSink s;
    Agent a;
    a.Provider = p;
    a.Dir = dir.path();
    a.EventSink = s.sink();
    a.MaxTurns = c.maxTurns;
    a.RequireWork = c.requireWork;
    // Set before the run, because the scripts never verify anything; it is the one difference
    // between the two turn limit cases, and it turns the outcome from failed to OK.
    AgentTestPeer(a).setVerifiedOnce(c.verifiedBefore);

    Outcome got = a.Run(ctx, "req");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.kinds(), c.kinds);
    // The done event has to repeat the returned outcome, so that a listener and the caller of Run
    // learn the same result.
    auto done = s.ofKind("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].OK, c.want.OK);
    EXPECT_EQ(done[0].Text, c.want.FinalText);
    EXPECT_EQ(done[0].Detail, c.want.Detail);

    auto requests = p->Requests();
    // Stops the case here when there are too few requests, since the loop below indexes them by
    // position.
    ASSERT_GE(requests.size(), c.injected.size());
    for (size_t i = 0; i < c.injected.size(); ++i) {
      EXPECT_EQ(requests[i].Messages.back(), engine::UserText(c.injected[i])) << "request " << i;
    }
    if (c.maxTurns > 0) {
      // The case with a fourth script, "never asked", relies on this: three requests show that the
      // limit stopped the run before that script was used.
      EXPECT_EQ(requests.size(), static_cast<size_t>(c.maxTurns));
    }
  }
}

// Follows one call and its answer through two requests, then starts a second run on the same agent
// to see what is kept.
TEST_F(LoopTest, RequestsCarryPromptHistoryToolsAndLimits) {
  // The two differ in each field, so a mixed-up or dropped one shows: the sum is 30, 12, 1 and 2.
  engine::Usage u1{10, 5, 1, 0}, u2{20, 7, 0, 2};
  // Usage is attached per answer.
  auto p = std::make_shared<ScriptedProvider>();
  Script first = Script::Tools({{"c1", "no_such_tool", "{\"a\":1}"}}, "checking");
  first.Usage = u1;
  Script second = Script::Text("done");
  second.Usage = u2;
  p->Add(first);
  p->Add(second);
  agent.Provider = p;
  agent.ExtraContext = "ctx";

  Outcome got = run("do it");
  EXPECT_TRUE(got.OK);
  auto requests = p->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // The prompt is compared with one built after the run, which works because the failed call
    // changed nothing in the folder.
    EXPECT_EQ(r.System, agent.systemPrompt());
    EXPECT_EQ(r.Tools.size(), 8u);
    EXPECT_EQ(r.MaxTokens, 16384);
  }
  EXPECT_EQ(agent.MaxTurns, 100);
  EXPECT_EQ(agent.MaxFixRounds, 6);
  EXPECT_EQ(agent.ShellTimeout, std::chrono::seconds(600));

  const auto& second_ = requests[1].Messages;
  // The user's request, the assistant's answer with its call, and the user message that carries
  // the result.
  ASSERT_EQ(second_.size(), 3u);
  EXPECT_EQ(second_[0], engine::UserText("do it"));
  EXPECT_EQ(second_[1].Role, "assistant");
  EXPECT_EQ(second_[1].Text(), "checking");
  EXPECT_EQ(second_[2].Role, "user");
  ASSERT_EQ(second_[2].Blocks.size(), 1u);
  // A call to an unknown tool doesn't end the run: the error goes back to the model as the result
  // of c1.
  EXPECT_EQ(second_[2].Blocks[0], engine::ToolResultBlock("c1", "unknown tool \"no_such_tool\"", true));

  // Usage is summed; each "usage" event carries the running total.
  engine::Usage total = u1;
  total.Add(u2);
  EXPECT_EQ(agent.Usage(), total);
  auto usages = sink.ofKind("usage");
  ASSERT_EQ(usages.size(), 2u);
  EXPECT_EQ(usages[0].Usage, u1);
  EXPECT_EQ(usages[1].Usage, total);
  auto turns = sink.ofKind("turn");
  EXPECT_EQ(turns[0].Detail, "tool_use");
  EXPECT_EQ(turns[1].Detail, "end_turn");

  auto starts = sink.ofKind("tool_start");
  // Both belong to the single call c1; the tool and its id are checked on the second, which marks
  // the actual run.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].Detail, "");  // while streaming
  EXPECT_EQ(starts[1].Tool, "no_such_tool");
  EXPECT_EQ(starts[1].ToolID, "c1");
  auto dones = sink.ofKind("tool_done");
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_FALSE(dones[0].OK);
  EXPECT_EQ(dones[0].Detail, "unknown tool \"no_such_tool\"");

  // The conversation carries over to the next request.
  auto p2 = std::make_shared<ScriptedProvider>(std::vector<Script>{Script::Text("again")});
  agent.Provider = p2;
  EXPECT_TRUE(run("more").OK);
  // Three messages from the second request, the answer "done" and the new request "more" make
  // five.
  EXPECT_EQ(p2->Requests()[0].Messages.size(), 5u);
}

// The input ends inside a string, so it can't be parsed. The loop keeps the raw text as a string
// value under one key, which makes the stored input valid JSON again, and answers the call with an
// error in place of running write_file.
TEST_F(LoopTest, BrokenToolInputIsRepairedBeforeItEntersTheHistory) {
  provider->Add(Script::Tools({{"c1", "write_file", "{\"path\":\"a.go\",\"content\":\"unclosed"}}));
  provider->Add(Script::Text("ok"));
  EXPECT_TRUE(run("go").OK);
  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 0 is the user's request, 1 the answer with the repaired call and 2 its result.
  const engine::Message& answer = requests[1].Messages[1];
  EXPECT_EQ(answer.Blocks[0].Input,
            "{\"_malformed_input\":\"{\\\"path\\\":\\\"a.go\\\",\\\"content\\\":\\\"unclosed\"}");
  EXPECT_EQ(requests[1].Messages[2].Blocks[0].Content,
            "your tool input was not valid JSON (broken string escaping) and was discarded — resend the complete "
            "tool call with correctly escaped content");
  EXPECT_TRUE(requests[1].Messages[2].Blocks[0].IsError);
}

TEST_F(LoopTest, RetriesThenSucceedsWithAFreshPrompt) {
  provider->Add(Script::Failure("boom 1"));
  provider->Add(Script::Failure("boom 2"));
  provider->Add(Script::Text("ok"));
  // The hook runs when the second attempt is announced, that is, after request 0 was sent and
  // before request 1 is built. A file made at that moment can only appear in a prompt that is
  // built anew for each attempt.
  sink.hook = [&](const Event& ev) {
    if (ev.Kind == "retry" && ev.Attempt == 2) writeFile(dir.file("made-between.txt"), "");
  };
  Outcome got = run("go");
  EXPECT_EQ(got, (Outcome{true, "ok", ""}));
  EXPECT_EQ(sink.kinds(), (Kinds{"retry", "retry", "text", "usage", "turn", "done"}));
  // A retry event carries the number of the attempt to come, so the first failure announces 2 and
  // the second 3.
  EXPECT_EQ(sink.events[0].Attempt, 2);
  EXPECT_EQ(sink.events[1].Attempt, 3);
  auto requests = provider->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].System.find("made-between.txt"), std::string::npos);
  EXPECT_NE(requests[1].System.find("made-between.txt"), std::string::npos);
}

// A stream that ends without a result counts as a failure like the other two, and the final
// message quotes this last cause. The third failure has no attempt left to announce, so an error
// event takes the place of a retry, and no done event follows.
TEST_F(LoopTest, ThreeFailuresEndWithOneErrorAndKeepTheRequest) {
  Script silent;  // ends without a final event
  silent.NoFinal = true;
  provider->Add(Script::Failure("boom 1"));
  provider->Add(Script::Failure("boom 2"));
  provider->Add(silent);
  Outcome got = run("first");
  const std::string want = "the AI engine is unreachable after 3 attempts: engine stream ended without a result";
  EXPECT_EQ(got, (Outcome{false, "", want}));
  EXPECT_EQ(sink.kinds(), (Kinds{"retry", "retry", "error"}));
  // Checked with ASSERT because the next line dereferences it.
  ASSERT_TRUE(sink.events[2].Err);
  EXPECT_EQ(sink.events[2].Err->message(), want);

  provider->Add(Script::Text("hello"));
  sink.events.clear();
  EXPECT_EQ(run("second"), (Outcome{true, "hello", ""}));
  auto requests = provider->Requests();
  // Three failed attempts and one good one, so index 3 is the request of the second run.
  ASSERT_EQ(requests.size(), 4u);
  // The failed run leaves its request in the history without an answer, so two user messages stand
  // in a row.
  EXPECT_EQ(requests[3].Messages,
            (std::vector<engine::Message>{engine::UserText("first"), engine::UserText("second")}));
}

TEST_F(LoopTest, CancelInThePauseReturnsAtOnce) {
  // The pause is far longer than the 2 second bound below, while the cancel comes after 200 ms: a
  // loop that slept through the pause would take at least 4 seconds and fail the test.
  AgentTestPeer(agent).setRetryPause(std::chrono::seconds(4));
  provider->Add(Script::Failure("boom"));
  auto [c, cancel] = Context::WithCancel(Context::Background());
  ctx = c;
  // The thread holds its own copy of cancel, and the jthread joins when the test leaves its scope.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome got = run("go");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, (Outcome{false, "", "cancelled"}));
  EXPECT_LT(took, std::chrono::seconds(2));
  // The retry is announced before the wait begins, so it is seen even though no second request is
  // sent. Cancelling adds neither an error nor a done event.
  EXPECT_EQ(sink.kinds(), (Kinds{"retry"}));
  EXPECT_EQ(provider->Requests().size(), 1u);
}

TEST_F(LoopTest, CancelMidStream) {
  provider->Add(Script::Stall({"partial "}));
  auto [c, cancel] = Context::WithCancel(Context::Background());
  ctx = c;
  // Cancelling from the first text event makes sure that the attempt has already delivered
  // something when it is stopped.
  sink.hook = [cancel = cancel](const Event& ev) {
    if (ev.Kind == "text") cancel();
  };
  EXPECT_EQ(run("go"), (Outcome{false, "", "cancelled"}));
  // The failed attempt announces the next one, whose wait ends at once.
  EXPECT_EQ(sink.kinds(), (Kinds{"text", "retry"}));
  EXPECT_EQ(provider->Requests().size(), 1u);
  // Only the user's request is kept; the partial answer doesn't enter the history.
  EXPECT_EQ(agent.History().size(), 1u);
}

TEST_F(LoopTest, CancelBetweenCallsAnswersTheRestAndKeepsPairs) {
  provider->Add(Script::Tools({{"c1", "no_such_tool", "{}"}, {"c2", "no_such_tool", "{}"}, {"c3", "x", "{}"}}));
  auto [c, cancel] = Context::WithCancel(Context::Background());
  ctx = c;
  // Cancels as soon as c1 has finished, which leaves c2 and c3 requested by the model but not yet
  // run.
  sink.hook = [cancel = cancel](const Event& ev) {
    if (ev.Kind == "tool_done") cancel();
  };
  EXPECT_EQ(run("go"), (Outcome{false, "", "cancelled"}));
  // Three starts come from streaming the calls. The fourth belongs to running c1, and the missing
  // fifth shows that c2 was not begun.
  EXPECT_EQ(sink.kinds(), (Kinds{"tool_start", "tool_start", "tool_start", "usage", "turn", "tool_start", "tool_done"}));

  // The next request, in a fresh context, pairs every call with its result.
  ctx = Context::Background();
  sink.hook = nullptr;
  provider->Add(Script::Text("ok"));
  EXPECT_TRUE(run("again").OK);
  const std::vector<engine::Message> msgs = provider->Requests().back().Messages;
  // The request "go", the answer with three calls, one message with three results, and "again".
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<engine::Block> calls = msgs[1].ToolCalls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(msgs[2].Blocks.size(), 3u);
  // Results stand in the order of the calls, and each names the id of its own call, including the
  // two that were never run.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(msgs[2].Blocks[i].ToolUseID, calls[i].ID);
  EXPECT_EQ(msgs[2].Blocks[0].Content, "unknown tool \"no_such_tool\"");
  EXPECT_EQ(msgs[2].Blocks[1], engine::ToolResultBlock("c2", "cancelled by user", true));
  EXPECT_EQ(msgs[2].Blocks[2], engine::ToolResultBlock("c3", "cancelled by user", true));
  EXPECT_EQ(msgs[3], engine::UserText("again"));
}

TEST_F(LoopTest, ASinkThatThrowsEndsTheRunWithAValidHistory) {
  provider->Add(Script::Tools({{"c1", "no_such_tool", "{}"}, {"c2", "no_such_tool", "{}"}}));
  // The exception leaves the sink after c1 has run and before c2 starts. Run turns it into a
  // failed outcome and doesn't let it reach the caller.
  sink.hook = [](const Event& ev) {
    if (ev.Kind == "tool_done") throw std::runtime_error("sink broke");
  };
  Outcome got = run("go");
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Detail, "internal error: sink broke");
  const auto& h = agent.History();
  // The third message still holds a result for both calls, so the history can be sent again.
  ASSERT_EQ(h.size(), 3u);
  ASSERT_EQ(h[2].Blocks.size(), 2u);
  EXPECT_EQ(h[2].Blocks[0].ToolUseID, "c1");
  EXPECT_EQ(h[2].Blocks[1].ToolUseID, "c2");
}

TEST_F(LoopTest, ResetKeepsUsageAndSettings) {
  Script s = Script::Text("hi");
  s.Usage = engine::Usage{3, 4, 0, 0};
  provider->Add(s);
  EXPECT_TRUE(run("q").OK);
  // The peer reaches state that the run itself wouldn't set here, so that Reset has something to
  // clear in each of these fields.
  AgentTestPeer peer(agent);
  peer.setDirty(true);
  peer.setVerifiedOnce(true);
  peer.shellCwd() = "src";
  agent.Reset();
  EXPECT_TRUE(agent.History().empty());
  EXPECT_FALSE(peer.dirty());
  EXPECT_FALSE(peer.verifiedOnce());
  EXPECT_EQ(peer.shellCwd(), "");
  EXPECT_EQ(agent.Usage(), (engine::Usage{3, 4, 0, 0}));
  // The last stop reason outlives Reset along with the usage; history, both flags and the shell's
  // folder don't.
  EXPECT_EQ(peer.lastStop(), "end_turn");
}

// A null provider gives a failed outcome and one error event, so a listener hears about it as well
// as the caller.
TEST_F(LoopTest, NoProviderIsAnError) {
  agent.Provider = nullptr;
  Outcome got = run("q");
  EXPECT_FALSE(got.OK);
  EXPECT_NE(got.Detail.find("no AI provider is configured"), std::string::npos);
  EXPECT_EQ(sink.ofKind("error").size(), 1u);
}

}  // namespace
}  // namespace kest::agent
