// Loopback tests against servers in other processes: an HTTP/2 service (Node's
// built-in http2) and the fake provider run as its own executable.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "base/test_util.h"
#include "engine/anthropic.h"
#include "engine/compat.h"
#include "engine/http.h"
#include "engine/sse.h"
#include "engine/test_helpers.h"
#include "fakeprovider/fake_provider.h"

// Handed to posix_spawnp below, so a child starts with the environment of the test process.
extern char** environ;

namespace kest::engine {
namespace {

using namespace std::chrono_literals;
using namespace kest::engine::testing;
namespace fp = kest::fakeprovider;

// A child process with pipes on its standard input and output. Closing its input
// asks it to exit; the destructor waits for it (and kills it after 5 s).
class Child {
 public:
  // Starts argv[0] with the pipes in place of its standard input and output; standard error stays
  // shared with the test. On failure pid_ stays or becomes -1, which Started reports and the waits
  // check.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held a copy of
    // in[1], closing in_ here would never give it end of input. The copies that adddup2 makes at 0
    // and 1 do survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // These pointers borrow from the strings in argv, which outlive the spawn call; the list must
    // end in a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. While out[1] stayed open here, ReadLine could not see end
    // of file after the child's exit.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      // 500 polls of 10 ms make up the 5 s. Once a poll reaps the child, the waitpid after the
      // loop returns -1 rather than 0, so the kill is skipped.
      for (int i = 0; i < 500 && waitpid(pid_, &status_, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status_, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  bool Started() const { return pid_ > 0; }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of output, or empty after timeout.
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    auto until = Clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        // One read may bring several lines. From "8080\nrequest" this returns "8080" and keeps
        // "request" for the next call.
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      // End of file or a read error. Text without a closing newline stays in buf_ and is not
      // returned.
      if (n <= 0) return "";
      buf_.append(b, n);
    }
  }
  // Waits for the exit; the exit status, or -1.
  int Wait() {
    CloseInput();
    if (pid_ <= 0) return -1;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        // Forgetting the reaped pid keeps the destructor from waiting on or killing a number the
        // system may have reused. A second Wait then returns -1.
        pid_ = -1;
        // A child ended by a signal has no exit status and counts as -1, as does one still running
        // after 5 s.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  std::string buf_;
};

bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

Request hello() {
  Request r;
  r.Messages = {UserText("hi")};
  return r;
}

TEST(External, AnthropicStreamOverHTTP2) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  // The fake provider only makes the certificates here.
  fp::Options o;
  o.TLS = true;
  auto certs = fp::FakeProvider::Start(o);
  ASSERT_TRUE(certs.has_value());
  kest::testing::TempDir dir;
  std::string bodyFile = dir.file("body.sse");
  // The stream is written to a file up front; the node server gets its path as the last argument.
  kest::testing::writeFile(bodyFile, fp::StreamBytes(fp::Dialect::Anthropic,
                                                     fp::Turn().AddText("over ").AddText("h2").Usage(3, 2).Stop("end_turn")));
  Child node({"node", std::string(KEST_SOURCE_DIR) + "/tests/fakeprovider/h2server.mjs", (*certs)->CertFile(),
              (*certs)->KeyFile(), bodyFile});
  ASSERT_TRUE(node.Started());
  // The server's first output line is its port. Later lines describe requests, so the reads in
  // this test must keep this order.
  std::string port = node.ReadLine();
  ASSERT_FALSE(port.empty()) << "the HTTP/2 server did not start";
  std::string url = "https://127.0.0.1:" + port;

  AnthropicOptions ao;
  // The server uses the certificate made above, so the client needs the matching CA file for its
  // TLS check to pass.
  ao.HTTP.CAFile = (*certs)->CAFile();
  auto d = drain(NewAnthropicProvider(url, "", "m", ao)->Stream(Context::Background(), hello()));
  EXPECT_EQ(textOf(d), "over h2") << d.error();
  ASSERT_EQ(d.last().Type, kEventDone);
  EXPECT_EQ(d.last().Usage, (Usage{3, 2, 0, 0}));
  EXPECT_EQ(d.last().StopReason, "end_turn");
  // HTTP/2 has no reason phrase; the status text takes the standard one. The
  // empty key still goes out as a header.
  EXPECT_EQ(node.ReadLine(), "request 2.0 POST /v1/messages key=");

