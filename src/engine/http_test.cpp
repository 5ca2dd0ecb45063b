#include "engine/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "engine/test_helpers.h"
#include "fakeprovider/fake_provider.h"

namespace kest::engine {
namespace {

using namespace std::chrono_literals;
using namespace kest::engine::testing;
namespace fp = kest::fakeprovider;

std::unique_ptr<fp::FakeProvider> startServer(fp::Options o = {}) {
  auto s = fp::FakeProvider::Start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.Method = "POST";
  r.URL = std::move(url);
  r.Body = std::move(body);
  r.Headers = {{"Content-Type", "application/json"}};
  return r;
}

// A listener that completes TCP handshakes but never accepts or answers: a TLS
// handshake against it waits forever.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};

TEST(Http, ResponseStatusHeadersAndBody) {
  auto server = startServer();
  fp::Response r = fp::StatusResponse(503, "busy body");
  r.Headers = {{"X-Thing", "1"}};
  server->Enqueue(r);
  HttpClient client({});
  HttpRequest req = post(server->URL() + "/p", "hello");
  req.Headers.push_back({"x-api-key", ""});
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->Status(), 503);
  EXPECT_EQ((*resp)->StatusText(), "503 Service Unavailable");
  EXPECT_EQ((*resp)->Header("x-thing"), "1");
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "busy body");
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "hello");
  EXPECT_FALSE(seen[0].HasHeader("expect"));
}

