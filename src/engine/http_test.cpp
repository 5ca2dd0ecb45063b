#include "engine/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/test_socket.h"
#include "engine/test_helpers.h"
#include "fakeprovider/fake_provider.h"

namespace kest::engine {
namespace {

using namespace std::chrono_literals;
using namespace kest::engine::testing;
namespace fp = kest::fakeprovider;
using kest::testing::LoopbackListener;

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

// A server on a bare socket for one connection: it keeps the raw bytes the client
// sends (the fake server's parser normalises what some tests look at), answers
// reply once the request headers are in, and holds the connection until the
// client hangs up. Every wait is bounded by 5 s.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() { Received(); }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
  }
  // Everything the client sent; waits for it to hang up.
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void serve() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept(listener_.fd(), nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    bool replied = false;
    while (true) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, n);
      if (!replied && got_.find("\r\n\r\n") != std::string::npos) {
        (void)!write(c, reply_.data(), reply_.size());
        replied = true;
      }
    }
    close(c);
  }
  LoopbackListener listener_;
  std::string reply_;
  std::string got_;
  std::thread thread_;
};

// The raw bytes of one request.
std::string captureRequest(HttpRequest req) {
  RawServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  req.URL = server.URL("/p");
  {
    HttpClient client({});
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value());
  }
  return server.Received();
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

TEST(Http, HeadSendsNoBodyAndWaitsForNone) {
  // The answer announces a body it never sends, as a HEAD answer does.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  HttpRequest req = post(server.URL("/p"), "request body");
  req.Method = "HEAD";
  {
    HttpClient client({});
    auto start = Clock::now();
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ((*resp)->Status(), 200);
    auto body = (*resp)->ReadAll(100);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  const std::string& raw = server.Received();
  EXPECT_TRUE(raw.starts_with("HEAD /p HTTP/1.1\r\n")) << raw;
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("request body"), std::string::npos) << raw;
}

