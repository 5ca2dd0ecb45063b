// One request of an HTTP check, sent to the check's own server and judged.
#pragma once

#include <chrono>
#include <string>

#include "engine/http.h"
#include "verify/verify.h"

namespace kest::verify {

// Whether a request passed, and its line of the check's report ("PASS GET /x —
// status 200, body: …" or "FAIL GET /x — …").
struct RequestOutcome {
  bool Passed = false;
  std::string Line;
};

// At most this much of a response body is read; the transfer is then aborted.
inline constexpr std::size_t kBodyReadLimit = 64 * 1024;

// The settings of the client that sends one check's requests: no proxy, HTTP/1.1,
// the path as given, and timeout bounding each whole exchange, body included.
engine::HttpOptions RequestClientOptions(std::chrono::milliseconds timeout);

// Sends req to http://127.0.0.1:<port><path> through client (made with
// RequestClientOptions) and compares the response with what req expects. The
// request goes nowhere else: a method that is not an HTTP token, or a path that
// would make the URL name another host or port or carry a user, is a bad request
// and is not sent. Redirects are not followed (a 3xx is judged as it is), and no
// "Expect: 100-continue" is sent. A time-out or reset after the response headers
// only ends the reading of the body.
RequestOutcome DoRequest(engine::HttpClient& client, int port, const HTTPRequest& req);

}  // namespace kest::verify
