#include "verify/http_request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::verify {

namespace {

// HTTP's token characters (RFC 9110); anything else in a method, a CR or LF above
// all, would go into the request line verbatim.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The body text trimmed of white space; past n bytes cut at a character boundary
// and marked with "...".
std::string trimBody(std::string_view body, std::size_t n) {
  std::string_view t = TrimSpace(body);
  if (t.size() <= n) return std::string(t);
  return std::string(CutToBytes(t, n)) + "...";
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A URL part as text; empty when the part is absent.
std::string urlPart(CURLU* u, CURLUPart part, bool* present = nullptr) {
  char* v = nullptr;
  bool ok = curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr;
  if (present) *present = ok;
  std::string out = ok ? v : "";
  curl_free(v);
  return out;
}

// Parses the URL made from the port and the path as given, and refuses it unless
// it still names 127.0.0.1 at that port with no user: a path such as
// "@example.com/x" turns the address in front of it into a user name.
kest::Result<UrlPtr> checkedUrl(int port, const std::string& path) {
  std::string text = "http://127.0.0.1:" + std::to_string(port) + path;
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  // A space in the path is sent encoded, as %20.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return Fail(Error("parse " + Quote(text) + ": " + curl_url_strerror(rc)));
  bool user = false, password = false;
  urlPart(u.get(), CURLUPART_USER, &user);
  urlPart(u.get(), CURLUPART_PASSWORD, &password);
  if (urlPart(u.get(), CURLUPART_SCHEME) != "http" || urlPart(u.get(), CURLUPART_HOST) != "127.0.0.1" ||
      urlPart(u.get(), CURLUPART_PORT) != std::to_string(port) || user || password) {
    return Fail(
        Error("URL " + Quote(text) + " does not address the server at 127.0.0.1:" + std::to_string(port)));
  }
  return u;
}

struct BodySink {
  std::string data;
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  size_t room = kBodyReadLimit - sink->data.size();
  if (n < room) {
    sink->data.append(ptr, n);
    return n;
  }
  // Enough read: keep what fits and abort the transfer, which closes the body.
  sink->data.append(ptr, room);
  return 0;
}

// The first value of a response header, matched in any letter case; "" when the
// response has none.
std::string firstHeader(CURL* c, const std::string& name) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, name.c_str(), 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return "";
  return h->value ? h->value : "";
}

bool sendsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

RequestOutcome DoRequest(int port, const HTTPRequest& req, std::chrono::milliseconds timeout) {
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  const std::string head = method + " " + req.Path + " — ";
  auto fail = [&](std::string why) { return RequestOutcome{false, "FAIL " + head + why}; };

  if (!isToken(method)) return fail("bad request: invalid method " + Quote(method));
  auto url = checkedUrl(port, req.Path);
  if (!url) return fail("bad request: " + url.error().message());

  initCurl();
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return fail("bad request: cannot create a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  curl_slist* raw = curl_slist_append(nullptr, "Expect:");
  if (!req.Body.empty()) {
    raw = curl_slist_append(raw, "Content-Type: application/json");
  } else if (sendsEmptyBody(method)) {
    raw = curl_slist_append(raw, "Content-Type:");  // no form type for an empty body
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (method == "HEAD") {
    // A HEAD response announces a length but has no body; without NOBODY libcurl
    // would wait for that body until the time-out.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.Body.empty() || sendsEmptyBody(method)) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    // No status line arrived: there is no response to judge.
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail(why);
  }
  // Any error past the status line (our own abort at the read limit, a time-out,
  // a reset) only ended the reading of the body.

  const int want = req.ExpectStatus == 0 ? 200 : req.ExpectStatus;
  if (status != want) {
    return fail("status " + std::to_string(status) + " (expected " + std::to_string(want) +
                "); body: " + trimBody(sink.data, 300));
  }
  for (const auto& [name, text] : req.ExpectHeader) {
    std::string got = firstHeader(h, name);
    if (got.find(text) == std::string::npos) {
      return fail("header " + name + "=" + Quote(got) + " (expected to contain " + Quote(text) + ")");
    }
  }
  if (!req.ExpectBodyContains.empty() && sink.data.find(req.ExpectBodyContains) == std::string::npos) {
    return fail("body does not contain " + Quote(req.ExpectBodyContains) +
                "; body: " + trimBody(sink.data, 300));
  }
  return RequestOutcome{
      true, "PASS " + head + "status " + std::to_string(status) + ", body: " + trimBody(sink.data, 200)};
}

}  // namespace kest::verify
