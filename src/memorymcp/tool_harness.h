// A memory server for handler tests: the real tools over a temporary archive, the
// start-up workspace fixed to /work/app, and a sync step that only counts its
// calls. Calls run as the serving loop runs them: argument check, then handler.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "archive/scope.h"
#include "archive/store.h"
#include "memorymcp/instructions.h"
#include "memorymcp/state.h"
#include "memorymcp/test_util.h"
#include "memorymcp/tools.h"

namespace kest::memorymcp::testing {

inline const std::string kAppPath = "/work/app";

// Answers every roots/list with one root.
class oneRootChannel : public mcp::ClientChannel {
 public:
  explicit oneRootChannel(std::string uri) : uri_(std::move(uri)) {}
  Result<JsonValue> Request(std::string_view, const JsonValue&, std::chrono::milliseconds,
                            const Context&) override {
    JsonValue roots = JsonValue::Array();
    roots.Push(JsonValue::Object().Set("uri", uri_));
    return JsonValue::Object().Set("roots", std::move(roots));
  }

 private:
  std::string uri_;
};

class MemoryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<serverState>();
    state_->archivePath = dir_.file("archive.json");
    state_->cache = newArchiveCache(state_->archivePath);
    state_->startup = workspaceOfPath(kAppPath);
    state_->sync = [this] {
      ++syncs_;
      return autosync::Report{};
    };
    ASSERT_TRUE(registerTools(server_, state_).has_value());
    ASSERT_TRUE(registerPrompt(server_).has_value());
  }

  // Four conversations: c1 (chatgpt) and c3 (codex) in app of this workspace, c2
  // (claude) in other without a workspace, c4 (codex) in app of another checkout.
  void saveFixture() {
    std::string app = archive::WorkspaceID(kAppPath);
    saveArchive(state_->archivePath,
                {
                    conversation("c1", "chatgpt", "app", app,
                                 {"We chose PostgreSQL for the billing service", "Great, PostgreSQL it is."}, 1),
                    conversation("c2", "claude", "other", "",
                                 {"What is the deployment command?", "The deployment command is make release."}, 2),
                    conversation("c3", "codex", "app", app,
                                 {"Add webhook signature checks", "Done: webhook signature checks are in."}, 3),
                    conversation("c4", "codex", "app", archive::WorkspaceID("/elsewhere/app"),
                                 {"PostgreSQL tuning notes from another checkout"}, 4),
                });
  }

  // The CallToolResult of a call; a call refused before its handler comes back as
  // {"rpc_error": code}. rootURI, when given, is the client's one root.
  JsonValue call(std::string_view tool, JsonValue args = JsonValue::Object(), std::string rootURI = "") {
    JsonValue params = JsonValue::Object().Set("name", tool).Set("arguments", std::move(args));
    auto checked = server_.CheckToolCall(params);
    if (!checked) return JsonValue::Object().Set("rpc_error", checked.error().code);
    mcp::ClientSession session;
    session.capabilities = JsonValue::Object();
    std::unique_ptr<oneRootChannel> channel;
    if (!rootURI.empty()) {
      session.capabilities.Set("roots", JsonValue::Object());
      channel = std::make_unique<oneRootChannel>(std::move(rootURI));
    }
    mcp::ToolCall c(std::string(tool), checked->second, session, Context::Background(), channel.get());
    return server_.RunTool(*checked->first, c);
  }

  // The error text of an error result; "" for a success.
  static std::string errorText(const JsonValue& result) {
    if (!result.GetBool("isError")) return "";
    return result.GetArray("content").at(0).GetString("text");
  }
  static JsonValue structured(const JsonValue& result) { return result.GetObject("structuredContent"); }

  // The structured result of a call that must succeed.
  JsonValue ok(std::string_view tool, JsonValue args = JsonValue::Object(), std::string rootURI = "") {
    JsonValue r = call(tool, std::move(args), std::move(rootURI));
    EXPECT_EQ(errorText(r), "") << tool;
    EXPECT_EQ(r.FindExact("rpc_error"), nullptr) << tool;
    return structured(r);
  }

  archive::Store stored() const {
    auto s = archive::Load(state_->archivePath);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : archive::Store{};
  }

  TempDir dir_;
  std::shared_ptr<serverState> state_;
  mcp::Server server_{mcp::Implementation{"kest-memory", "test"}, std::string(kInstructions)};
  std::atomic<int> syncs_{0};
};

}  // namespace kest::memorymcp::testing
