/*
 * Runs an HTTP or HTTPS server inside the test process, with answers the test queues beforehand.
 * httplib calls Impl::serve for each POST: it records the request, takes the front response, then
 * either breaks the connection through its descriptor or sends the body, usually through a
 * callback that writes one chunk per call. Test threads and handlers share the queue, the request
 * list and the stop flag under one mutex; one condition variable wakes both tests waiting for
 * requests and handlers waiting out a delay. FullBacklog is separate: it fills a listener's queue
 * with its own connections so that further connects hang.
 */
#include "fakeprovider/fake_provider.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace kest::fakeprovider {

std::string RecordedRequest::Header(const std::string& name) const {
  std::string out;
  for (const auto& [k, v] : Headers) {
    if (k == name) out = v;
  }
  return out;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) { return h.first == name; });
}

namespace {

// ---- Test certificates ---------------------------------------------------------

EVP_PKEY* newKey() {
  // key stays null when generation fails; makeCertificates tests for that.
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  return key;
}

// The context gives OpenSSL both certificates: "hash" is computed from cert's public key and
// "keyid" is taken from the issuer. So cert needs its key set before this call, and the CA needs
// its own key identifier before it issues anything.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A null issuer and issuerKey make the certificate self-signed: its own name becomes the issuer
// and its own key signs.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Offsets are seconds from now: valid from an hour ago, so a slightly late clock still accepts
  // it, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert, iss, NID_ext_key_usage, "serverAuth");
    // TLS clients match the host they dialled against these names; the IP entry is the one that
    // fits URL().
    addExt(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExt(cert, iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

bool writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // A non-null cert is written and key ignored; otherwise the private key is written, unencrypted
  // since no cipher is given.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

// A CA and a server certificate for 127.0.0.1, written into dir.
bool makeCertificates(const std::string& dir) {
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* key = newKey();
  if (!caKey || !key) return false;
  X509* ca = newCert(caKey, "kest test CA", nullptr, nullptr, true, 1);
  X509* cert = newCert(key, "127.0.0.1", ca, caKey, false, 2);
  bool ok = writePEM(dir + "/ca.pem", ca, nullptr) && writePEM(dir + "/cert.pem", cert, nullptr) &&
            writePEM(dir + "/key.pem", nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return ok;
}

// ---- Sockets -------------------------------------------------------------------

int portOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // A listening socket has no peer, so asking for its peer port gives -1 and findConnection passes
  // over it.
  if (rc != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// The descriptor of the connection a handler serves; httplib does not hand it
// over, so it is found by its two ports.
int findConnection(int localPort, int remotePort) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and "..", and the descriptor this directory scan itself uses.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(d)) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A client in this same process has a socket with the ports the other way round. With the
    // server on 40000 and the client on 51000, only the server's end is local 40000, peer 51000.
    if (portOf(fd, false) == localPort && portOf(fd, true) == remotePort) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

// Replaces the connection's descriptor by /dev/null, closing the socket with a
// reset; httplib's later writes and close then touch only /dev/null.
void resetConnection(int fd) {
  // Linger switched on with zero seconds makes the close send RST instead of the usual FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    // dup2 closes the socket and refills its number in one step, so no other thread can be given
    // that number while httplib still uses it.
    dup2(null, fd);
    close(null);
  }
}

}  // namespace

// ---- Server ---------------------------------------------------------------------

struct FakeProvider::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string dir;  // certificates

  // Guards queue, requests and stopping, which handler threads and test threads both touch; the
  // fields above are set up by Start.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Response> queue;
  std::vector<RecordedRequest> requests;
  bool stopping = false;

  // Sleeps d (at most kMaxDelay) or until Stop; false when stopping.
  bool sleep(milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's last value, true when stopping, hence the negation. A
    // notify from record() only rechecks the flag and does not shorten the delay.
    return !cv.wait_for(lk, std::min(d, kMaxDelay), [&] { return stopping; });
  }

  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.Method = req.method;
    r.Path = req.path;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      // tolower is undefined for negative values, so each byte is passed as unsigned char.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // httplib lists the connection's own addresses and ports under these names; they are not
      // what the client sent.
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
      r.Headers.emplace_back(std::move(name), v);
    }
    r.Body = req.body;
    r.Arrived = std::chrono::steady_clock::now();
    r.TLS = options.TLS;
    r.RemotePort = req.remote_port;
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // Recording comes before any delay or fault, so WaitForRequests can return while the answer is
    // still held back.
    record(req);
    Response r;
    {
      // The lock covers only the take from the queue; holding it through the delays below would
      // block Enqueue and the other handlers.
      std::lock_guard lk(mu);
      if (queue.empty()) {
        r = StatusResponse(500, R"({"error":{"message":"fake provider: no response queued"}})");
      } else {
        r = std::move(queue.front());
        queue.pop_front();
      }
    }
    // A Stop during the delay turns the answer into a closed connection, so the handler ends at
    // once.
    if (r.DelayBeforeHeaders.count() > 0 && !sleep(r.DelayBeforeHeaders)) r.Fault = Fault::EmptyReply;
    if (r.Fault != Fault::None) {
      int fd = findConnection(req.local_port, req.remote_port);
      if (fd >= 0) {
        if (r.Fault == Fault::SilentAccept) {
          // Wait until the client gives up or the server stops.
          auto until = std::chrono::steady_clock::now() + kMaxDelay;
          while (!isStopping() && std::chrono::steady_clock::now() < until) {
            // The 20 ms limit lets the loop notice Stop. POLLHUP and POLLERR are reported without
            // being asked for.
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
          }
          shutdown(fd, SHUT_RDWR);
        } else if (r.Fault == Fault::Reset) {
          resetConnection(fd);
        } else {
          // shutdown ends the connection but leaves the descriptor open, because httplib still
          // owns it and will close it.
          shutdown(fd, SHUT_RDWR);
        }
      }
      // httplib still tries to write an answer after the handler returns. On a broken connection
      // it goes nowhere; the client sees this 500 only if the descriptor was not found.
      res.status = 500;
      res.set_header("Connection", "close");
      return;
    }
    res.status = r.Status;
    for (const auto& [k, v] : r.Headers) res.set_header(k, v);
    // A plain error goes out as one body. An error with a cut or a chunk delay needs the streaming
    // path: a 503 with CutAfter 10 is streamed.
    if (r.Status != 200 && !r.CutAfter && r.DelayBetweenChunks.count() == 0) {
      std::string body;
      for (const auto& c : r.Chunks) body += c;
      res.set_content(body, r.ContentType);
      return;
    }
    // The callback outlives this call and is held in a std::function, which must be copyable; the
    // shared pointer keeps the chunks alive and makes copies cheap.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(r.Chunks));
    auto between = r.DelayBetweenChunks;
    auto cut = r.CutAfter;
    res.set_chunked_content_provider(
        r.ContentType, [this, chunks, between, cut, next = std::size_t(0), sent = std::size_t(0)](
                           std::size_t, httplib::DataSink& sink) mutable {
          if (next >= chunks->size()) {
            if (cut) return false;  // a cut at or past the end still breaks the body
            sink.done();
            return true;
          }
          // The first chunk has no pause before it. Returning false, here on Stop, breaks the body
          // off without its proper end.
          if (next > 0 && between.count() > 0 && !sleep(between)) return false;
          const std::string& c = (*chunks)[next++];
          std::size_t n = c.size();
          // With a cut at 10 and chunks of 6 and 8 bytes, the first goes out whole, the second is
          // trimmed to 4, and the callback then fails. A cut at 0 sends no body bytes.
          if (cut && sent + n >= *cut) n = *cut - sent;
          if (n > 0 && !sink.write(c.data(), n)) return false;
          sent += n;
          if (cut && sent >= *cut) return false;
          return true;
        });
  }
};

