/*
 * Sends HTTP requests through libcurl and returns each answer as soon as its headers are in,
 * leaving the body to be pulled by the caller. Do checks the request, takes a handle pair from the
 * client's pool and runs Impl::step until the headers are complete; Read and ReadAll then drive
 * the same step on the caller's thread, so a transfer advances only inside these calls. libcurl's
 * callbacks record progress in Impl, from which checkLimits derives a separate timeout for each
 * phase. When an exchange ends, fails or is closed, release returns the pair to the pool for
 * reuse. libcurl is opened at run time, so OpenHTTPLibrary has to succeed before any other libcurl
 * call.
 */
#include "engine/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <optional>

#include "base/lazy_library.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::engine {

namespace {

// libcurl, opened for the first request or URL a command parses (OpenHTTPLibrary).
constinit LazyLibrary libcurl{KEST_LIBCURL};
// Every libcurl function called below has an entry in this list; a new call needs one as well.
KEST_LAZY_FUNCTION(libcurl, curl_easy_cleanup);
KEST_LAZY_FUNCTION(libcurl, curl_easy_getinfo);
KEST_LAZY_FUNCTION(libcurl, curl_easy_init);
KEST_LAZY_FUNCTION(libcurl, curl_easy_reset);
KEST_LAZY_FUNCTION(libcurl, curl_easy_setopt);
KEST_LAZY_FUNCTION(libcurl, curl_easy_strerror);
KEST_LAZY_FUNCTION(libcurl, curl_free);
KEST_LAZY_FUNCTION(libcurl, curl_global_init);
KEST_LAZY_FUNCTION(libcurl, curl_multi_add_handle);
KEST_LAZY_FUNCTION(libcurl, curl_multi_cleanup);
KEST_LAZY_FUNCTION(libcurl, curl_multi_info_read);
KEST_LAZY_FUNCTION(libcurl, curl_multi_init);
KEST_LAZY_FUNCTION(libcurl, curl_multi_perform);
KEST_LAZY_FUNCTION(libcurl, curl_multi_poll);
KEST_LAZY_FUNCTION(libcurl, curl_multi_remove_handle);
KEST_LAZY_FUNCTION(libcurl, curl_multi_wakeup);
KEST_LAZY_FUNCTION(libcurl, curl_share_cleanup);
KEST_LAZY_FUNCTION(libcurl, curl_share_init);
KEST_LAZY_FUNCTION(libcurl, curl_share_setopt);
KEST_LAZY_FUNCTION(libcurl, curl_slist_append);
KEST_LAZY_FUNCTION(libcurl, curl_slist_free_all);
KEST_LAZY_FUNCTION(libcurl, curl_url);
KEST_LAZY_FUNCTION(libcurl, curl_url_cleanup);
KEST_LAZY_FUNCTION(libcurl, curl_url_get);
KEST_LAZY_FUNCTION(libcurl, curl_url_set);
KEST_LAZY_FUNCTION(libcurl, curl_url_strerror);

// Gives HttpErrc values a std::error_code category, so callers can test for a kind of failure with
// IsHttp instead of comparing message text.
class HttpCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int c) const override {
    switch (static_cast<HttpErrc>(c)) {
      case HttpErrc::BadRequest: return "request cannot be built";
      case HttpErrc::DialTimeout: return "dial timeout";
      case HttpErrc::TLSTimeout: return "TLS handshake timeout";
      case HttpErrc::HeaderTimeout: return "timeout awaiting response headers";
      case HttpErrc::TotalTimeout: return "Client.Timeout exceeded";
      case HttpErrc::Refused: return "connection refused";
      case HttpErrc::DNS: return "no such host";
      case HttpErrc::Certificate: return "TLS failure";
      case HttpErrc::Reset: return "connection reset by peer";
      case HttpErrc::EmptyReply: return "EOF";
      case HttpErrc::BodyCut: return "unexpected EOF";
      case HttpErrc::Other: return "transport error";
    }
    // Reached for a number that matches no enumerator, since an error_code can carry any int.
    return "http error";
  }
};

using Clock = std::chrono::steady_clock;

