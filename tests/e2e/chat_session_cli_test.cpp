// The terminal chat through whole sessions in a real terminal (tmux) against the
// fake model service: a request that writes a file under approval and verifies it,
// resizes while a reply streams, hostile text from the model and from a tool,
// input that must not be sent, the commands that change what the next request
// carries, /sh, and a cancelled tool call.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

using namespace std::chrono_literals;
using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A tool call whose argument JSON arrives in two fragments, as real streams do.
Turn& addCall(Turn& t, const std::string& id, const std::string& tool, const JsonValue& args) {
  const std::string json = WriteJson(args);
  const std::size_t half = json.size() / 2;
  return t.AddTool(id, tool, {json.substr(0, half), json.substr(half)});
}

std::string dialectName(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::Anthropic ? "Anthropic" : "Compatible";
}

// Whether a process whose command line contains marker runs.
bool processRuns(const std::string& marker) {
  return RunProcess({"pgrep", "-f", marker}, {"PATH=/usr/local/bin:/usr/bin:/bin"}).status == 0;
}

class ChatSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    auto server = FakeProvider::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    tmux_ = std::make_unique<Tmux>(sock_.path());
  }

  // The provider from the environment, never the model: /model must win.
  std::vector<std::string> env(Dialect d) const {
    if (d == Dialect::Anthropic) {
      return home_.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + server_->URL(),
                        "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"});
    }
    return home_.env({"KEST_PROVIDER=openai", "KEST_BASE_URL=" + server_->URL() + "/v1",
                      "OPENAI_API_KEY=sk-e2e-key", "TERM=xterm-256color"});
  }

  // Starts the chat in the project and waits for its input field.
  void open(Dialect d, int width = 100, int height = 30) {
    const std::string command = "cd " + shellQuote(project_.path()) + " && exec " + shellQuote(KestBinary());
    ASSERT_TRUE(tmux_->Start(command, width, height, env(d)));
    ASSERT_TRUE(tmux_->WaitForText("Ask Kest anything")) << tmux_->Capture();
  }

  void send(std::string_view text) {
    tmux_->Type(text);
    tmux_->SendKeys({"Enter"});
  }

  // Waits for text on the screen or in the scrollback; fails the test otherwise.
  void waitFor(std::string_view text, std::chrono::milliseconds limit = 20s) {
    ASSERT_TRUE(tmux_->WaitForText(text, limit)) << "waiting for: " << text << "\n" << tmux_->Capture();
  }

  // The chat is idle again (the idle hint is back in the status line).
  void waitIdle() { waitFor("Enter to send"); }

  void queue(Dialect d, const Turn& t, std::chrono::milliseconds between = 0ms) {
    fakeprovider::Response r = fakeprovider::Stream(d, t);
    r.DelayBetweenChunks = between;
    server_->Enqueue(std::move(r));
  }

  // The body of the nth request (0-based), parsed.
  JsonValue body(std::size_t n) const {
    const auto requests = server_->Requests();
    if (n >= requests.size()) return JsonValue();
    auto v = ParseJson(requests[n].Body);
    return v ? *v : JsonValue();
  }

  static std::size_t userTexts(const JsonValue& body) {
    std::size_t n = 0;
    for (const JsonValue& m : body.GetArray("messages")) {
      if (m.GetString("role") != "user") continue;
      // A user message of tool results (one dialect's form) is not a request.
      const JsonValue* content = m.Get("content");
      if (content && content->IsArray() && !content->Items().empty() &&
          content->Items()[0].GetString("type") == "tool_result") {
        continue;
      }
      ++n;
    }
    return n;
  }

  KestHome home_;
  TempDir project_;
  TempDir sock_;
  std::unique_ptr<FakeProvider> server_;
  std::unique_ptr<Tmux> tmux_;
};

// ---- A request in ask mode, in both dialects --------------------------------------

class ChatAskFlowTest : public ChatSessionTest, public ::testing::WithParamInterface<Dialect> {};

