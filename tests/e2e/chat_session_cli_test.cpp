// The terminal chat through whole sessions in a real terminal (tmux) against the
// fake model service: a request that writes a file under approval and verifies it,
// resizes while a reply streams, hostile text from the model and from a tool,
// input that must not be sent, the commands that change what the next request
// carries, /sh, and a cancelled tool call.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_process.h"
#include "base/test_util.h"
#include "base/text.h"
#include "e2e/chat_fixture.h"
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
  return !testing::processesWith(marker).empty();
}

class ChatSessionTest : public ChatFixture {
 protected:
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
    const std::string command = "cd " + ShellQuote(project_.path()) + " && exec " + ShellQuote(KestBinary());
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

  // Answers the approval question once it has been on screen for longer than the
  // chat's half second, as a person reading it does; sooner keys are dropped.
  void answerApproval(std::string_view question, const std::string& key) {
    waitFor(question);
    std::this_thread::sleep_for(700ms);
    tmux_->SendKeys({key});
  }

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
  const auto asked = std::chrono::steady_clock::now();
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
  std::this_thread::sleep_until(asked + 700ms);
  tmux_->SendKeys({"a"});
  waitFor("✓ write_file");
  answerApproval("allow verify_app?", "a");
  waitFor("✓ verification passed");
  waitFor("The file now reads new line.");
  waitIdle();

  const std::string s = tmux_->Capture();
  EXPECT_EQ(s.find("**new line**"), std::string::npos) << "the answer is rendered\n" << s;
  EXPECT_EQ(CountOf(s, "The file now reads"), 1u) << s;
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

// ---- Resizes while a reply streams ------------------------------------------------

TEST_F(ChatSessionTest, ResizeWhileStreamingKeepsOneLiveAreaAndPrintsTheReplyOnce) {
  Turn reply;
  for (int i = 1; i <= 12; ++i) reply.AddText("word" + std::to_string(100 + i) + " is one of the streamed words. ");
  reply.AddText("final-word");
  queue(Dialect::Anthropic, reply.Usage(100, 20), 250ms);

  open(Dialect::Anthropic, 100, 30);
  send("stream a long reply");
  waitFor("word102");
  tmux_->Resize(60, 30);
  waitFor("word106");
  tmux_->Resize(120, 30);
  waitFor("final-word");
  waitIdle();

  const std::string s = tmux_->Capture();
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(CountOf(s, "word" + std::to_string(100 + i)), 1u) << "word" << 100 + i << "\n" << s;
  }
  EXPECT_EQ(CountOf(s, "final-word"), 1u) << s;
  // Left-over copies of the live area would repeat its lines.
  EXPECT_EQ(CountOf(s, "Enter to send"), 1u) << s;
  EXPECT_EQ(CountOf(s, "Ask Kest anything"), 1u) << s;
  EXPECT_EQ(CountOf(s, "turn billed"), 1u) << s;
  EXPECT_EQ(CountOf(s, "thinking"), 0u) << s;
}

// A terminal shrunk below the live area's height pushes the frame's top rows into
// its scrollback, and pulls them back down when it grows again: the live area is
// still drawn once, after one shrink and after a storm of them.
TEST_F(ChatSessionTest, ShrinkingBelowTheLiveAreaLeavesNoStaleRows) {
  open(Dialect::Anthropic, 100, 40);
  waitIdle();
  auto drawnOnce = [&](const std::string& when) {
    // The last size's frame is drawn whole, and nothing of an older one is left.
    ASSERT_TRUE(tmux_->WaitFor([](const std::string& s) {
      return CountOf(s, "Enter to send") == 1 && CountOf(s, "turn billed") == 1 && CountOf(s, "╭") == 1 &&
             CountOf(s, "╰") == 1;
    })) << when << "\n" << tmux_->Capture();
  };
  // Resizes, waits until the terminal tells kest the new size (tmux may pass a
  // resize on to the program later than it resizes the screen), then types one
  // more letter and waits until the chat has drawn it (the input row shows at
  // three rows and more).
  const std::string paneTty = tmux_->Command({"display-message", "-p", "-t", "0", "#{pane_tty}"});
  const std::string tty = paneTty.substr(0, paneTty.find('\n'));
  auto rowsTold = [&] {
    const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    winsize ws{};
    const int got = ::ioctl(fd, TIOCGWINSZ, &ws);
    ::close(fd);
    return got == 0 ? static_cast<int>(ws.ws_row) : -1;
  };
  std::string typed;
  auto settle = [&](int height) {
    tmux_->Resize(100, height);
    ASSERT_TRUE(Tmux::WaitUntil([&] { return rowsTold() == height; })) << height;
    const char letter = static_cast<char>('a' + typed.size() % 26);
    typed += letter;
    tmux_->Type(std::string(1, letter));
    ASSERT_TRUE(Tmux::WaitUntil([&] {
      const std::vector<std::string> rows = tmux_->Screen();
      return rows.size() == static_cast<std::size_t>(height) &&
             std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.starts_with("│ " + typed + " "); });
    })) << height << " rows\n" << tmux_->Capture();
  };
  settle(4);
  settle(40);
  drawnOnce("100x40, 100x4, 100x40");
  for (int height : {6, 3, 30, 4, 8, 5, 40, 3, 12, 40}) settle(height);
  drawnOnce("after a storm");
  tmux_->SendKeys(std::vector<std::string>(typed.size(), "BSpace"));
  send("/status");
  waitFor("state:");
  drawnOnce("after a print");
}

