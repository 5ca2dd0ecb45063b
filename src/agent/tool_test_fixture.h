// Fixtures for the agent's tests: an Agent on a fresh temporary project that
// records its events, driven either by tool calls made through the dispatcher
// with JSON inputs or by a scripted model through the run loop.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/test_support.h"
#include "base/json.h"
#include "base/test_util.h"

namespace kest::agent::testing {

// An Agent on a fresh temporary project, on a linux machine with bash and a C
// compiler, whose events go to sink.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    agent.Dir = dir.path();
    agent.Env = EnvInfo{"linux", "bash", true, "cc", "", "", ""};
    agent.EventSink = sink.sink();
  }

  kest::testing::TempDir dir;
  RecordingSink sink;
  Agent agent;
  Context ctx = Context::Background();
};

// Tool calls through the dispatcher.
class ToolTest : public AgentTest {
 protected:
  ToolResult call(const std::string& tool, const JsonValue& input) {
    return agent.execTool(ctx, tool, WriteJson(input));
  }
  ToolResult callRaw(const std::string& tool, const std::string& input) { return agent.execTool(ctx, tool, input); }
  std::string path(const std::string& rel) const { return dir.file(rel); }
};

// Runs against a scripted model, with a short pause between model attempts.
class ScriptedLoopTest : public AgentTest {
 protected:
  ScriptedLoopTest() {
    agent.Provider = provider;
    AgentTestPeer(agent).setRetryPause(std::chrono::milliseconds(5));
  }

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

inline JsonValue obj() { return JsonValue::Object(); }

using kest::testing::ScopedEnv;

}  // namespace kest::agent::testing
