// Pastes longer than one read in a real terminal (tmux): the terminal hands kest
// at most 4,095 bytes a read, so a paste whose text carries end markers of its own
// is split around them, and a loaded terminal or a slow link pauses inside it.
// Whatever falls where, no byte of it is a key: nothing is sent, no /sh runs, no
// question is answered; an Enter typed after the paste still sends. Mouse reports
// that a program left on sends are no keys either, and a stop drops a paste cut by
// it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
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
using kest::testing::TempDir;

// The terminal's most bytes a read.
constexpr std::size_t kRead = 4095;
// Bytes before the paste's text in the stream: the terminal's start marker.
constexpr std::size_t kStartMarker = 6;

// "/sh touch <file> #", filler, then an end marker and a CR, times times: each CR
// after an end marker would run the command if it were a key.
std::string spray(const std::string& file, std::size_t filler, int times) {
  std::string s = "/sh touch " + file + " #" + std::string(filler, 'A');
  for (int i = 0; i < times; ++i) s += "\x1b[201~\r";
  return s;
}

// The same with one end marker that starts at offset in the terminal's stream.
std::string markerAt(const std::string& file, std::size_t offset) {
  const std::string head = "/sh touch " + file + " #";
  return head + std::string(offset - kStartMarker - head.size(), 'A') + "\x1b[201~\r";
}

class ChatInputTest : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string command = "cd " + ShellQuote(project_.path()) + " && exec " + ShellQuote(KestBinary());
    ASSERT_TRUE(tmux_->Start(command, 100, 30,
                             home_.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + server_->URL(),
                                        "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
    waitFor("Ask Kest anything");
  }

  void waitFor(std::string_view text, std::chrono::milliseconds limit = 20s) {
    ASSERT_TRUE(tmux_->WaitForText(text, limit)) << "waiting for: " << text << "\n" << tmux_->Capture();
  }

  // Pastes text, then types a word after it and waits for the word: every key
  // the paste could have given has been handled by then.
  void pasteThenType(std::string_view text, const std::string& word) {
    tmux_->Paste(text);
    tmux_->Type(" " + word);
    waitFor(word);
  }

  // A run_shell of command waits for an answer, on screen long enough to take
  // one; after it, the model answers "after-question".
  void askShellQuestion(const std::string& command) {
    Turn call;
    call.AddTool("s1", "run_shell", {WriteJson(JsonValue::Object().Set("command", command))});
    server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, call.Stop("tool_use").Usage(10, 5)));
    Turn done;
    done.AddText("after-question");
    server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, done.Usage(10, 5)));
    tmux_->Type("/permissions ask");
    tmux_->SendKeys({"Enter"});
    waitFor("permission mode set to ask");
    tmux_->Type("run it");
    tmux_->SendKeys({"Enter"});
    waitFor("run this shell command?");
    std::this_thread::sleep_for(700ms);
  }

  // After the question waited its half second again, a pressed n denies it: the
  // question was still open, and nothing approved it meanwhile. Gives the screen.
  std::string denyQuestion() {
    std::this_thread::sleep_for(700ms);
    tmux_->SendKeys({"n"});
    waitFor("✗ run_shell");
    waitFor("after-question");
    const std::string s = tmux_->Capture();
    EXPECT_EQ(s.find("✓ run_shell"), std::string::npos) << s;
    EXPECT_FALSE(std::filesystem::exists(project_.file("approved")));
    return s;
  }

  // Nothing was sent or run: no request, no /sh, no file.
  void expectNothingRan(const std::vector<std::string>& files) {
    const std::string s = tmux_->Capture();
    EXPECT_EQ(s.find("$ touch"), std::string::npos) << s;
    EXPECT_EQ(s.find("❯"), std::string::npos) << s;
    EXPECT_TRUE(server_->Requests().empty());
    for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(project_.file(f))) << f;
  }

};

// 4.3 KB: the end markers around the first read's end leave CRs for the next.
TEST_F(ChatInputTest, PasteLongerThanAReadRunsNothing) {
  const std::string text = spray("sprayed", 3870, 60);
  ASSERT_GT(text.size() + kStartMarker, kRead);
  pasteThenType(text, "typed-after");
  expectNothingRan({"sprayed"});
}

// One end marker at each offset around the end of the first read: ending it
// (4089, its CR the next read's first byte), cut by it, or just after it.
TEST_F(ChatInputTest, EndMarkerAtTheReadsEndTypesNothing) {
  std::vector<std::string> files;
  for (std::size_t offset = kRead - 19; offset <= kRead + 2; ++offset) {
    SCOPED_TRACE(offset);
    const std::string file = "at" + std::to_string(offset);
    files.push_back(file);
    pasteThenType(markerAt(file, offset), "typed" + std::to_string(offset));
  }
  expectNothingRan(files);
}

// A question on screen long enough to be answered takes no answer from a paste,
// wherever its CRs fall; it is still open afterwards and takes a pressed key.
TEST_F(ChatInputTest, PasteDoesNotAnswerAQuestion) {
  askShellQuestion("touch approved");

  tmux_->Paste(spray("sprayed", 3870, 60));
  tmux_->Paste(markerAt("marked", 4090));
  tmux_->Paste("a\r");
  // Each paste restarts the wait for an answer; then a pressed n denies.
  const std::string s = denyQuestion();
  EXPECT_EQ(s.find("$ touch sprayed"), std::string::npos) << s;
  EXPECT_FALSE(std::filesystem::exists(project_.file("sprayed")));
  EXPECT_FALSE(std::filesystem::exists(project_.file("marked")));
}

