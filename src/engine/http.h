// A small HTTP client on libcurl, shared by the providers, the live model list and
// verification's HTTP checks.
//
// What it adds to libcurl: phase time-outs that libcurl does not have (the TCP dial,
// the TLS handshake and the wait for the response headers after the request body is
// sent, each on its own, besides a limit on the whole exchange); cancellation
// through a Context that stops every phase at once; a pull reader over the body; and
// a pool of idle handles per client, so that later requests reuse connections.
//
// Fixed behaviour: only http and https URLs; redirects are never followed (a 3xx is
// returned as it is); no signals; `Expect:` is never sent; no verbose output. A
// header with an empty value is still sent ("Name:" with nothing after it). A HEAD
// request sends no body and expects none, whatever Content-Length the answer gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kest::engine {

// What went wrong underneath a transport error; the root code of the Error.
enum class HttpErrc {
  BadRequest = 1,  // the request cannot be built (bad URL, scheme other than http/https)
  DialTimeout,     // no TCP connection within the dial limit
  TLSTimeout,      // no TLS handshake within its limit
  HeaderTimeout,   // no response headers within their limit after the body was sent
  TotalTimeout,    // the whole exchange went over its limit
  Refused,         // connection refused
  DNS,             // the host name does not resolve
  Certificate,     // the server's certificate was rejected, or another TLS failure
  Reset,           // connection reset by the peer
  EmptyReply,      // the server closed the connection without a response
  BodyCut,         // the connection ended before the whole body arrived
  Other,           // anything else libcurl reports
};
const std::error_category& HttpCategory();
std::error_code make_error_code(HttpErrc e);
// True when e's root code is c.
bool IsHttp(const Error& e, HttpErrc c);

struct HttpOptions {
  using ms = std::chrono::milliseconds;
  // Each limit 0 means none.
  ms DialTimeout{0};    // TCP connect, from the start of the exchange
  ms TLSTimeout{0};     // TLS handshake, from the TCP connection
  ms HeaderTimeout{0};  // response headers, from the end of the request body
  ms TotalTimeout{0};   // the whole exchange, reading the body included
  ms KeepAlive{30000};  // TCP keep-alive idle and interval; 0 turns keep-alive off
  bool HTTP2 = false;   // offer HTTP/2 by ALPN on https (else HTTP/1.1 only)
  bool UseProxy = false;  // false: straight to the endpoint, proxy variables ignored
  // Send the URL's path exactly as given: "." and ".." segments are not resolved.
  bool PathAsIs = false;
  // PEM file of extra trusted certificates in place of the system store (tests).
  std::string CAFile;
};

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<HttpHeader> Headers;
  std::string Body;  // sent when not empty, and always (maybe empty) for POST, PUT and PATCH
};

class HttpClient;

// A response whose headers have arrived. The body is pulled with Read; the
// exchange keeps its limits and its context while the body is read. Closing (or
// destroying) it before the end drops the connection; after a full read the
// connection returns to the client's pool.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int Status() const;
  // The code and the reason phrase, "503 Service Unavailable"; HTTP/2 has no
  // reason phrase on the wire, so the standard one is used there.
  const std::string& StatusText() const;
  const std::vector<HttpHeader>& Headers() const;
  // The last header of that name, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  // The first header of that name, compared without regard to case; "" when absent.
  std::string FirstHeader(std::string_view name) const;

  // Up to n bytes of the body into buf; 0 at the end of the body. Blocks until
  // some bytes arrive, the body ends, a limit passes or the context ends (then the
  // error is the context's cause).
  Result<std::size_t> Read(char* buf, std::size_t n);
  // The rest of the body, at most limit bytes (what is past the limit is left
  // unread).
  Result<std::string> ReadAll(std::size_t limit);
  // Ends the exchange; idempotent.
  void Close();

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// One client: settings, a pool of idle handles and shared DNS and TLS-session
// caches. Thread-safe; responses may outlive the client.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& Options() const;

  // Sends the request and waits for the response headers. Errors: a request that
  // cannot be built (HttpErrc::BadRequest: a bad URL, a method that is not an HTTP
  // token, a header that would break the request), a transport error (text like
  // `POST "http://x/y": connection refused`, root code an HttpErrc), or the
  // context's cause when it ended first.
  //
  // transportText, when given, receives on failure libcurl's own words for it
  // ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"); it
  // is left empty when libcurl did not end the exchange (one of our limits, the
  // context, a request refused before it was sent).
  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const HttpRequest& req,
                                           std::string* transportText = nullptr);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Opens libcurl and readies it, once. Requests and URL parsing open it
// themselves and fail with its error; a command that must not find it missing
// half-way calls this before it starts. Error: "cannot load libcurl.so.4: …".
Status OpenHTTPLibrary();

// The standard reason phrase of a status code ("" for an unknown one).
std::string_view StatusReason(int status);

// True when method is an HTTP token (RFC 9110), the only thing a request line can
// carry there: no space, no CR or LF, not empty.
bool ValidMethod(std::string_view method);

// A URL taken apart by the parser that sends it, so that a caller can see where a
// request would go before sending it.
struct HttpURL {
  std::string URL;     // the whole URL as it would be sent
  std::string Scheme;  // lower-case
  std::string Host;
  std::string Port;    // as written in the URL; "" when it names none
  bool HasUser = false;  // a user name or a password is present
};
// Parses url keeping its path as given ("." and ".." segments stay, for a client
// with PathAsIs) and encoding a space as %20. The error is a BadRequest.
Result<HttpURL> ParseURL(std::string_view url);

}  // namespace kest::engine

template <>
struct std::is_error_code_enum<kest::engine::HttpErrc> : std::true_type {};