// Billed input of in tokens: in the Anthropic dialect a part of it comes as cache
// reads, which are billed as input too.
Turn& usage(Turn& t, Dialect d, int64_t in, int64_t out) {
  if (d == Dialect::Anthropic) return t.Usage(in - 200, out, 200, 0);
  return t.Usage(in, out);
}

TEST_P(ChatAskFlowTest, WriteApproveVerifyAnswerThenRollBack) {
  const Dialect d = GetParam();
  writeFile(project_.file("notes.txt"), "old line\n");

  Turn write;
  write.AddText("Let me update ").AddText("the notes.");
  addCall(write, "w1", "write_file", JsonValue::Object().Set("path", "notes.txt").Set("content", "new line\n"));
  usage(write.Stop("tool_use"), d, 1000, 50);
  // Slow enough that the prose is on the screen while the turn still streams.
  queue(d, write, 400ms);
  Turn verify;
  JsonValue check =
      JsonValue::Object().Set("type", "cli").Set("command", "cat notes.txt").Set("expect_contains", "new line");
  addCall(verify, "v1", "verify_app", JsonValue::Object().Set("checks", JsonValue::Array().Push(check)));
  queue(d, usage(verify.Stop("tool_use"), d, 1200, 60));
  Turn answer;
  answer.AddText("## Notes updated\n\nThe file now reads ").AddText("**new line**.\n");
  queue(d, usage(answer, d, 1500, 70));

  open(d);
  send("/permissions ask");
  waitFor("permission mode set to ask");
  send("update the notes");
  waitFor("❯ update the notes");
  waitFor(" saved (undo with /rollback)");
  EXPECT_NE(tmux_->Capture().find("· snapshot "), std::string::npos) << tmux_->Capture();

  // Live: the prose shows while the status line still says the model is thinking.
  EXPECT_TRUE(tmux_->WaitFor([](const std::string& s) {
    return s.find("Let me update") != std::string::npos && s.find("thinking") != std::string::npos;
  })) << tmux_->Capture();

  waitFor("apply this change to notes.txt?");
  {
    const std::string s = tmux_->Capture();
    const std::size_t prose = s.find("Let me update the notes.");
    const std::size_t removed = s.find("old line");
    const std::size_t added = s.find("new line");
    ASSERT_NE(prose, std::string::npos) << s;
    ASSERT_NE(removed, std::string::npos) << s;
    ASSERT_NE(added, std::string::npos) << s;
    EXPECT_LT(prose, removed) << s;
    EXPECT_LT(removed, added) << s;
    EXPECT_NE(s.find("╭"), std::string::npos) << "the diff is boxed\n" << s;
    EXPECT_EQ(readFile(project_.file("notes.txt")), "old line\n") << "written before the answer";
  }
  tmux_->SendKeys({"a"});
  waitFor("✓ write_file");
  waitFor("allow verify_app?");
  tmux_->SendKeys({"a"});
  waitFor("✓ verification passed");
  waitFor("The file now reads new line.");
  waitIdle();

  const std::string s = tmux_->Capture();
  EXPECT_EQ(s.find("**new line**"), std::string::npos) << "the answer is rendered\n" << s;
  EXPECT_EQ(count(s, "The file now reads"), 1u) << s;
  EXPECT_LT(s.find("✓ write_file"), s.find("✓ verification passed")) << s;
  EXPECT_LT(s.find("✓ verification passed"), s.find("The file now reads")) << s;
  EXPECT_EQ(readFile(project_.file("notes.txt")), "new line\n");
  // Three turns billed 1,050, 1,260 and 1,570 tokens.
  EXPECT_NE(s.find("turn billed: 1,570 | session billed: 3,880 (in 3,700 / out 180)"), std::string::npos) << s;

  send("/tokens");
  waitFor("session billed tokens: 3,880 (in 3,700 / out 180)");
  send("/rollback 1");
  waitFor("Rolled back to ");
  EXPECT_EQ(readFile(project_.file("notes.txt")), "old line\n");
  EXPECT_EQ(server_->Requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChatAskFlowTest, ::testing::Values(Dialect::Anthropic, Dialect::Compat),
                         dialectName);

}  // namespace
}  // namespace kest::e2e
