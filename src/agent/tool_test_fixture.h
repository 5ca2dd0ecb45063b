// A fixture for the tool tests: an Agent on a fresh temporary project that
// records its events, and calls made through the dispatcher with JSON inputs.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/agent_test_peer.h"
#include "agent/test_support.h"
#include "base/json.h"
#include "base/test_util.h"

namespace kest::agent::testing {

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    agent.Dir = dir.path();
    agent.Env = EnvInfo{"linux", "bash", true, "cc", "", "", ""};
    agent.EventSink = sink.sink();
  }

  ToolResult call(const std::string& tool, const JsonValue& input) {
    return agent.execTool(ctx, tool, WriteJson(input));
  }
  ToolResult callRaw(const std::string& tool, const std::string& input) { return agent.execTool(ctx, tool, input); }
  std::string path(const std::string& rel) const { return dir.file(rel); }

  kest::testing::TempDir dir;
  RecordingSink sink;
  Agent agent;
  Context ctx = Context::Background();
};

inline JsonValue obj() { return JsonValue::Object(); }

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kest::agent::testing