TEST(Http, PathIsResolvedUnlessSentAsIs) {
  struct Case {
    bool asIs;
    const char* requestLine;
  } cases[] = {
      {false, "GET /b/c%20d?q=/../x HTTP/1.1\r\n"},
      {true, "GET /a/../b/./c%20d?q=/../x HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    RawServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    HttpOptions o;
    o.PathAsIs = c.asIs;
    {
      HttpClient client(o);
      HttpRequest req;
      req.URL = server.URL("/a/../b/./c%20d?q=/../x");
      auto resp = client.Do(Context::Background(), req);
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
    }
    EXPECT_TRUE(server.Received().starts_with(c.requestLine)) << c.asIs << ": " << server.Received();
  }
}

TEST(Http, FirstAndLastHeaderValues) {
  RawServer server(
      "HTTP/1.1 200 OK\r\nX-Dup: one\r\nContent-Length: 2\r\nx-DUP:  two \r\nConnection: close\r\n\r\nok");
  HttpClient client({});
  HttpRequest req;
  req.URL = server.URL("/p");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ((*resp)->FirstHeader("x-dup"), "one");
  EXPECT_EQ((*resp)->Header("X-Dup"), "two");
  EXPECT_EQ((*resp)->FirstHeader("X-Absent"), "");
  EXPECT_EQ(*(*resp)->ReadAll(100), "ok");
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
  // Port 1 refuses: a request that were sent would fail as Refused instead.
  HttpRequest badHeader = post("http://127.0.0.1:1/");
  badHeader.Headers.push_back({"X-Evil", "a\r\nInjected: 1"});
  HttpRequest badMethod = post("http://127.0.0.1:1/");
  badMethod.Method = "GET /evil HTTP/1.1\r\nInjected: 1\r\n";
  for (const HttpRequest& bad : {badHeader, badMethod}) {
    std::string text = "left over";
    auto resp = client.Do(Context::Background(), bad, &text);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(IsHttp(resp.error(), HttpErrc::BadRequest)) << resp.error().message();
    EXPECT_EQ(text, "");
  }
}

TEST(Http, ValidMethods) {
  for (std::string_view m : {"GET", "POST", "M-SEARCH", "get", "X_Y.Z~1!"}) EXPECT_TRUE(ValidMethod(m)) << m;
  for (std::string_view m : {"", "GET /x", "GET\r\nX: 1", "G:T", "G\xc3\x89T", "(GET)"}) EXPECT_FALSE(ValidMethod(m)) << m;
}

TEST(Http, ParseURLShowsWhereARequestGoes) {
  struct Case {
    std::string url;
    std::string text, scheme, host, port;
    bool user;
  } cases[] = {
      {"http://127.0.0.1:8080/a/../b c?x=1", "http://127.0.0.1:8080/a/../b%20c?x=1", "http", "127.0.0.1", "8080", false},
      {"HTTPS://Example.com/", "https://Example.com/", "https", "Example.com", "", false},
      {"http://127.0.0.1:8080@example.com/x", "http://127.0.0.1:8080@example.com/x", "http", "example.com", "", true},
      {"http://u@h:1/", "http://u@h:1/", "http", "h", "1", true},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->URL, c.text) << c.url;
    EXPECT_EQ(u->Scheme, c.scheme) << c.url;
    EXPECT_EQ(u->Host, c.host) << c.url;
    EXPECT_EQ(u->Port, c.port) << c.url;
    EXPECT_EQ(u->HasUser, c.user) << c.url;
  }
  for (std::string bad : {"http://127.0.0.1:8080:1/x", "http://h/a\r\nX: 1", "", "http://"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u.has_value()) << bad << " gave " << u->URL;
    EXPECT_TRUE(IsHttp(u.error(), HttpErrc::BadRequest)) << bad;
  }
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
  const int freePort = kest::testing::freePort();
  // transport: libcurl's own words, which the caller can ask for.
  struct Case {
    const char* what;
    std::optional<fp::Response> response;
    HttpErrc want;
    std::string transport;
  } cases[] = {
      {"refused", std::nullopt, HttpErrc::Refused, "Failed to connect to 127.0.0.1 port " + std::to_string(freePort)},
      {"reset", fp::FaultResponse(fp::Fault::Reset), HttpErrc::Reset, "Connection reset by peer"},
      {"empty reply", fp::FaultResponse(fp::Fault::EmptyReply), HttpErrc::EmptyReply, "Empty reply from server"},
  };
  HttpClient client({});
  for (const auto& c : cases) {
    std::string url = "http://127.0.0.1:" + std::to_string(freePort) + "/p";
    if (c.response) {
      server->Enqueue(*c.response);
      url = server->URL() + "/p";
    }
    std::string text;
    auto resp = client.Do(Context::Background(), post(url), &text);
    ASSERT_FALSE(resp.has_value()) << c.what;
    EXPECT_TRUE(IsHttp(resp.error(), c.want)) << c.what << ": " << resp.error().message();
    EXPECT_NE(text.find(c.transport), std::string::npos) << c.what << ": " << text;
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
  // Completes TCP handshakes but never accepts or answers: a TLS handshake
  // against it waits forever.
  LoopbackListener silent;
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
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/p", std::nullopt, HttpErrc::TLSTimeout},
      {"headers", server->URL() + "/p", fp::FaultResponse(fp::Fault::SilentAccept), HttpErrc::HeaderTimeout},
  };
  HttpClient client(o);
  for (const auto& c : cases) {
    if (c.response) server->Enqueue(*c.response);
    auto start = Clock::now();
    std::string text = "left over";
    auto resp = client.Do(Context::Background(), post(c.url), &text);
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value()) << c.what;
    EXPECT_TRUE(IsHttp(resp.error(), c.want)) << c.what << ": " << resp.error().message();
    EXPECT_EQ(text, "") << c.what << ": our own limit, not libcurl, ended it";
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