// Idle handles kept per client; more are closed when they come back.
constexpr std::size_t kMaxIdle = 8;
// libcurl's receive buffer: large enough that big data lines arrive in few calls.
constexpr long kReceiveBuffer = 256 << 10;
// The longest the loop sleeps without looking at its clocks.
constexpr std::chrono::milliseconds kMaxPoll{1000};


// The operation as named in a transport error: "Post", "Get".
std::string opName(std::string_view method) {
  // Lowercases the whole method and then raises the first letter, so "POST" and "post" both give
  // "Post"; an empty method stays empty.
  std::string s = ToLowerASCII(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

Error transportError(const HttpRequest& req, HttpErrc code, std::string_view detail) {
  std::string text = opName(req.Method) + " \"" + req.URL + "\": " + std::string(detail);
  return Error(std::move(text), make_error_code(code));
}

}  // namespace

const std::error_category& HttpCategory() {
  // Error codes compare their categories by address, so there must be a single instance.
  static const HttpCategoryImpl category;
  return category;
}

std::error_code make_error_code(HttpErrc e) { return {static_cast<int>(e), HttpCategory()}; }

bool IsHttp(const Error& e, HttpErrc c) { return e.code() == make_error_code(c); }

// The standard phrase for a status, or empty for one not in the table. onHeader uses it when the
// status line has no phrase of its own, as is the case in HTTP/2.
std::string_view StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- Client ------------------------------------------------------------------

// One multi handle with its easy handle: the multi owns the connection cache, so
// keeping the pair together is what lets a later request reuse a connection.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The easy handle goes first; the multi it worked with, and the connections cached there, are
  // closed after it.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// State common to a client and its responses. Each response holds a shared_ptr to it, so the pool
// and the share stay alive until the last response is gone, even if the HttpClient is destroyed
// earlier.
struct HttpClient::Shared {
  HttpOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl can share, indexed by curl_lock_data in shareLock and
  // shareUnlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<std::unique_ptr<Handle>> idle;

  ~Shared() {
    // Idle easy handles still refer to the share, and libcurl refuses to free a share in use, so
    // they have to be closed before it.
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  // Hands out the pair returned last, whose connection is the most likely to be still open. The
  // lock covers just the pool; creating a new pair happens outside it.
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    std::lock_guard lk(poolMu);
    // With kMaxIdle pairs already waiting, h is not stored, and its destruction closes the handles
    // and their connections.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }
};

namespace {

// Called by libcurl around each access to shared data, possibly from several threads at once. The
// user pointer is the Shared that owns the share.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

}  // namespace

Status OpenHTTPLibrary() {
  // A failed open returns before the once flag is touched, so a later call that succeeds still
  // runs the global setup.
  if (auto opened = libcurl.Open(); !opened) return opened;
  static std::once_flag once;
  // Global setup must happen once and before other libcurl work; call_once makes concurrent first
  // callers wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

HttpClient::HttpClient(HttpOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  // Without libcurl the client has no caches and every request fails (Do).
  if (!OpenHTTPLibrary()) return;
  shared_->share = curl_share_init();
  // DNS and TLS sessions only: libcurl cannot share connections across threads.
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, shareLock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

const HttpOptions& HttpClient::Options() const { return shared_->options; }

// ---- One exchange ------------------------------------------------------------

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Shared> client;
  std::unique_ptr<Handle> handle;
  HttpRequest req;  // method and URL for error texts; the body being sent
  Context ctx;
  // Registered in Do to wake a sleeping poll when the context ends; release drops it first,
  // because its callback uses the multi handle.
  std::optional<DoneCallback> wake;
  // Atomic because the context's callback may set it from another thread while step reads it.
  std::atomic<bool> cancelled{false};
  curl_slist* headerList = nullptr;
  // libcurl writes its error text straight into this buffer, so it must last as long as the
  // transfer.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Progress, set by libcurl's callbacks on the driving thread.
  Clock::time_point start;
  std::vector<int> sockets;                     // opened while dialling this exchange
  std::optional<Clock::time_point> connected;   // a TCP connection is up
  std::optional<Clock::time_point> ready;   // connection set up (or reused)
  std::optional<Clock::time_point> sent;    // request body handed over
  bool headersDone = false;
  std::size_t bodyOffset = 0;  // bytes of req.Body handed to libcurl

  int status = 0;
  std::string statusText;
  std::vector<HttpHeader> headers;

  // Bytes before bodyPos have been read, those after it are waiting; bodyPos never passes
  // body.size(), and equality means there is nothing to read.
  std::string body;        // received, not yet read
  std::size_t bodyPos = 0;

  // After this is set the handle has been or is about to be released, so step must not run again.
  // Read checks it before every step.
  bool finished = false;   // the transfer is over (ok or not)
  std::optional<Error> err;
  std::string transportText;  // libcurl's own text for err, when libcurl reported it
  bool attached = false;   // the easy handle is in the multi

  explicit Impl(Context c) : ctx(std::move(c)) {}
  ~Impl() { release(); }

  // Takes the easy handle out of the multi and gives the pair back to the pool.
  void release() {
    wake.reset();
    if (handle) {
      if (attached) curl_multi_remove_handle(handle->multi, handle->easy);
      attached = false;
      client->give(std::move(handle));
    }
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
  }

  // Records the error and ends the exchange. An error text that needs the handle must be built
  // before this call, as curlError(rc) is, because release gives the handle away.
  void fail(Error e) {
    err = std::move(e);
    finished = true;
    release();
  }

  // Called by libcurl once per header line, with the status line first and an empty line at the
  // end of each block. The returned count must equal the bytes received, or libcurl aborts the
  // transfer.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line starts a new block, so headers of an interim answer such as 103 do not
      // mix with those of the final one.
      self->headers.clear();
      // "HTTP/1.1 404 Not Found" splits into code "404" and reason "Not Found". "HTTP/2 404" has
      // no second space, so the reason starts empty and is filled from StatusReason.
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::string_view reason = sp2 == std::string_view::npos ? "" : TrimSpace(rest.substr(sp2 + 1));
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      self->status = status;
      if (reason.empty()) reason = StatusReason(status);
      self->statusText = std::string(code);
      if (!reason.empty()) self->statusText += " " + std::string(reason);
      return size * n;
    }
    if (line.empty()) {
      // A 1xx block does not finish the headers: after 100 Continue the exchange keeps waiting for
      // the real status.
      if (self->status >= 200) self->headersDone = true;
      return size * n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.push_back(
          {std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
    }
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Once everything has been read the buffer starts over, keeping its memory. Without this the
    // string would grow with the whole body; unread bytes are kept and added to.
    if (self->bodyPos == self->body.size()) {
      self->body.clear();
      self->bodyPos = 0;
    }
    self->body.append(data, size * n);
    return size * n;
  }

  // Copies the next piece of the request body into libcurl's buffer. When nothing is left k is 0,
  // which tells libcurl the body has ended.
  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t left = self->req.Body.size() - self->bodyOffset;
    std::size_t k = std::min(left, size * n);
    std::memcpy(buf, self->req.Body.data() + self->bodyOffset, k);
    self->bodyOffset += k;
    // The header timeout counts from the moment the last byte is handed over, so a slow upload
    // does not use it up. The first such moment is kept.
    if (self->bodyOffset == self->req.Body.size() && !self->sent) self->sent = Clock::now();
    return k;
  }

  // libcurl marks a connection "connected" only once TLS is done too; owning the
  // sockets lets the dial and the handshake be timed apart.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(user);
    // Passes on the address family and protocol libcurl chose and adds close-on-exec, so that
    // programs started later do not inherit the connection.
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // libcurl may open several sockets for one dial, for instance when a host has more than one
    // address; tcpConnected accepts any of them.
    self->sockets.push_back(fd);
    return fd;
  }

  // A connection outlives its exchange in the pool, so this must not touch one.
  static int onCloseSocket(void*, curl_socket_t fd) { return ::close(fd); }

  // getpeername fails until a socket has a peer, so the first success marks the end of the dial.
  // The time stored is when this check noticed it, and it becomes the start of the TLS limit.
  bool tcpConnected() {
    if (connected) return true;
    for (int fd : sockets) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        connected = Clock::now();
        return true;
      }
    }
    return false;
  }

  // libcurl calls this when the connection is ready and the request is about to go out, also for a
  // reused connection that opened no socket. That ends the dial and TLS phases in checkLimits.
  static int onPrereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(user);
    self->ready = Clock::now();
    // With no body there is no final onRead to mark the request as sent, so the wait for headers
    // starts here.
    if (self->req.Body.empty()) self->sent = self->ready;
    return CURL_PREREQFUNC_OK;
  }

  // The error for a finished transfer's libcurl result.
  Error curlError(CURLcode rc) {
    long oserr = 0;
    curl_easy_getinfo(handle->easy, CURLINFO_OS_ERRNO, &oserr);
    // libcurl does not fill the buffer for every failure; the generic text for the code stands in
    // when it is empty.
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    transportText = detail;
    // A reset comes under several codes, and libcurl's errno can be left over from
    // an earlier exchange of the same handle; its text always names it.
    if (rc != CURLE_COULDNT_CONNECT &&
        (detail.find("reset by peer") != std::string::npos || detail.find("Broken pipe") != std::string::npos)) {
      return transportError(req, HttpErrc::Reset, "connection reset by peer");
    }
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return transportError(req, HttpErrc::BadRequest, detail);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return transportError(req, HttpErrc::DNS, "no such host (" + detail + ")");
      case CURLE_COULDNT_CONNECT:
        // The errno and the text are both consulted, so either one is enough to classify the
        // failure as Refused.
        if (oserr == ECONNREFUSED || detail.find("Connection refused") != std::string::npos)
          return transportError(req, HttpErrc::Refused, "connection refused");
        return transportError(req, HttpErrc::Other, detail);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return transportError(req, HttpErrc::Certificate, "tls: " + detail);
      case CURLE_GOT_NOTHING:
        return transportError(req, HttpErrc::EmptyReply, "EOF (empty reply from server)");
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        // The same code means different things by phase: after the headers the answer was cut
        // short, before them there is no answer to speak of.
        if (headersDone) return transportError(req, HttpErrc::BodyCut, "unexpected EOF (" + detail + ")");
        return transportError(req, HttpErrc::Other, detail);
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return transportError(req, HttpErrc::BodyCut, "unexpected EOF (" + detail + ")");
      case CURLE_OPERATION_TIMEDOUT:
        return transportError(req, HttpErrc::TotalTimeout, "Client.Timeout exceeded (" + detail + ")");
      default:
        return transportError(req, HttpErrc::Other, detail);
    }
  }

  // Phase limits. Empty while none has passed; else the error naming it.
  // next receives the earliest instant at which one could pass.
  std::optional<Error> checkLimits(Clock::time_point now, Clock::time_point& next) {
    const HttpOptions& o = client->options;
    auto limit = [&](std::chrono::milliseconds d, Clock::time_point from, HttpErrc code,
                     std::string_view text) -> std::optional<Error> {
      // A limit of zero or less is switched off: it neither fails nor shortens the sleep.
      if (d.count() <= 0) return std::nullopt;
      auto at = from + d;
      if (now >= at) return transportError(req, code, text);
      // Lowers next to the nearest deadline. With 200 ms left of a limit, a sleep of kMaxPoll
      // shrinks from 1000 ms to 200 ms.
      next = std::min(next, at);
      return std::nullopt;
    };
    // The total limit runs from the start through the reading of the body and is checked in every
    // phase; the limits below apply one at a time.
    if (auto e = limit(o.TotalTimeout, start, HttpErrc::TotalTimeout,
                       "Client.Timeout exceeded while awaiting response"))
      return e;
    if (!ready) {
      // Until a socket has a peer the dial limit counts from start; after that the TLS limit
      // counts from the moment of connection, so a slow dial does not eat into the handshake's
      // time.
      if (!tcpConnected()) return limit(o.DialTimeout, start, HttpErrc::DialTimeout, "dial tcp: i/o timeout");
      return limit(o.TLSTimeout, *connected, HttpErrc::TLSTimeout, "TLS handshake timeout");
    }
    // Applies between the end of the request and the end of the headers. Once the body is arriving
    // only the total limit remains, so a long quiet stream is not cut by the header limit.
    if (sent && !headersDone) {
      return limit(o.HeaderTimeout, *sent, HttpErrc::HeaderTimeout,
                   "timeout awaiting response headers");
    }
    return std::nullopt;
  }

  // Runs libcurl once and waits for activity. Sets finished/err when the exchange
  // ended (completed, failed, timed out or cancelled).
  void step() {
    int running = 0;
    // All callbacks of this exchange run inside this call, on the current thread, so the fields
    // they set need no lock.
    curl_multi_perform(handle->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The result is copied out because removing the easy handle, which release does, invalidates
      // msg.
      CURLcode rc = msg->data.result;
      finished = true;
      if (rc != CURLE_OK) {
        fail(curlError(rc));
        return;
      }
      // A transfer that libcurl calls successful but that never completed its headers is treated
      // as an empty reply. Callers of Do can thus rely on a status being present.
      if (!headersDone) {
        fail(transportError(req, HttpErrc::EmptyReply, "EOF (no response headers)"));
        return;
      }
      release();
      return;
    }
    // Checked after the results, so an exchange that has already completed is not turned into a
    // cancelled one. The error reported is the context's own.
    if (cancelled.load() || ctx.Done()) {
      if (auto e = ctx.Err()) {
        fail(*e);
        return;
      }
    }
    // Returning before the poll delivers fresh bytes at once instead of sleeping until more
    // arrive.
    if (headersDone && bodyPos < body.size()) return;  // the caller has something to read
    auto now = Clock::now();
    // Starts at the longest allowed sleep; checkLimits can only bring it closer.
    Clock::time_point next = now + kMaxPoll;
    if (auto e = checkLimits(now, next)) {
      fail(*e);
      return;
    }
    if (headersDone && bodyPos < body.size()) return;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (wait < 0) wait = 0;
    // The cast above rounds down, so 0.4 ms left would become 0 and the loop would spin; the extra
    // millisecond makes the sleep end past the deadline. Socket activity or curl_multi_wakeup ends
    // it sooner.
    curl_multi_poll(handle->multi, nullptr, 0, static_cast<int>(wait) + 1, nullptr);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() { Close(); }

int HttpResponse::Status() const { return impl_->status; }
const std::string& HttpResponse::StatusText() const { return impl_->statusText; }
const std::vector<HttpHeader>& HttpResponse::Headers() const { return impl_->headers; }

// For a repeated header the last value wins, while FirstHeader returns the first; names match
// without regard to ASCII case. A missing header and an empty one both give "".
std::string HttpResponse::Header(std::string_view name) const {
  std::string out;
  for (const auto& h : impl_->headers) {
    if (EqualFoldASCII(h.Name, name)) out = h.Value;
  }
  return out;
}

std::string HttpResponse::FirstHeader(std::string_view name) const {
  for (const auto& h : impl_->headers) {
    if (EqualFoldASCII(h.Name, name)) return h.Value;
  }
  return "";
}

// Blocks until there is at least one byte, the end of the body, or an error, and may return fewer
// than n bytes. A result of 0 means the end, except when n itself is 0.
Result<std::size_t> HttpResponse::Read(char* buf, std::size_t n) {
  Impl& s = *impl_;
  if (n == 0) return 0;
  // Buffered bytes are delivered before the outcome is looked at: if a body breaks off after 100
  // bytes, those come first and the following call returns the error.
  while (s.bodyPos == s.body.size()) {
    if (s.finished) {
      if (s.err) return Fail(*s.err);
      return 0;
    }
    s.step();
  }
  std::size_t k = std::min(n, s.body.size() - s.bodyPos);
  std::memcpy(buf, s.body.data() + s.bodyPos, k);
  s.bodyPos += k;
  return k;
}

// Stops at the limit without an error, so a result of exactly limit bytes may be incomplete. If a
// read fails, what was gathered so far is dropped and the error returned.
Result<std::string> HttpResponse::ReadAll(std::size_t limit) {
  std::string out;
  char chunk[65536];
  while (out.size() < limit) {
    // The last request is cut to fit: with a limit of 70000, a full first chunk of 65536 leaves
    // 4464 to ask for.
    auto n = Read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

void HttpResponse::Close() {
  if (!impl_) return;
  // Closing before the end abandons the transfer and makes later reads fail once the buffered
  // bytes are used up. An exchange that already ended keeps its own outcome.
  if (!impl_->finished) {
    impl_->finished = true;
    impl_->err = Error("http: read on closed response body");
  }
  impl_->release();
}

// ---- Sending -----------------------------------------------------------------

namespace {

// Only http and https: libcurl would otherwise read a mistyped file:// base URL.
std::optional<Error> checkURL(const HttpRequest& req) {
  CURLU* u = curl_url();
  // With no flags set a URL without a scheme is not completed by guessing but ends in the parse
  // error.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.URL.c_str(), 0);
  std::optional<Error> err;
  if (rc != CURLUE_OK) {
    err = Error("parse \"" + req.URL + "\": " + curl_url_strerror(rc), make_error_code(HttpErrc::BadRequest));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? ToLowerASCII(scheme) : "";
    curl_free(scheme);
    if (s != "http" && s != "https") {
      err = Error(opName(req.Method) + " \"" + req.URL + "\": unsupported protocol scheme \"" + s + "\"",
                  make_error_code(HttpErrc::BadRequest));
    }
  }
  curl_url_cleanup(u);
  return err;
}

// A URL part as text; present tells whether the URL has the part at all.
std::string urlPart(CURLU* u, CURLUPart part, bool* present = nullptr) {
  char* v = nullptr;
  bool ok = curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr;
  if (present) *present = ok;
  std::string out = ok ? v : "";
  curl_free(v);
  return out;
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& h : req.Headers) {
    if (EqualFoldASCII(h.Name, name)) return true;
  }
  return false;
}

}  // namespace

// Accepts the token characters HTTP allows in a method, so spaces, control characters and line
// breaks cannot get into the request line. Do lets an empty method pass before this check and
// treats it as GET.
bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Result<HttpURL> ParseURL(std::string_view url) {
  if (auto opened = OpenHTTPLibrary(); !opened) return Fail(opened.error());
  std::string text(url);
  auto cleanup = [](CURLU* p) { curl_url_cleanup(p); };
  std::unique_ptr<CURLU, decltype(cleanup)> u(curl_url(), cleanup);
  if (!u) return Fail("out of memory");
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    return Fail(Error("parse " + Quote(text) + ": " + curl_url_strerror(rc), make_error_code(HttpErrc::BadRequest)));
  }
  HttpURL out;
  out.URL = urlPart(u.get(), CURLUPART_URL);
  out.Scheme = ToLowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
  out.Host = urlPart(u.get(), CURLUPART_HOST);
  // Empty unless the URL names a port; the scheme's default is not filled in.
  out.Port = urlPart(u.get(), CURLUPART_PORT);
  bool user = false, password = false;
  // Only the presence of credentials is wanted here, so the returned texts are dropped; either
  // part alone sets HasUser.
  urlPart(u.get(), CURLUPART_USER, &user);
  urlPart(u.get(), CURLUPART_PASSWORD, &password);
  out.HasUser = user || password;
  return out;
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const Context& ctx, const HttpRequest& request,
                                                     std::string* transportText) {
  // Cleared first, so that text from an earlier call never stays behind. It is filled again only
  // if libcurl itself reported the failure; a limit of checkLimits leaves it empty.
  if (transportText) transportText->clear();
  if (auto e = ctx.Err()) return Fail(*e);
  if (auto opened = OpenHTTPLibrary(); !opened) {
    const std::string method = request.Method.empty() ? "GET" : request.Method;
    return Fail(opened.error().Wrap(opName(method) + " " + Quote(request.URL)));
  }
  if (!request.Method.empty() && !ValidMethod(request.Method)) {
    return Fail(Error("invalid method " + Quote(request.Method), make_error_code(HttpErrc::BadRequest)));
  }
  if (auto e = checkURL(request)) return Fail(*e);
  for (const auto& h : request.Headers) {
    // A colon or space in the name, or a line break in either part, would change how the request's
    // header lines are split, so such a request is refused before a handle is taken.
    if (h.Name.empty() || h.Name.find_first_of(":\r\n ") != std::string::npos ||
        h.Value.find_first_of("\r\n") != std::string::npos) {
      return Fail(Error("invalid header field " + Quote(h.Name), make_error_code(HttpErrc::BadRequest)));
    }
  }
  const HttpOptions& o = shared_->options;
  auto impl = std::make_unique<HttpResponse::Impl>(ctx);
  auto& s = *impl;
  s.client = shared_;
  // The request is copied because libcurl reads the body during later steps and error texts need
  // the method and URL; the caller's object may be gone by then.
  s.req = request;
  s.handle = shared_->take();
  CURL* e = s.handle->easy;
  // A pooled handle still carries the previous exchange's options, with pointers into its Impl.
  // Reset clears them and leaves the multi's open connections alone.
  curl_easy_reset(e);

  curl_easy_setopt(e, CURLOPT_URL, s.req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; the caller sees the 3xx status and its headers.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  // An empty string also turns off the proxies libcurl would take from environment variables.
  if (!o.UseProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.PathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // HTTP/2 is offered over TLS only; plain http stays at 1.1 even with the option on.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Our own clocks time the dial and TLS phases; libcurl's connect limit (300 s by
  // default, covering both at once) must never be the one that fires.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  if (o.KeepAlive.count() > 0) {
    // Milliseconds become whole seconds with a floor of 1: 30000 gives 30, 1500 gives 1, and 500
    // gives 1 rather than 0.
    long secs = std::max<long>(1, static_cast<long>(o.KeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!o.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  for (const auto& h : s.req.Headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
    std::string line = h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value;
    s.headerList = curl_slist_append(s.headerList, line.c_str());
  }
  // Removes the Expect: 100-continue header libcurl may add to larger bodies, which would hold the
  // body back while waiting for an interim answer.
  s.headerList = curl_slist_append(s.headerList, "Expect:");

  std::string method = s.req.Method.empty() ? "GET" : s.req.Method;
  // A HEAD answer announces a length but carries no body: only NOBODY keeps libcurl
  // from waiting for one, and it sends none either.
  if (method == "HEAD") s.req.Body.clear();
  // These three methods announce a body even when it is empty, so a length of 0 is sent. Other
  // methods take this path only when they have one.
  bool withBody = !s.req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The size is given without the data, so libcurl fetches the bytes through onRead, which is
    // also how the end of sending gets timed.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.req.Body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpResponse::Impl::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &s);
    // Stops libcurl from adding its default form type to a request for which the caller named no
    // type.
    if (!hasHeader(s.req, "Content-Type")) s.headerList = curl_slist_append(s.headerList, "Content-Type:");
    // The POST option gives the upload behaviour, and this replaces only the word in the request
    // line, for example with PUT.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set after the last append, since the list can gain a Content-Type entry above. libcurl keeps
  // the pointer, so the list is freed only in release.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headerList);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpResponse::Impl::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpResponse::Impl::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpResponse::Impl::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, nullptr);

  // Time spent preparing the request is not charged to the dial or total limit.
  s.start = Clock::now();
  curl_multi_add_handle(s.handle->multi, e);
  s.attached = true;
  CURLM* multi = s.handle->multi;
  // The multi is captured as its own pointer because release moves handle away. The flag is stored
  // before the wakeup, so the woken step finds it; a wakeup that comes before the poll makes that
  // poll return at once.
  s.wake.emplace(ctx, [&s, multi] {
    s.cancelled.store(true);
    curl_multi_wakeup(multi);
  });

  while (!s.headersDone && !s.finished) s.step();
  // With the headers in, a later failure (a body cut short) belongs to the reads.
  if (s.err && !s.headersDone) {
    if (transportText) *transportText = s.transportText;
    return Fail(*s.err);
  }
  // The response now owns the exchange, including the pooled handle, which goes back when the body
  // ends, a read fails, or the response is closed or destroyed.
  return std::make_unique<HttpResponse>(std::move(impl));
}

}  // namespace kest::engine