// ---- Hostile text from the model and from a tool ----------------------------------

TEST_F(ChatSessionTest, HostileReplyAndToolOutputNeverReachTheTerminal) {
  Turn hostile;
  hostile.AddText("title\x1b]2;pwned-title\x07 ")
      .AddText("clip\x1b]52;c;cHduZWQ=\x07 ")
      .AddText("move\x1b[2A\x1b[H ")
      .AddText("good\rBAD ")
      .AddText("split\x1b]2;spl")
      .AddText("it-title\x07 after");
  addCall(hostile, "s1", "run_shell",
          JsonValue::Object().Set("command",
                                  "printf '\\033]2;shell-title\\007\\033]52;c;c2hlbGw=\\007shell-out\\n'"));
  queue(Dialect::Anthropic, hostile.Stop("tool_use").Usage(10, 5));
  Turn write;
  addCall(write, "w1", "write_file",
          JsonValue::Object().Set("path", "esc.txt").Set("content", "plain\x1b[31mred\x1b]2;file-title\x07\n"));
  queue(Dialect::Anthropic, write.Stop("tool_use").Usage(10, 5));
  Turn done;
  done.AddText("hostile-done");
  queue(Dialect::Anthropic, done.Usage(10, 5));

  open(Dialect::Anthropic);
  tmux_->Command({"set-option", "-g", "set-clipboard", "on"});
  const std::vector<std::string> title = {"display-message", "-p", "-t", "0", "#{pane_title}"};
  const std::string before = tmux_->Command(title);
  send("/permissions ask");
  waitFor("permission mode set to ask");
  send("be hostile");

  answerApproval("run this shell command?", "a");
  waitFor("✓ run_shell");
  waitFor("apply this change to esc.txt?");
  // The approval shows the escapes the file would hold.
  EXPECT_NE(tmux_->Capture().find("plain\\x1b[31mred\\x1b]2;file-title\\a"), std::string::npos)
      << tmux_->Capture();
  answerApproval("apply this change to esc.txt?", "n");
  waitFor("✗ write_file");
  waitFor("hostile-done");
  waitIdle();

  const std::string s = tmux_->Capture();
  EXPECT_NE(s.find("title clip move goodBAD split after"), std::string::npos) << s;
  EXPECT_EQ(s.find("it-title"), std::string::npos) << s;
  EXPECT_EQ(tmux_->Command(title), before);
  EXPECT_EQ(tmux_->Command({"list-buffers"}), "");
  EXPECT_FALSE(std::filesystem::exists(project_.file("esc.txt")));
}

// ---- Input that is not sent, and what the next request carries ---------------------

// Pasted text that carries the terminal's end-of-paste marker stays pasted text:
// what follows the marker neither runs as keys nor sends with its CR.
TEST_F(ChatSessionTest, PasteEndMarkerInsidePastedTextTypesNothing) {
  open(Dialect::Anthropic);
  tmux_->Paste("harmless\033[201~/sh touch pwned\r");
  // The CR is a line feed in the field, not Enter: nothing is sent or run.
  waitFor("harmless/sh touch pwned");
  tmux_->Type(" typed-after");
  waitFor("typed-after");
  const std::string s = tmux_->Capture();
  EXPECT_EQ(s.find("$ touch pwned"), std::string::npos) << s;
  EXPECT_EQ(s.find("❯"), std::string::npos) << s;
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(project_.file("pwned")));
}

TEST_F(ChatSessionTest, InputAndCommandsShapeTheNextRequest) {
  for (const char* text : {"reply-one", "reply-two", "reply-three", "reply-four", "reply-five"}) {
    Turn t;
    t.AddText(text);
    queue(Dialect::Anthropic, t.Usage(10, 5));
  }
  open(Dialect::Anthropic);

  // A pasted line feed and Alt+Enter add lines; neither sends.
  tmux_->Paste("first line\nsecond line");
  waitFor("second line");
  tmux_->SendKeys({"M-Enter"});
  tmux_->Type("third line");
  waitFor("third line");
  EXPECT_TRUE(server_->Requests().empty());
  tmux_->SendKeys({"Enter"});
  waitFor("reply-one");
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(server_->Requests()[0].Body.find("first line\\nsecond line\\nthird line"), std::string::npos)
      << server_->Requests()[0].Body;

  send("more");
  waitFor("reply-two");
  EXPECT_EQ(userTexts(body(1)), 2u) << server_->Requests()[1].Body;

  send("/clear");
  send("after clear");
  waitFor("reply-three");
  EXPECT_EQ(userTexts(body(2)), 1u) << server_->Requests()[2].Body;

  send("again");
  waitFor("reply-four");
  tmux_->SendKeys({"C-l"});
  send("after ctrl l");
  waitFor("reply-five");
  EXPECT_EQ(userTexts(body(4)), 1u) << server_->Requests()[4].Body;

  Turn pinned;
  pinned.AddText("reply-pinned");
  queue(Dialect::Anthropic, pinned.Usage(10, 5));
  send("/model claude-haiku-4-5");
  waitFor("switched project to anthropic:claude-haiku-4-5");
  send("which model");
  waitFor("reply-pinned");
  EXPECT_EQ(body(5).GetString("model"), "claude-haiku-4-5") << server_->Requests()[5].Body;
  // The list marks the pinned model as the one in force.
  send("/models haiku");
  waitFor("* claude-haiku-4-5 - Claude Haiku");
}

