// What the terminal chat keeps resident after a very long reply: the text itself
// (the conversation sends it back, /copy copies it), not the buffers that
// streaming, rendering and printing it took.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::readFile;
using kest::testing::TempDir;

constexpr std::size_t kReplyBytes = 20 << 20;
// Resident memory allowed once the chat is idle again.
constexpr long kIdleLimitKiB = 160 << 10;

// The resident set of pid in KiB, or -1 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A reply as a model writes one: paragraphs of one long line, in pieces of 16 KiB.
Turn longReply() {
  const std::string paragraph =
      "The cache keeps **every** entry until the index is rebuilt, so a lookup after a restart reads "
      "the file once and then answers from memory; `flush` writes it back.\n\n";
  std::string text;
  text.reserve(kReplyBytes + paragraph.size());
  while (text.size() < kReplyBytes) text += paragraph;
  Turn reply;
  for (std::size_t at = 0; at < text.size(); at += 16 << 10) reply.AddText(text.substr(at, 16 << 10));
  reply.KeepAlives = false;
  return reply.Usage(100, 20);
}

TEST(ChatMemoryCliTest, ALongReplyIsLetGoOnceTheChatIsIdle) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#endif
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  auto server = FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Enqueue(fakeprovider::Stream(Dialect::Anthropic, longReply()));

  KestHome home;
  TempDir project;
  TempDir sock;
  const std::string pidFile = project.file("kest.pid");
  Tmux tmux(sock.path());
  const std::string command =
      "cd " + ShellQuote(project.path()) + " && echo $$ > kest.pid && exec " + ShellQuote(KestBinary());
  ASSERT_TRUE(tmux.Start(command, 100, 30,
                         home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + (*server)->URL(),
                                   "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
  ASSERT_TRUE(tmux.WaitForText("Ask Kest anything")) << tmux.Capture();
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(pidFile).empty(); }));
  const pid_t kest = std::stoi(readFile(pidFile));

  tmux.Type("explain the cache");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitForText("turn billed: 120", std::chrono::minutes(3))) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitForText("Enter to send", std::chrono::minutes(1))) << tmux.Capture();

  // Idle: what is resident settles once the chat has handed back what the turn
  // held. Polled, since the last frames and the release come just after the text.
  long idle = -1;
  Tmux::WaitUntil([&] { return (idle = residentKiB(kest)) >= 0 && idle < kIdleLimitKiB; },
                  std::chrono::seconds(30));
  EXPECT_GT(idle, 0);
  EXPECT_LT(idle, kIdleLimitKiB) << "resident after a " << (kReplyBytes >> 20) << " MiB reply: " << idle << " KiB";

  // /clear lets go of the conversation too.
  tmux.Type("/clear");
  tmux.SendKeys({"Enter"});
  long cleared = -1;
  Tmux::WaitUntil([&] { return (cleared = residentKiB(kest)) >= 0 && cleared < idle; }, std::chrono::seconds(30));
  EXPECT_LT(cleared, kIdleLimitKiB) << "resident after /clear: " << cleared << " KiB";

  tmux.Type("/exit");
  tmux.SendKeys({"Enter"});
  EXPECT_TRUE(tmux.WaitForExit()) << tmux.Capture();
}

}  // namespace
}  // namespace kest::e2e
