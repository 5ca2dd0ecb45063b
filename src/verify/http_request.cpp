#include "verify/http_request.h"

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::verify {

namespace {

// The body text trimmed of white space; past n bytes cut at a character boundary
// and marked with "...".
std::string trimBody(std::string_view body, std::size_t n) {
  std::string_view t = TrimSpace(body);
  if (t.size() <= n) return std::string(t);
  return std::string(CutToBytes(t, n)) + "...";
}

// The URL made from the port and the path as given, refused unless it still names
// 127.0.0.1 at that port with no user: a path such as "@example.com/x" turns the
// address in front of it into a user name.
kest::Result<std::string> checkedUrl(int port, const std::string& path) {
  std::string text = "http://127.0.0.1:" + std::to_string(port) + path;
  auto u = engine::ParseURL(text);
  if (!u) return Fail(u.error());
  if (u->Scheme != "http" || u->Host != "127.0.0.1" || u->Port != std::to_string(port) || u->HasUser) {
    return Fail(
        Error("URL " + Quote(text) + " does not address the server at 127.0.0.1:" + std::to_string(port)));
  }
  return u->URL;
}

// Up to kBodyReadLimit bytes of the body. Any read error (a time-out, a reset)
// just ends what was read; the body is closed either way, which drops the
// connection when more was left.
std::string readBody(engine::HttpResponse& resp) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < kBodyReadLimit) {
    auto n = resp.Read(buf, std::min(sizeof buf, kBodyReadLimit - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp.Close();
  return body;
}

}  // namespace

engine::HttpOptions RequestClientOptions(std::chrono::milliseconds timeout) {
  engine::HttpOptions o;
  o.TotalTimeout = timeout;
  o.UseProxy = false;
  o.HTTP2 = false;
  o.PathAsIs = true;
  return o;
}

RequestOutcome DoRequest(engine::HttpClient& client, int port, const HTTPRequest& req) {
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  const std::string head = method + " " + req.Path + " — ";
  auto fail = [&](std::string why) { return RequestOutcome{false, "FAIL " + head + why}; };

  // Checked here, before the URL, so that a request wrong in both is reported
  // by its method.
  if (!engine::ValidMethod(method)) return fail("bad request: invalid method " + Quote(method));
  auto url = checkedUrl(port, req.Path);
  if (!url) return fail("bad request: " + url.error().message());

  engine::HttpRequest r;
  r.Method = method;
  r.URL = *url;
  r.Body = req.Body;
  if (!req.Body.empty()) r.Headers.push_back({"Content-Type", "application/json"});

  std::string transportText;
  auto resp = client.Do(Context::Background(), r, &transportText);
  if (!resp) {
    const Error& e = resp.error();
    if (engine::IsHttp(e, engine::HttpErrc::BadRequest) && transportText.empty()) {
      return fail("bad request: " + e.message());
    }
    // No response to judge: the transport's own words say why.
    return fail(transportText.empty() ? e.message() : transportText);
  }
  const int status = (*resp)->Status();
  const std::string body = readBody(**resp);

  const int want = req.ExpectStatus == 0 ? 200 : req.ExpectStatus;
  if (status != want) {
    return fail("status " + std::to_string(status) + " (expected " + std::to_string(want) +
                "); body: " + trimBody(body, 300));
  }
  for (const auto& [name, text] : req.ExpectHeader) {
    std::string got = (*resp)->FirstHeader(name);
    if (got.find(text) == std::string::npos) {
      return fail("header " + name + "=" + Quote(got) + " (expected to contain " + Quote(text) + ")");
    }
  }
  if (!req.ExpectBodyContains.empty() && body.find(req.ExpectBodyContains) == std::string::npos) {
    return fail("body does not contain " + Quote(req.ExpectBodyContains) + "; body: " + trimBody(body, 300));
  }
  return RequestOutcome{true,
                        "PASS " + head + "status " + std::to_string(status) + ", body: " + trimBody(body, 200)};
}

}  // namespace kest::verify