FakeProvider::FakeProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeProvider::~FakeProvider() {
  // The serving thread must have ended before the directory and impl_ go away.
  Stop();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

Result<std::unique_ptr<FakeProvider>> FakeProvider::Start(Options options) {
  // A peer that vanished mid-write must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.TLS) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so tmpl afterwards holds the real path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-fakeprovider-XXXXXX";
    if (!mkdtemp(tmpl.data())) return Fail("fake provider: cannot make a temporary directory");
    impl->dir = tmpl;
    if (!makeCertificates(impl->dir)) return Fail("fake provider: cannot make test certificates");
    impl->server = std::make_unique<httplib::SSLServer>((impl->dir + "/cert.pem").c_str(),
                                                       (impl->dir + "/key.pem").c_str());
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  if (!impl->server->is_valid()) return Fail("fake provider: server setup failed");
  // Moving the unique_ptr into the FakeProvider does not move the Impl, so this pointer stays
  // valid in the handlers and the thread.
  Impl* self = impl.get();
  auto& s = *impl->server;
  // Idle keep-alive connections end quickly, so Stop never waits long for them.
  s.set_keep_alive_timeout(1);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(60, 0);
  s.Post(".*", [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); });
  s.Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    self->record(req);
    // The length test comes first because size() - 7 would wrap round for a shorter path.
    // "/v1/models" matches, "/models/x" does not. A GET takes nothing from the queue.
    if (req.path.size() >= 7 && req.path.substr(req.path.size() - 7) == "/models") {
      res.set_content(self->options.ModelsBody, "application/json");
    } else {
      res.status = 404;
      res.set_content(R"({"error":{"message":"not found"}})", "application/json");
    }
  });
  impl->port = s.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return Fail("fake provider: cannot listen on 127.0.0.1");
  impl->thread = std::thread([self] { self->server->listen_after_bind(); });
  // Accept only once the listener runs, so a test's first request never races it.
  for (int i = 0; !s.is_running(); ++i) {
    // 5000 rounds of 1 ms allow about five seconds or more. The thread must be joined before
    // returning, since destroying a joinable std::thread ends the process.
    if (i == 5000) {
      s.stop();
      impl->thread.join();
      return Fail("fake provider: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<FakeProvider>(new FakeProvider(std::move(impl)));
}

std::string FakeProvider::URL() const {
  return std::string(impl_->options.TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int FakeProvider::Port() const { return impl_->port; }
std::string FakeProvider::CAFile() const { return impl_->dir.empty() ? "" : impl_->dir + "/ca.pem"; }
std::string FakeProvider::CertFile() const { return impl_->dir.empty() ? "" : impl_->dir + "/cert.pem"; }
std::string FakeProvider::KeyFile() const { return impl_->dir.empty() ? "" : impl_->dir + "/key.pem"; }

void FakeProvider::Enqueue(Response response) {
  std::lock_guard lk(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

// A response that a handler has taken no longer counts, even while it is still being delayed or
// sent.
std::size_t FakeProvider::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

void FakeProvider::Clear() {
  std::lock_guard lk(impl_->mu);
  impl_->queue.clear();
}

// Returns a copy made under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool FakeProvider::WaitForRequests(std::size_t n, milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeProvider::Stop() {
  {
    // The flag goes up first to free handlers from sleeps and silent accepts. The lock must be
    // released before the join below, because those handlers take it to read the flag.
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// ---- Full backlog -----------------------------------------------------------------

Result<std::unique_ptr<FullBacklog>> FullBacklog::Start() {
  std::unique_ptr<FullBacklog> b(new FullBacklog());
  b->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (b->listener_ < 0 || bind(b->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(b->listener_, 0) != 0) {
    return Fail("full backlog: cannot listen");
  }
  // The bind used port 0, so the kernel chose one; it is read back for URL() and for the connects
  // below.
  b->port_ = portOf(b->listener_, false);
  a.sin_port = htons(static_cast<uint16_t>(b->port_));
  // Connect without accepting until a connect no longer completes: from then on
  // the kernel drops new SYNs and every dial waits.
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Kept open until destruction: these connections are what occupies the queue.
    b->fillers_.push_back(fd);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0) continue;
    // A non-blocking connect normally returns before the handshake is over. Becoming writable
    // within 200 ms means it was settled, so the loop tries another; a timeout means it is stuck.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) return b;  // this one hangs: the backlog is full
  }
  return Fail("full backlog: the listen queue never filled");
}

FullBacklog::~FullBacklog() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

std::string FullBacklog::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kest::fakeprovider