// The raw bytes of one request, read by a bare socket (the fake server's parser
// drops headers with empty values, which is what this looks at).
std::string captureRequest(HttpRequest req) {
  SilentListener l;
  std::string got;
  std::thread t([&] {
    int c = accept(l.fd, nullptr, nullptr);
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  req.URL = "http://127.0.0.1:" + std::to_string(l.port) + "/p";
  HttpClient client({});
  auto resp = client.Do(Context::Background(), req);
  t.join();
  EXPECT_TRUE(resp.has_value());
  return got;
}

TEST(Http, HeadersOnTheWire) {
  HttpRequest req = post("", "");
  req.Headers.push_back({"x-api-key", ""});
  std::string raw = captureRequest(req);
  EXPECT_NE(raw.find("\r\nx-api-key:\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Expect"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: 0\r\n"), std::string::npos) << raw;
}

TEST(Http, RedirectsAreReturnedNotFollowed) {
  auto server = startServer();
  fp::Response r = fp::StatusResponse(302, "");
  r.Headers = {{"Location", server->URL() + "/elsewhere"}};
  server->Enqueue(r);
  HttpClient client({});
  auto resp = client.Do(Context::Background(), post(server->URL() + "/p"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ((*resp)->Status(), 302);
  (*resp)->Close();
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(Http, RequestsThatCannotBeBuilt) {
  HttpClient client({});
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1:80/x", "http://exa mple.com/", ""}) {
    auto resp = client.Do(Context::Background(), post(url));
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_TRUE(IsHttp(resp.error(), HttpErrc::BadRequest)) << url << ": " << resp.error().message();
  }
  HttpRequest bad = post("http://127.0.0.1:1/");
  bad.Headers.push_back({"X-Evil", "a\r\nInjected: 1"});
  auto resp = client.Do(Context::Background(), bad);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsHttp(resp.error(), HttpErrc::BadRequest));
}

TEST(Http, LaterRequestsReuseTheConnection) {
  auto server = startServer();
  HttpClient client({});
  for (int i = 0; i < 3; ++i) {
    server->Enqueue(fp::StatusResponse(200, "ok"));
    auto resp = client.Do(Context::Background(), post(server->URL() + "/p"));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(*(*resp)->ReadAll(100), "ok");
  }
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].RemotePort, seen[1].RemotePort);
  EXPECT_EQ(seen[1].RemotePort, seen[2].RemotePort);
}

TEST(Http, TransportErrorsAreClassified) {
  auto server = startServer();
  const int freePort = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }();
  struct Case {
    const char* what;
    std::optional<fp::Response> response;
    HttpErrc want;
  } cases[] = {
      {"refused", std::nullopt, HttpErrc::Refused},
      {"reset", fp::FaultResponse(fp::Fault::Reset), HttpErrc::Reset},
      {"empty reply", fp::FaultResponse(fp::Fault::EmptyReply), HttpErrc::EmptyReply},
  };
  HttpClient client({});
  for (const auto& c : cases) {
    std::string url = "http://127.0.0.1:" + std::to_string(freePort) + "/p";
    if (c.response) {
      server->Enqueue(*c.response);
      url = server->URL() + "/p";
    }
    auto resp = client.Do(Context::Background(), post(url));
    ASSERT_FALSE(resp.has_value()) << c.what;
    EXPECT_TRUE(IsHttp(resp.error(), c.want)) << c.what << ": " << resp.error().message();
  }
  // A body cut short fails the read, not the headers.
  fp::Response cut = fp::RawResponse("data: 0123456789\n\n");
  cut.CutAfter = 5;
  server->Enqueue(cut);
  auto resp = client.Do(Context::Background(), post(server->URL() + "/p"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto body = (*resp)->ReadAll(1000);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(IsHttp(body.error(), HttpErrc::BodyCut)) << body.error().message();
}

TEST(Http, PhaseTimeouts) {
  auto server = startServer();
  auto backlog = fp::FullBacklog::Start();
  ASSERT_TRUE(backlog.has_value()) << backlog.error().message();
  SilentListener silent;
  HttpOptions o;
  o.DialTimeout = 300ms;
  o.TLSTimeout = 300ms;
  o.HeaderTimeout = 300ms;
  o.TotalTimeout = 2s;
  struct Case {
    const char* what;
    std::string url;
    std::optional<fp::Response> response;
    HttpErrc want;
  } cases[] = {
      {"dial", (*backlog)->URL() + "/p", std::nullopt, HttpErrc::DialTimeout},
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port) + "/p", std::nullopt, HttpErrc::TLSTimeout},
      {"headers", server->URL() + "/p", fp::FaultResponse(fp::Fault::SilentAccept), HttpErrc::HeaderTimeout},
  };
  HttpClient client(o);
  for (const auto& c : cases) {
    if (c.response) server->Enqueue(*c.response);
    auto start = Clock::now();
    auto resp = client.Do(Context::Background(), post(c.url));
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value()) << c.what;
    EXPECT_TRUE(IsHttp(resp.error(), c.want)) << c.what << ": " << resp.error().message();
    EXPECT_GE(took, 290ms) << c.what;
    EXPECT_LT(took, 1500ms) << c.what;
  }
  // The whole-exchange limit also ends a body that stalls after the headers.
  o.TotalTimeout = 500ms;
  HttpClient shortTotal(o);
  fp::Response slow = fp::RawResponse("");
  slow.Chunks = {"data: 1\n\n", "data: 2\n\n"};
  slow.DelayBetweenChunks = 5s;
  server->Enqueue(slow);
  auto start = Clock::now();
  auto resp = shortTotal.Do(Context::Background(), post(server->URL() + "/p"));
  ASSERT_TRUE(resp.has_value());
  auto body = (*resp)->ReadAll(1000);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(IsHttp(body.error(), HttpErrc::TotalTimeout)) << body.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Http, CancellationStopsEveryPhaseAtOnce) {
  auto server = startServer();
  auto backlog = fp::FullBacklog::Start();
  ASSERT_TRUE(backlog.has_value());
  HttpClient client({});
  struct Case {
    const char* what;
    std::string url;
    std::optional<fp::Response> response;
    bool inBody;
  } cases[] = {
      {"dial", (*backlog)->URL() + "/p", std::nullopt, false},
      {"headers", server->URL() + "/p", fp::FaultResponse(fp::Fault::SilentAccept), false},
      {"body", server->URL() + "/p", [] {
         fp::Response r = fp::RawResponse("");
         r.Chunks = {"data: 1\n\n", "data: 2\n\n"};
         r.DelayBetweenChunks = 10s;
         return r;
       }(), true},
  };
  for (const auto& c : cases) {
    if (c.response) server->Enqueue(*c.response);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = Clock::now();
    std::optional<Error> err;
    auto resp = client.Do(ctx, post(c.url));
    if (!resp) {
      err = resp.error();
    } else {
      auto body = (*resp)->ReadAll(1000);
      if (!body) err = body.error();
    }
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->message(), "context canceled") << c.what;
    EXPECT_LT(took, 1s) << c.what;
  }
}

TEST(Http, TLSWithATestCAAndAnUntrustedCertificate) {
  fp::Options o;
  o.TLS = true;
  auto server = startServer(o);
  server->Enqueue(fp::StatusResponse(200, "secure"));
  HttpOptions trusted;
  trusted.CAFile = server->CAFile();
  HttpClient client(trusted);
  auto resp = client.Do(Context::Background(), post(server->URL() + "/p"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(*(*resp)->ReadAll(100), "secure");

  HttpClient untrusting({});
  auto rejected = untrusting.Do(Context::Background(), post(server->URL() + "/p"));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(IsHttp(rejected.error(), HttpErrc::Certificate)) << rejected.error().message();
}

}  // namespace
}  // namespace kest::engine