TEST_F(ChatSessionTest, ShellCommandsShowCutOutputAndTheirStatus) {
  open(Dialect::Anthropic);
  send("/sh head -c 10000 /dev/zero | tr '\\0' x");
  waitFor("…[truncated]");
  const std::string s = tmux_->Capture();
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == 'x' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_EQ(longest, 8000u);
  EXPECT_NE(s.find(std::string(8000, 'x') + "\n…[truncated]"), std::string::npos);

  send("/sh echo failing-now; exit 7");
  waitFor("exit code 7");
  EXPECT_NE(tmux_->Capture().find("failing-now"), std::string::npos);

  // A command still running shows in the status line.
  send("/sh sleep 60; echo slept");
  waitFor("sh · sleep 60; echo slept");
  send("/exit");
  ASSERT_TRUE(tmux_->WaitForExit()) << tmux_->Capture();
}

// ---- Esc during a tool call ---------------------------------------------------------

class ChatCancelTest : public ChatSessionTest, public ::testing::WithParamInterface<Dialect> {};

// Every tool call of the body's history is answered by the message after it.
void expectCallsAnswered(const JsonValue& body, Dialect d) {
  const JsonArray& messages = body.GetArray("messages");
  std::size_t calls = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const JsonValue& m = messages[i];
    if (m.GetString("role") != "assistant") continue;
    std::vector<std::string> ids;
    if (d == Dialect::Anthropic) {
      const JsonValue* content = m.Get("content");
      if (content && content->IsArray()) {
        for (const JsonValue& b : content->Items()) {
          if (b.GetString("type") == "tool_use") ids.push_back(b.GetString("id"));
        }
      }
    } else {
      for (const JsonValue& c : m.GetArray("tool_calls")) ids.push_back(c.GetString("id"));
    }
    for (const std::string& id : ids) {
      ++calls;
      bool answered = false;
      if (d == Dialect::Anthropic) {
        if (i + 1 < messages.size() && messages[i + 1].GetString("role") == "user") {
          const JsonValue* content = messages[i + 1].Get("content");
          if (content && content->IsArray()) {
            for (const JsonValue& b : content->Items()) {
              answered = answered || (b.GetString("type") == "tool_result" && b.GetString("tool_use_id") == id);
            }
          }
        }
      } else {
        for (std::size_t j = i + 1; j < messages.size() && messages[j].GetString("role") == "tool"; ++j) {
          answered = answered || messages[j].GetString("tool_call_id") == id;
        }
      }
      EXPECT_TRUE(answered) << "call " << id << " has no result\n" << WriteJson(body);
    }
  }
  EXPECT_EQ(calls, 1u) << WriteJson(body);
}

TEST_P(ChatCancelTest, EscDuringALongCommandKillsItAndTheNextRequestIsValid) {
  const Dialect d = GetParam();
  // A number unique to this run, so that only this sleep is found.
  const std::string marker = "sleep 300." + std::to_string(::getpid()) + (d == Dialect::Anthropic ? "1" : "2");
  Turn call;
  addCall(call, "c1", "run_shell", JsonValue::Object().Set("command", marker));
  queue(d, call.Stop("tool_use").Usage(10, 5));
  Turn after;
  after.AddText("after-the-cancel");
  queue(d, after.Usage(10, 5));

  open(d);
  send("wait a long time");
  ASSERT_TRUE(Tmux::WaitUntil([&] { return processRuns(marker); }, 20s)) << tmux_->Capture();
  tmux_->SendKeys({"Escape"});
  waitFor("· cancelled");
  EXPECT_TRUE(Tmux::WaitUntil([&] { return !processRuns(marker); }, 20s)) << "the command outlived the cancel";
  waitIdle();

  send("go on");
  waitFor("after-the-cancel");
  ASSERT_EQ(server_->Requests().size(), 2u);
  expectCallsAnswered(body(1), d);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChatCancelTest, ::testing::Values(Dialect::Anthropic, Dialect::Compat),
                         dialectName);

}  // namespace
}  // namespace kest::e2e
