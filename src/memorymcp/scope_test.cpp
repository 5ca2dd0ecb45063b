/*
 * Table-driven checks of how a tool call gets its workspace and how read and write scopes follow
 * from it. The first tests feed root URIs and plain paths to the parsers and compare the IDs with
 * what archive::WorkspaceID computes, so no ID is spelled out here. requestWorkspace then runs
 * against a scripted client channel that can answer, fail or time out and that counts its
 * requests. The remaining tests pass plain values to the scope functions and need no client.
 */
#include "memorymcp/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "archive/scope.h"

namespace kest::memorymcp {
namespace {

using namespace std::chrono_literals;

TEST(RootWorkspace, URIRules) {
  struct Case {
    const char* uri;
    std::optional<std::string> name;  // nothing: falls back
    std::string path = {};            // the path whose WorkspaceID is expected
  };
  // Accepted rows show the normalising: the scheme matches in any case, %20 is decoded, dot
  // segments are resolved before the base name is taken (app/../app2 gives app2), and a drive
  // letter turns the path into backslash form. Rejected rows have no usable path, a broken escape,
  // a control character, another scheme, or a host or port that is not plain localhost.
  const Case cases[] = {
      {"file:///home/me/app", "app", "/home/me/app"},
      {"FILE:///home/me/app/", "app", "/home/me/app"},
      {"file://localhost/home/me/app", "app", "/home/me/app"},
      {"file:///home/me/my%20app", "my app", "/home/me/my app"},
      {"file:///home/me/./app/../app2", "app2", "/home/me/app2"},
      {"file:///C:/Users/me/app", "app", "C:\\Users\\me\\app"},
      {"file://C:/x", "x", "C:\\x"},
      {"file:///home/me/app?query#frag", "app", "/home/me/app"},
      {"file://user@localhost/srv/app", "app", "/srv/app"},
      {"file:/home/me/app", "app", "/home/me/app"},
      {"file:///", std::nullopt},
      {"file://localhost/", std::nullopt},
      {"file:", std::nullopt},
      {"file:///home/me/%zz", std::nullopt},
      {"file:///home/me/%4", std::nullopt},
      {"https://example.com/app", std::nullopt},
      {"file://server/share/app", std::nullopt},
      {"file://LOCALHOST/app", std::nullopt},  // the reserved name is compared byte for byte
      {"file://localhost:8080/app", std::nullopt},
      {"/home/me/app", std::nullopt},
      {"file:///home/me/a\nb", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = rootWorkspace(c.uri);
    if (!c.name) {
      EXPECT_FALSE(got.has_value()) << c.uri << " gave " << (got ? got->name : "");
      continue;
    }
    // Stops the test here, because the next lines dereference got.
    ASSERT_TRUE(got.has_value()) << c.uri;
    EXPECT_EQ(got->name, *c.name) << c.uri;
    EXPECT_EQ(got->id, archive::WorkspaceID(c.path)) << c.uri;
  }
}

// Comparing with Workspace{} checks both fields, so an ID left set beside an empty name would fail
// too.
TEST(WorkspaceOfPath, RootAndDotAreNoWorkspace) {
  EXPECT_EQ(workspaceOfPath("/"), Workspace{});
  EXPECT_EQ(workspaceOfPath("."), Workspace{});
  EXPECT_EQ(workspaceOfPath(""), Workspace{});
  Workspace ws = workspaceOfPath("/srv/app");
  EXPECT_EQ(ws.name, "app");
  EXPECT_EQ(ws.id, archive::WorkspaceID("/srv/app"));
}

// Answers roots/list as scripted and records what was asked.
class scriptedChannel : public mcp::ClientChannel {
 public:
  // Starts as a failure, so a test that sets no answer gets the error path.
  Result<JsonValue> answer = Fail("no answer");
  std::chrono::milliseconds delay{0};
  std::atomic<int> requests{0};
  std::chrono::milliseconds lastLimit{0};

  Result<JsonValue> Request(std::string_view method, const JsonValue&, std::chrono::milliseconds limit,
                            const Context& ctx) override {
    ++requests;
    lastLimit = limit;
    EXPECT_EQ(method, "roots/list");
    // A late answer costs only the limit, not the whole delay: with a delay of 2000ms and a limit
    // of 500ms it sleeps 500ms and reports a timeout. A delay within the limit is not slept at
    // all.
    if (delay > limit) {
      ctx.SleepFor(limit);
      return Fail(Error("timed out", std::make_error_code(std::errc::timed_out)));
    }
    return answer;
  }
};

JsonValue rootsAnswer(std::initializer_list<const char*> uris) {
  JsonValue list = JsonValue::Array();
  for (const char* u : uris) list.Push(JsonValue::Object().Set("uri", u));
  return JsonValue::Object().Set("roots", std::move(list));
}

mcp::ClientSession session(bool roots) {
  mcp::ClientSession s;
  s.protocol_version = "2025-06-18";
  s.capabilities = JsonValue::Object();
  // Only the presence of the roots capability is varied between cases; without it the client must
  // not be asked.
  if (roots) s.capabilities.Set("roots", JsonValue::Object().Set("listChanged", true));
  return s;
}

TEST(RequestWorkspace, UsesTheClientsSingleRootElseTheFallback) {
  const Workspace fallback{"start", archive::WorkspaceID("/start")};
  struct Case {
    const char* what;
    bool capability;
    Result<JsonValue> answer;
    std::chrono::milliseconds delay;
    Workspace want;
    int wantRequests;
  };
  // Each fallback row fails at a different step: no capability means no request at all, while the
  // others ask once and then discard the answer for its count, its error, its URI or its lateness.
  const Case cases[] = {
      {"one root", true, rootsAnswer({"file:///work/app"}), 0ms, {"app", archive::WorkspaceID("/work/app")}, 1},
      {"no capability", false, rootsAnswer({"file:///work/app"}), 0ms, fallback, 0},
      {"two roots", true, rootsAnswer({"file:///a", "file:///b"}), 0ms, fallback, 1},
      {"no roots", true, rootsAnswer({}), 0ms, fallback, 1},
      {"error answer", true, Fail("client error"), 0ms, fallback, 1},
      {"not a file URI", true, rootsAnswer({"https://x/app"}), 0ms, fallback, 1},
      {"root directory", true, rootsAnswer({"file:///"}), 0ms, fallback, 1},
      {"too late", true, rootsAnswer({"file:///work/app"}), 2000ms, fallback, 1},
  };
  for (const Case& c : cases) {
    // A fresh channel for each case keeps the request count and the last limit from carrying over.
    scriptedChannel channel;
    channel.answer = c.answer;
    channel.delay = c.delay;
    mcp::ToolCall call("kest_status", JsonValue::Object(), session(c.capability), Context::Background(), &channel);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(requestWorkspace(call, fallback), c.want) << c.what;
    EXPECT_EQ(channel.requests.load(), c.wantRequests) << c.what;
    // Without a request lastLimit is still 0, so the limit is compared only where one was
    // expected.
    if (c.wantRequests > 0) {
      EXPECT_EQ(channel.lastLimit, 500ms) << c.what;
    }
    // The bound lies between the 500ms limit and the 2000ms delay, so the late case passes only if
    // the call gives up at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.what;
  }
}

// The name is compared after trimming, and a blank name means the current project. Naming the
// current project explicitly keeps its workspace ID, as omitting it does.
TEST(WriteScope, NamedOtherProjectDropsTheWorkspace) {
  EXPECT_EQ(writeScope("other", "app", "id1"), (WriteTarget{"other", ""}));
  EXPECT_EQ(writeScope("  other ", "app", "id1"), (WriteTarget{"other", ""}));
  EXPECT_EQ(writeScope("app", "app", "id1"), (WriteTarget{"app", "id1"}));
  EXPECT_EQ(writeScope("", "app", "id1"), (WriteTarget{"app", "id1"}));
  EXPECT_EQ(writeScope("   ", "app", "id1"), (WriteTarget{"app", "id1"}));
  EXPECT_EQ(writeScope("", "", ""), (WriteTarget{"", ""}));
}

TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(ValidateScope, LimitsCountCharactersUntrimmed) {
  std::string p128;
  // Each ü takes two bytes in UTF-8, so p128 is 256 bytes but 128 characters; a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 128; ++i) p128 += "ü";
  EXPECT_TRUE(validateScope(p128, p128, std::string(64, 'p')).has_value());

  auto s = validateScope(p128 + "x", "", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "project must be at most 128 characters");
  // 127 letters and two spaces make 129 characters; trimming first would leave 127 and let the
  // value through.
  s = validateScope("", std::string(127, 'c') + "  ", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "collection must be at most 128 characters");
  s = validateScope("", "", std::string(65, 'p'));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "provider must be at most 64 characters");
}

TEST(ReadScope, Table) {
  const Workspace ws{"app", "wsid"};
  struct Case {
    const char* project;
    const char* collection;
    bool all;
    Workspace workspace;
    ReadScope want;
  };
  // In these rows strict is true exactly when a project or collection is named or the workspace
  // filter is not empty. Naming "other" with all_projects therefore keeps the name and strict, yet
  // leaves the search's project empty.
  const Case cases[] = {
      // Omitted: the current project, filtered to the current workspace, strict.
      {"", "", false, ws, {"app", "wsid", true, "app"}},
      // Named: that collection in every workspace, strict.
      {"other", "", false, ws, {"other", "", true, "other"}},
      {" ", "work", false, ws, {"work", "", true, "work"}},
      {"p", "c", false, ws, {"p", "", true, "p"}},
      // Everything.
      {"", "", true, ws, {"app", "", false, ""}},
      {"other", "", true, ws, {"other", "", true, ""}},
      // No workspace known: the search is not strict and widens when nothing is found.
      {"", "", false, Workspace{}, {"", "", false, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readScope(c.project, c.collection, c.all, c.workspace), c.want)
        << c.project << "|" << c.collection << "|" << c.all;
  }
}

}  // namespace
}  // namespace kest::memorymcp