  // A plain client with the same options exposes the status line, which the provider's events
  // above do not show.
  HttpClient client(ao.HTTP);
  HttpRequest req;
  req.Method = "POST";
  req.URL = url + "/x";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->StatusText(), "200 OK");
  // An empty error body reports the status text, standard phrase included.
  for (auto [status, text] : {std::pair{402, "402 Payment Required"}, {410, "410 Gone"},
                              {422, "422 Unprocessable Entity"}, {451, "451 Unavailable For Legal Reasons"},
                              {505, "505 HTTP Version Not Supported"}, {529, "529"}}) {
    req.URL = url + "/status/" + std::to_string(status);
    resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->Status(), status);
    // StatusReason has no phrase for 529, so the text is the bare number without a trailing space.
    EXPECT_EQ((*resp)->StatusText(), text);
    EXPECT_EQ(readErrorBody(**resp), text);
  }
  // Wait closes the server's input first, which is its signal to leave; a forced end would give -1
  // here.
  EXPECT_EQ(node.Wait(), 0);
}

TEST(External, FakeProviderAsAProcess) {
  kest::testing::TempDir dir;
  std::string script = dir.file("script.jsonl");
  std::string log = dir.file("requests.jsonl");
  kest::testing::writeFile(script,
                           "# first a busy answer, then a stream\n"
                           R"({"status":503,"body":"{\"error\":{\"message\":\"busy\"}}"})"
                           "\n"
                           R"({"dialect":"compat","text":["from ","a process"],"usage":[5,6]})"
                           "\n");
  Child child({KEST_FAKEPROVIDER, "--log", log, script});
  ASSERT_TRUE(child.Started());
  std::string url = child.ReadLine();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  auto d = drain(NewCompatProvider("p", url, "", "m", [] {
                   CompatOptions o;
                   // Short delays keep the one retry after the 503 quick.
                   o.RetryDelays = {10ms, 10ms};
                   return o;
                 }())->Stream(Context::Background(), hello()));
  // The 503 shows up as "retry", then each of the two script texts arrives as its own event before
  // "done".
  EXPECT_EQ(d.types(), (std::vector<std::string>{"retry", "text", "text", "done"})) << d.error();
  EXPECT_EQ(d.last().Usage, (Usage{5, 6, 0, 0}));
  // The log is read only after the process has ended, so both of its lines are written.
  EXPECT_EQ(child.Wait(), 0);
  std::string logged = kest::testing::readFile(log);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_NE(logged.find(R"("path":"/chat/completions")"), std::string::npos) << logged;

  // A script line that does not parse is refused with its line number.
  kest::testing::writeFile(script, "{\"dialect\":\"nope\"}\n");
  Child bad({KEST_FAKEPROVIDER, script});
  EXPECT_EQ(bad.Wait(), 1);
}

// The real waits between attempts (no shortened options), measured at the server.
TEST(External, RealRetrySchedule) {
  // The expected waits per dialect: n gaps mean n + 1 requests, so three gaps take four attempts.
  struct Case {
    fp::Dialect dialect;
    std::vector<std::chrono::milliseconds> gaps;
  } cases[] = {{fp::Dialect::Anthropic, {2s, 5s, 10s}}, {fp::Dialect::Compat, {3s, 3s}}};
  std::vector<std::thread> threads;
  for (const auto& c : cases) {
    // The cases run side by side, so the test lasts about as long as the longest one, 2 + 5 + 10 =
    // 17 s, not the 23 s of both. A failed ASSERT leaves just its own lambda.
    threads.emplace_back([c] {
      auto server = fp::FakeProvider::Start();
      ASSERT_TRUE(server.has_value());
      // The <= queues one answer more than there are gaps. All are 529, so the last attempt fails
      // too and its error reaches the drain.
      for (std::size_t i = 0; i <= c.gaps.size(); ++i) (*server)->Enqueue(fp::StatusResponse(529, "{}"));
      auto p = c.dialect == fp::Dialect::Anthropic ? NewAnthropicProvider((*server)->URL(), "k", "m")
                                                   : NewCompatProvider("x", (*server)->URL(), "k", "m");
      auto d = drain(p->Stream(Context::Background(), hello()));
      EXPECT_EQ(d.error(), "engine error (HTTP 529): {}");
      auto seen = (*server)->Requests();
      ASSERT_EQ(seen.size(), c.gaps.size() + 1);
      for (std::size_t i = 0; i < c.gaps.size(); ++i) {
        auto gap = seen[i + 1].Arrived - seen[i].Arrived;
        EXPECT_GE(gap, c.gaps[i]) << i;
        // The 700 ms margin absorbs scheduling and connection time: a 2 s gap passes from 2000 ms
        // up to just under 2700 ms.
        EXPECT_LT(gap, c.gaps[i] + 700ms) << i;
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kest::engine
