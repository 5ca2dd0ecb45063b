// HTTP checks against real servers on 127.0.0.1, started by the checks' own
// start_command: the test server built with these tests, and python's http.server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_socket.h"
#include "base/text.h"
#include "verify/http_request.h"
#include "verify/project_files.h"
#include "verify/pipeline.h"
#include "verify/test_support.h"

namespace kest::verify {
namespace {

using testing::freePort;
using testing::noProcessWith;
using testing::TempDir;
using testing::writeFile;

// Leaves the method empty, which the reports show as GET. A status of 0 means none was asked for,
// and such a request is judged against 200.
HTTPRequest get(std::string path, int status = 0) {
  HTTPRequest r;
  r.Path = std::move(path);
  r.ExpectStatus = status;
  return r;
}

// An HTTP check of the test server on a free port, with the given flags.
Check serverCheck(int port, const std::string& flags, std::vector<HTTPRequest> requests) {
  Check c;
  c.Type = "http";
  // With exec the server takes the place of the shell that starts it. The path is quoted, but the
  // flags go in as they are, so a test can quote its own values, as in --body '  hello world  '.
  c.StartCommand = std::string("exec '") + KEST_VERIFY_TESTSERVER + "' --port " + std::to_string(port) +
                   (flags.empty() ? "" : " " + flags);
  c.Port = port;
  c.Requests = std::move(requests);
  return c;
}

// The port ties the text to one check, so the search for leftover processes does not match the
// server of another test.
std::string serverToken(int port) { return "--port " + std::to_string(port); }

// Only the readiness wait is shortened, from 45 s to 1.5 s; the other limits stay at their
// defaults.
Limits quick() {
  Limits l = DefaultLimits({});
  l.readyWait = std::chrono::milliseconds(1500);
  return l;
}

// Gives each test its own directory and a run() that also checks, after every check, that no
// server is left behind. A test that calls RunHTTPCheck directly has to make that check itself.
class HTTPCheckTest : public ::testing::Test {
 protected:
  Step run(const Check& c, const Limits& limits = quick()) {
    Step s = RunHTTPCheck(dir_.path(), std::nullopt, c, limits);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(noProcessWith(serverToken(c.Port))) << "server left running";
    return s;
  }
  TempDir dir_;
};

TEST_F(HTTPCheckTest, PassingRequests) {
  int port = freePort();
  HTTPRequest a = get("/hello?x=1");
  // Names match in any letter case and the value only has to contain the text: "two" is found in
  // the "one-two" set by the flag below.
  a.ExpectHeader = {{"content-TYPE", "text/plain"}, {"X-Extra", "two"}};
  a.ExpectBodyContains = "ok";
  HTTPRequest head = get("/");
  head.Method = "HEAD";  // no body to wait for
  HTTPRequest post = get("/echo");
  post.Method = "POST";
  post.Body = R"({"a":1})";
  // The server echoes what it received, so this shows that a request with a body is sent as
  // application/json. The PUT below has no body and no content type.
  post.ExpectBodyContains = R"(method=POST content-type=application/json body={"a":1})";
  HTTPRequest empty = get("/echo");
  empty.Method = "PUT";
  empty.ExpectBodyContains = "method=PUT content-type= body=";
  Check c = serverCheck(port, "--header X-Extra:one-two", {a, head, post, empty});
  auto start = std::chrono::steady_clock::now();
  Step s = run(c);
  // Catches a request that hangs, such as a HEAD that waits for a body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(s.Passed) << s.Output;
  EXPECT_EQ(s.Name, "server: " + c.StartCommand);
  EXPECT_EQ(s.Command, c.StartCommand);
  // The whole text is compared: one line per request in order, and no server output after a pass.
  EXPECT_EQ(s.Output,
            "PASS GET /hello?x=1 — status 200, body: ok\n"
            "PASS HEAD / — status 200, body: \n"
            "PASS POST /echo — status 200, body: method=POST content-type=application/json body={\"a\":1}\n"
            "PASS PUT /echo — status 200, body: method=PUT content-type= body=\n");
}

TEST_F(HTTPCheckTest, RedirectIsJudgedAsItIs) {
  int port = freePort();
  // The target below is on port 1, away from the test server, so a client that followed the
  // redirect could not report this 301.
  HTTPRequest moved = get("/old", 301);
  moved.ExpectHeader = {{"Location", "/new"}};
  // The same path is asked for twice: with 301 expected it passes, and with no status given the
  // same answer fails against 200.
  Check c = serverCheck(port, "--redirect http://127.0.0.1:1/new", {moved, get("/old")});
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  EXPECT_TRUE(
      s.Output.starts_with("PASS GET /old — status 301, body: moved\n"
                           "FAIL GET /old — status 301 (expected 200); body: moved\n"
                           "\nserver output:\ntest server starting on " +
                           std::to_string(port) + "\nrequest GET /old\nrequest GET /old\n"))
      << s.Output;
}

TEST_F(HTTPCheckTest, PythonServerRedirectsAFolderWithoutSlash) {
  if (LookPath("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  writeFile(dir_.file("site/index.html"), "<h1>home</h1>");
  int port = freePort();
  Check c;
  c.Type = "http";
  c.StartCommand = "python3 -m http.server --bind 127.0.0.1 " + std::to_string(port);
  c.Port = port;
  HTTPRequest folder = get("/site", 301);
  // A part of the value is enough, so this holds for a relative Location as well as for a full
  // URL.
  folder.ExpectHeader = {{"location", "/site/"}};
  HTTPRequest page = get("/site/");
  page.ExpectBodyContains = "<h1>home</h1>";
  c.Requests = {folder, page};
  // Python can take seconds to start on a busy machine: the real wait, not quick()'s.
  Step s = RunHTTPCheck(dir_.path(), std::nullopt, c, DefaultLimits({}));
  EXPECT_TRUE(s.Passed) << s.Output;
  // This command line has no "--port", so the text that run() looks for would not match it; the
  // search uses the module's own arguments instead.
  EXPECT_TRUE(noProcessWith("http.server --bind 127.0.0.1 " + std::to_string(port)));
}

TEST_F(HTTPCheckTest, MismatchesEachGiveAFailLineAndTheServerOutput) {
  int port = freePort();
  HTTPRequest header = get("/h");
  // Entries are checked in name order: A-Missing decides, not X-Extra.
  header.ExpectHeader = {{"X-Extra", "zzz"}, {"A-Missing", "v"}};
  HTTPRequest header2 = get("/h2");
  // The report shows the name as the check wrote it, x-extra, and the value as the server sent it.
  header2.ExpectHeader = {{"x-extra", "zzz"}};
  HTTPRequest body = get("/b");
  body.ExpectBodyContains = "nope";
  HTTPRequest status = get("/s", 404);
  Check c =
      serverCheck(port, "--header X-Extra:abc --body '  hello world  '", {header, header2, body, status});
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  // A failed request does not stop the rest: there are four lines, and the server log has all four
  // requests. The blanks around the body are trimmed in the report.
  EXPECT_EQ(s.Output,
            "FAIL GET /h — header A-Missing=\"\" (expected to contain \"v\")\n"
            "FAIL GET /h2 — header x-extra=\"abc\" (expected to contain \"zzz\")\n"
            "FAIL GET /b — body does not contain \"nope\"; body: hello world\n"
            "FAIL GET /s — status 200 (expected 404); body: hello world\n"
            "\nserver output:\ntest server starting on " +
                std::to_string(port) + "\nrequest GET /h\nrequest GET /h2\nrequest GET /b\nrequest GET /s\n");
}

TEST_F(HTTPCheckTest, BodyIsReadUpTo64KiB) {
  int port = freePort();
  HTTPRequest tail = get("/");
  tail.ExpectBodyContains = "TAIL";  // lies just past the read limit
  HTTPRequest huge = get("/big");
  huge.ExpectBodyContains = "xxxx";
  // 64 KiB is 65536 bytes, so the filler takes up the limit exactly and TAIL starts at the first
  // byte that is not read.
  Check c = serverCheck(port, "--body " + std::string(65536, 'a') + "TAIL", {tail});
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  // Only the first line is compared, as the server output follows it. A failure shows 300
  // characters of the body before the dots, while the pass further down shows 200.
  EXPECT_EQ(s.Output.substr(0, s.Output.find('\n')),
            "FAIL GET / — body does not contain \"TAIL\"; body: " + std::string(300, 'a') + "...");

  // A body far larger than the limit is not read to its end.
  port = freePort();
  auto start = std::chrono::steady_clock::now();
  // Two billion bytes would take far longer than the bound allows if they were all read; the text
  // looked for is already in the first bytes.
  s = run(serverCheck(port, "--body-size 2000000000", {huge}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(s.Passed) << s.Output;
  EXPECT_EQ(s.Output, "PASS GET /big — status 200, body: " + std::string(200, 'x') + "...\n");
}

TEST_F(HTTPCheckTest, TimeOutAfterTheStatusOnlyEndsTheBody) {
  int port = freePort();
  HTTPRequest slow = get("/slow");
  // This text arrives before the server stalls, so it is there to be judged when the time runs
  // out.
  slow.ExpectBodyContains = "partial";
  Limits limits = quick();
  // The limit has to be shorter than the bound below, since the request lasts until it expires.
  limits.request = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  Step s = run(serverCheck(port, "--stall-after partial", {slow}), limits);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The time-out is not a failure here: the status has arrived, and the part of the body received
  // so far satisfies the check.
  EXPECT_TRUE(s.Passed) << s.Output;
  EXPECT_EQ(s.Output, "PASS GET /slow — status 200, body: partial\n");
}

// Calls DoRequest directly, without a pipeline or a server process, because both cases are about
// what happens when no status line arrives.
TEST(HTTPRequestTest, NoResponseGivesTheTransportError) {
  // Listens and never accepts: connections complete in its backlog and then hear
  // nothing.
  kest::testing::LoopbackListener silent;
  const std::string p = std::to_string(silent.port());
  struct Case {
    const char* what;
    int port;
    std::string line;  // the expected start of the line
  } cases[] = {
      {"refused", freePort(), "FAIL GET /x — Failed to connect to 127.0.0.1 port "},
      // The request's limit also covers the wait for a status line.
      {"silent", silent.port(),
       "FAIL GET /x — Get \"http://127.0.0.1:" + p + "/x\": Client.Timeout exceeded while awaiting response"},
  };
  // One client serves both cases, so the refused connection must not disturb the request after it.
  // The 500 ms apply to each request.
  engine::HttpClient client(RequestClientOptions(std::chrono::milliseconds(500)));
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    RequestOutcome o = DoRequest(client, c.port, get("/x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    EXPECT_FALSE(o.Passed) << c.what;
    // Only the start is compared; the rest of a transport message is not pinned.
    EXPECT_TRUE(o.Line.starts_with(c.line)) << c.what << ": " << o.Line;
  }
}

TEST_F(HTTPCheckTest, PathIsSentAsGiven) {
  int port = freePort();
  // The second request fails so that the report shows what the server saw.
  HTTPRequest probe = get("/q/./r?x=/../y");
  probe.ExpectBodyContains = "not there";
  Step s = run(serverCheck(port, "", {get("/a/../b/./c"), probe}));
  EXPECT_TRUE(s.Output.starts_with("PASS GET /a/../b/./c — status 200, body: ok\n"
                                   "FAIL GET /q/./r?x=/../y — body does not contain")) << s.Output;
  // The server logs the path without its query, so the log proves the dot segments of the path
  // only.
  EXPECT_TRUE(s.Output.ends_with("\nrequest GET /a/../b/./c\nrequest GET /q/./r\n")) << s.Output;
}

TEST_F(HTTPCheckTest, RequestsStayOnTheCheckServer) {
  int port = freePort();
  const std::string p = std::to_string(port);
  HTTPRequest user = get("@example.com/x");
  HTTPRequest otherPort = get(":1/x");
  // Without a slash the text runs into the port number, so the URL no longer addresses the check's
  // server.
  HTTPRequest noSlash = get("x");
  HTTPRequest badMethod = get("/");
  // Sent as it stands, this method would end the request line early and add a header of its own.
  badMethod.Method = "GET /evil HTTP/1.1\r\nX-Injected: 1\r\n";
  HTTPRequest fine = get("/ok space");
  Check c = serverCheck(port, "", {user, otherPort, noSlash, badMethod, fine});
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  // Only the first three lines are read by index. The fourth request's method holds line feeds and
  // splits its report line, so the later expectations search the whole output.
  auto lines = Split(s.Output, "\n");
  ASSERT_GE(lines.size(), 5u) << s.Output;
  EXPECT_EQ(lines[0], "FAIL GET @example.com/x — bad request: URL \"http://127.0.0.1:" + p +
                          "@example.com/x\" does not address the server at 127.0.0.1:" + p);
  EXPECT_TRUE(lines[1].starts_with("FAIL GET :1/x — bad request: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("FAIL GET x — bad request: ")) << lines[2];
  // The method is shown as it was given; it is never sent.
  EXPECT_NE(s.Output.find("FAIL GET /evil HTTP/1.1\r\nX-Injected: 1\r\n / — bad request: invalid method "
                          "\"GET /evil HTTP/1.1\\r\\nX-Injected: 1\\r\\n\"\n"),
            std::string::npos);
  EXPECT_EQ(s.Output.find("request GET /evil"), std::string::npos);
  EXPECT_NE(s.Output.find("PASS GET /ok space — status 200, body: ok\n"), std::string::npos);
  // Only the good request reached the server.
  EXPECT_TRUE(s.Output.ends_with("test server starting on " + p + "\nrequest GET /ok space\n")) << s.Output;
}

TEST_F(HTTPCheckTest, ServerThatExitsAtOnce) {
  Check c;
  c.Type = "http";
  // Writes to both output streams and ends with a code of its own, so the report can be checked
  // for all three. Nothing ever listens on the port.
  c.StartCommand = "echo booting; echo broken >&2; exit 3";
  c.Port = freePort();
  c.Requests = {get("/")};
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  EXPECT_TRUE(s.Output.starts_with("server exited before accepting connections (exit 3)\n")) << s.Output;
  EXPECT_NE(s.Output.find("booting"), std::string::npos);
  EXPECT_NE(s.Output.find("broken"), std::string::npos);
}

TEST_F(HTTPCheckTest, PortAlreadyInUse) {
  // Someone else's listener answers on the port: the check's own server, which
  // would leave a mark, must never be started.
  kest::testing::LoopbackListener other;
  Check c;
  c.Type = "http";
  // The file is the evidence: it would exist in the test's directory if the command had run at
  // all.
  c.StartCommand = "touch started; exit 1";
  c.Port = other.port();
  c.Requests = {get("/")};
  Step s = run(c);
  EXPECT_FALSE(s.Passed);
  // The step carries its name even though the server was never started.
  EXPECT_EQ(s.Name, "server: touch started; exit 1");
  EXPECT_EQ(s.Output, "port " + std::to_string(other.port()) + " is already in use");
  EXPECT_FALSE(PathExists(dir_.path(), "started"));
}

TEST_F(HTTPCheckTest, LateListenerIsWaitedFor) {
  int port = freePort();
  // Uses the default wait: with quick() a delay of 1.2 s would leave only 0.3 s for the server to
  // start and be noticed.
  Step s = run(serverCheck(port, "--late-listen 1200", {get("/")}), DefaultLimits({}));
  EXPECT_TRUE(s.Passed) << s.Output;
}

TEST_F(HTTPCheckTest, IncompleteChecks) {
  // The port keeps its default of zero, which counts as missing.
  Check noPort;
  noPort.Type = "http";
  noPort.StartCommand = "true";
  noPort.Requests = {get("/")};
  // Each copy repairs the missing port and breaks one other thing, so a single reason decides each
  // message.
  Check noStart = noPort;
  noStart.StartCommand = "  ";
  noStart.Port = 8080;
  Check noRequests = noPort;
  noRequests.Port = 8080;
  noRequests.Requests.clear();
  EXPECT_EQ(run(noPort).Output, "http check requires start_command and port");
  EXPECT_EQ(run(noStart).Output, "http check requires start_command and port");
  EXPECT_EQ(run(noRequests).Output, "http check requires at least one request that exercises the server");
  // Ports are 1 to 65535; one above is refused at once, not waited for.
  Check highest = noPort;
  // Ends at once, so the highest valid port gets past the range test without a readiness wait.
  // Only the absence of the range message matters here.
  highest.StartCommand = "exit 7";
  highest.Port = 65535;
  EXPECT_EQ(run(highest).Output.find("out of range"), std::string::npos);
  Check beyond = noPort;
  beyond.Port = 65536;
  EXPECT_EQ(run(beyond).Output, "http check port 65536 is out of range (1-65535)");
}

// A server that never listens is waited for as long as the limit says, and then
// the check fails with its output; the real limit is the full 45 s.
TEST_F(HTTPCheckTest, PortThatNeverOpensIsWaitedForUpToTheLimit) {
  struct Case {
    std::string name;
    Limits limits;
    // The odd durations make each sleep findable among the running processes.
    std::string sleep;   // the server's command, unique to the case
    std::string says;    // what it prints first
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;  // it ends by itself (room for a loaded machine)
    std::string waited;  // as the failure says it
  };
  const std::vector<Case> cases = {
      {"quick", quick(), "sleep 295.7", "waiting", std::chrono::milliseconds(1500), std::chrono::seconds(8), "1.5s"},
      {"full", DefaultLimits({}), "sleep 294.7", "", std::chrono::seconds(45), std::chrono::seconds(90), "45s"},
  };
  for (const Case& tc : cases) {
    int port = freePort();
    Check c;
    c.Type = "http";
    // The shell's ":" command ignores its arguments; it is there to put the port text into the
    // shell's command line, where the leftover search can find it.
    c.StartCommand = (tc.says.empty() ? "" : "echo " + tc.says + "; ") + tc.sleep + "; : " + serverToken(port);
    c.Port = port;
    c.Requests = {get("/")};
    auto start = std::chrono::steady_clock::now();
    // Goes through RunWithLimits rather than run(), so the given limits are also shown to reach
    // the check from the level above.
    Result r = RunWithLimits(dir_.path(), std::nullopt, {c}, tc.limits);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, tc.atLeast) << tc.name;
    // Far below the nearly five minutes that the sleep would last, so the command must have been
    // stopped and not waited for.
    EXPECT_LT(took, tc.below) << tc.name;
    ASSERT_EQ(r.Steps.size(), 1u) << tc.name;
    EXPECT_EQ(r.Steps[0].Output, "port " + std::to_string(port) + " did not open within " + tc.waited +
                                     "\nserver output:\n" + (tc.says.empty() ? "" : tc.says + "\n"))
        << tc.name;
    // The sleep is a child of the shell. Looking for both texts shows that the whole process tree
    // has ended, not just its first process.
    EXPECT_TRUE(noProcessWith(tc.sleep)) << tc.name;
    EXPECT_TRUE(noProcessWith(serverToken(port))) << tc.name;
  }
}

}  // namespace
}  // namespace kest::verify