// A person's Enter comes well after the paste it follows, and sends.
TEST_F(ChatInputTest, EnterSoonAfterAPasteSends) {
  Turn reply;
  reply.AddText("reply-to-paste");
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, reply.Usage(10, 5)));
  tmux_->Paste("pasted request");
  waitFor("pasted request");
  std::this_thread::sleep_for(50ms);
  tmux_->SendKeys({"Enter"});
  waitFor("reply-to-paste");
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(server_->Requests()[0].Body.find("pasted request"), std::string::npos);
}

// A terminal that pauses inside a paste (a loaded machine, a slow link): right
// after an end marker its text carries, 50 or 120 ms before the rest, or after the
// first bytes of its start marker. Nothing of it is typed.
TEST_F(ChatInputTest, PauseInsideAPasteTypesNothing) {
  struct Case {
    std::string file;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"after50", {"\x1b[200~harmless\x1b[201~", "\x15/sh touch after50\r\x1b[201~"}, 50ms},
      {"after120", {"\x1b[200~harmless\x1b[201~", "\x15/sh touch after120\r\x1b[201~"}, 120ms},
      {"startcut", {"\x1b", "[200~\x15/sh touch startcut\r\x1b[201~"}, 60ms},
      {"startcut2", {"\x1b[", "200~\x15/sh touch startcut2\r\x1b[201~"}, 60ms},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    files.push_back(c.file);
    tmux_->Write(c.pieces, c.pause);
    // Well after the paste has ended: typed, and shown once every key before it
    // has been handled.
    std::this_thread::sleep_for(400ms);
    tmux_->Type(" typed-" + c.file);
    waitFor("typed-" + c.file);
  }
  expectNothingRan(files);
}

// A mouse report left on by a program that crashed, in each form a terminal
// writes it, while a question waits: nothing is approved or typed, and the
// question still takes a pressed key.
TEST_F(ChatInputTest, MouseReportsDoNotAnswerAQuestion) {
  askShellQuestion("touch approved");
  // X10 wheel down and a click, its UTF-8 extension, SGR, urxvt.
  tmux_->Write({"\x1b[MaA!", "\x1b[M !!\x1b[M#!!", "\x1b[M \xc4\x80\xc4\x80", "\x1b[<0;12;5M\x1b[<0;12;5m",
                "\x1b[32;12;5M"},
               20ms);
  const std::string s = denyQuestion();
  EXPECT_EQ(s.find("A!"), std::string::npos) << s;
}

// A stop drops the input not read yet: a paste cut by it, its end marker never to
// come, takes none of the keys typed once kest is continued. kest runs as a job
// of a job-control shell, which continues it (fg) as soon as it stops.
class ChatInputStopTest : public ChatFixture {};

TEST_F(ChatInputStopTest, PasteCutByAStopTakesNoLaterKey) {
  Turn reply;
  reply.AddText("reply-after-stop");
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, reply.Usage(10, 5)));
  const std::string script = "cd \"$1\" || exit 1\nset -m\nsh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n"
                             "echo > stopped\nfg >/dev/null\nexec sleep 60\n";
  kest::testing::writeFile(project_.file("run.sh"), script);
  ASSERT_TRUE(tmux_->Start("bash " + ShellQuote(project_.file("run.sh")) + " " + ShellQuote(project_.path()) + " " +
                               ShellQuote(KestBinary()),
                           100, 30,
                           home_.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + server_->URL(),
                                      "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
  ASSERT_TRUE(tmux_->WaitForText("Ask Kest anything")) << tmux_->Capture();
  std::string pid;
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !(pid = kest::testing::readFile(project_.file("kest.pid"))).empty(); }));
  const pid_t kest = std::stoi(pid);

  tmux_->Write({"\x1b[200~cut-paste "});
  std::this_thread::sleep_for(200ms);  // read by kest before the stop
  ASSERT_EQ(::kill(kest, SIGTSTP), 0);
  ASSERT_TRUE(Tmux::WaitUntil([&] { return std::filesystem::exists(project_.file("stopped")); })) << tmux_->Capture();
  // Continued: the live area is drawn again once the terminal is kest's.
  ASSERT_TRUE(Tmux::WaitUntil([&] {
    for (const std::string& row : tmux_->Screen()) {
      if (row.find("Ask Kest anything") != std::string::npos) return true;
    }
    return false;
  })) << tmux_->Capture();
  tmux_->Type("typed-after-stop");
  tmux_->SendKeys({"Enter"});
  ASSERT_TRUE(tmux_->WaitForText("reply-after-stop")) << tmux_->Capture();
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(server_->Requests()[0].Body.find("typed-after-stop"), std::string::npos);
  EXPECT_EQ(server_->Requests()[0].Body.find("cut-paste"), std::string::npos);
}

}  // namespace
}  // namespace kest::e2e
