#include "mcp/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "mcp/jsonrpc.h"
#include "mcp/line_reader.h"

namespace kest::mcp {

namespace {

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// False when line, read as JSON, would hold more than budget values. Counts the
// places where a value starts (the top level, and after every '[', '{' and ',' outside
// strings), which over-counts nothing and stops early; malformed input is the
// parser's to report.
bool withinValueBudget(std::string_view line, std::size_t budget) {
  std::size_t values = 1;
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: to the next quote that no backslash escapes.
      while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) return true;
        std::size_t backslashes = 0;
        for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = q + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == ',' || c == '[' || c == '{') {
      if (++values > budget) return false;
    }
  }
  return true;
}

// Collects the answers to one batch and sends them as one array once the last
// one is in. Nothing is sent when the batch held only notifications and responses.
class Batch {
 public:
  explicit Batch(std::function<void(std::string)> send) : send_(std::move(send)) {}

  // An answer known now.
  void Add(std::string frame) {
    std::lock_guard lk(mu_);
    parts_.push_back(std::move(frame));
  }
  // An answer that will come later through Deliver.
  void Expect() {
    std::lock_guard lk(mu_);
    ++outstanding_;
  }
  // A later answer (none when the call was cancelled), or, once, the end of the
  // batch's own dispatch.
  void Deliver(std::optional<std::string> frame) {
    std::string out;
    {
      std::lock_guard lk(mu_);
      if (frame) parts_.push_back(std::move(*frame));
      if (--outstanding_ > 0 || parts_.empty()) return;
      out = "[";
      for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0) out += ',';
        out += parts_[i];
      }
      out += ']';
    }
    send_(std::move(out));
  }

 private:
  std::function<void(std::string)> send_;
  std::mutex mu_;
  int outstanding_ = 1;  // the dispatch of the batch itself
  std::vector<std::string> parts_;
};

// Where the answer to one request goes: straight out, or into its batch.
struct Reply {
  std::shared_ptr<Batch> batch;
};

struct CallState {
  std::function<void()> cancel;
  bool cancelled_by_client = false;
};

struct Worker {
  std::thread thread;
  bool done = false;
};

// A request of ours waiting for the client's answer. Shared with the callbacks
// that wake its waiter, so a callback that fires late never touches the session.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool closed = false;  // no answer can come any more
  JsonValue result;
  std::optional<std::string> error;
};

// Wakes the reader out of its wait for input. Shared with the callback on the
// caller's context for the same reason as Pending.
class Waker {
 public:
  ~Waker() { Close(); }
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(OSError("pipe", "", errno));
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    return {};
  }
  int ReadFd() const { return read_fd_; }
  void Wake() {
    std::lock_guard lk(mu_);
    if (write_fd_ < 0) return;
    char c = 1;
    // Non-blocking: a full pipe already wakes the reader.
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &c, 1);
  }
  void Close() {
    std::lock_guard lk(mu_);
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
  }

 private:
  std::mutex mu_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

class Session final : public ClientChannel {
 public:
  Session(const Server& server, const Context& ctx, int in_fd, int out_fd, const ServeOptions& options)
      : server_(server), parent_(ctx), in_(in_fd), out_(out_fd), options_(options) {}

  Status Run();

  Result<JsonValue> Request(std::string_view method, const JsonValue& params, std::chrono::milliseconds limit,
                            const Context& ctx) override;

 private:
  bool send(std::string frame);
  // Writes bytes whole, with write_mu_ held; false (write_err_ set) when it fails.
  bool writeAll(std::string_view bytes);
  // Stops serving: ends every call's context and wakes the reader.
  void halt();

  void handleLine(std::string_view line);
  void handleMessage(const JsonValue& msg, const Reply& reply, bool in_batch);
  void handleRequest(const JsonValue& id, const std::string& method, const JsonValue& params, const Reply& reply,
                     bool in_batch);
  void handleNotification(const std::string& method, const JsonValue& params);
  void handleResponse(const JsonValue& msg);
  void startToolCall(const JsonValue& id, const JsonValue& params, const Reply& reply);

  // A worker thread: runs first, then the calls queued for want of a thread.
  void work(const std::function<void()>& first, Worker& self);

  void respond(const Reply& reply, std::string frame);
  void complete(const Reply& reply, std::optional<std::string> frame);
  void reap(bool all);

  const Server& server_;
  Context parent_;
  int in_;
  int out_;
  ServeOptions options_;

  // Ends when the parent ends or the output fails; every call's context is a child.
  Context stop_ctx_ = Context::Background();
  std::function<void()> stop_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  // Reader thread only.
  std::string version_;
  ClientSession client_;

  std::mutex write_mu_;
  std::optional<Error> write_err_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::map<std::string, std::shared_ptr<CallState>> calls_;  // by the id's JSON text
  std::list<Worker> workers_;
  // Calls waiting for a worker to be free, when no thread could be started.
  std::deque<std::shared_ptr<std::function<void()>>> queued_;

  std::mutex pending_mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_request_id_ = 1;
  bool input_closed_ = false;
};

Status Session::Run() {
  if (auto err = parent_.Err()) return std::unexpected(*err);
  ignoreSigpipe();
  if (auto opened = waker_->Open(); !opened) return opened;
  auto [stop_ctx, stop] = Context::WithCancel(parent_);
  stop_ctx_ = stop_ctx;
  stop_ = stop;

  std::optional<Error> read_err;
  bool stopped = false;  // by the parent context or a failed write, not by end of input
  {
    DoneCallback on_cancel(parent_, [waker = waker_] { waker->Wake(); });
    DoneCallback on_drain(options_.drain, [waker = waker_] { waker->Wake(); });
    LineReader reader(in_, options_.max_line_bytes, waker_->ReadFd());
    bool reading = true;
    while (reading && !stop_ctx_.Done() && !options_.drain.Done()) {
      auto item = reader.Next();
      if (!item) {
        read_err = item.error().Wrap("reading from the client");
        break;
      }
      switch (item->kind) {
        case LineReader::Kind::End:
        case LineReader::Kind::Interrupted: reading = false; break;
        case LineReader::Kind::TooLong:
          send(ErrorFrame(JsonValue(), kInvalidRequest,
                          "request too large: a line exceeds " + std::to_string(options_.max_line_bytes) + " bytes"));
          break;
        case LineReader::Kind::Line:
          try {
            handleLine(item->line);
          } catch (const std::bad_alloc&) {
            // A message that cannot be taken in for want of memory fails alone;
            // the server reads on.
            send(ErrorFrame(JsonValue(), kInternalError, "out of memory"));
          }
          break;
      }
      reap(false);
    }
    stopped = stop_ctx_.Done();

    // No answer to a request of ours can arrive any more.
    std::map<int64_t, std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard lk(pending_mu_);
      input_closed_ = true;
      waiting.swap(pending_);
    }
    for (auto& [id, p] : waiting) {
      std::lock_guard lk(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    // Calls in flight finish and answer (they may be in the middle of a write);
    // after a stop their contexts have already ended.
    reap(true);
  }
  stop_();
  waker_->Close();

  {
    std::lock_guard lk(write_mu_);
    if (write_err_) return std::unexpected(*write_err_);
  }
  if (read_err) return std::unexpected(*read_err);
  if (stopped) {
    if (auto err = parent_.Err()) return std::unexpected(*err);
  }
  return {};
}

void Session::halt() {
  stop_();
  waker_->Wake();
  std::lock_guard lk(calls_mu_);
  calls_cv_.notify_all();
}

bool Session::send(std::string frame) {
  bool failed = false;
  {
    std::lock_guard lk(write_mu_);
    if (write_err_) return false;
    // The line's end is written after it, not appended: a frame of many megabytes
    // is not copied to grow by one byte (which may fail for want of memory).
    failed = !writeAll(frame) || !writeAll("\n");
  }
  // The client is gone: stop reading and tell the calls in flight.
  if (failed) halt();
  return !failed;
}

bool Session::writeAll(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(out_, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{out_, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    write_err_ = OSError("write", "", errno).Wrap("sending to the client");
    return false;
  }
  return true;
}

// The answer to a call, or, when its text cannot be made for want of memory, an
// error in its place.
std::string answerFrame(const JsonValue& id, const JsonValue& result) {
  try {
    return ResultFrame(id, result);
  } catch (const std::bad_alloc&) {
    return ErrorFrame(id, kInternalError, "out of memory");
  }
}

void Session::respond(const Reply& reply, std::string frame) {
  if (reply.batch) {
    reply.batch->Add(std::move(frame));
  } else {
    send(std::move(frame));
  }
}

void Session::complete(const Reply& reply, std::optional<std::string> frame) {
  if (reply.batch) {
    reply.batch->Deliver(std::move(frame));
  } else if (frame) {
    send(std::move(*frame));
  }
}

void Session::handleLine(std::string_view line) {
  if (blank(line)) return;
  if (!withinValueBudget(line, options_.max_message_values)) {
    send(ErrorFrame(JsonValue(), kInvalidRequest,
                    "request too large: a message holds more than " + std::to_string(options_.max_message_values) +
                        " JSON values"));
    return;
  }
  auto parsed = ParseJson(line);
  if (!parsed) {
    send(ErrorFrame(JsonValue(), kParseError, "parse error: " + parsed.error().message()));
    return;
  }
  if (!parsed->IsArray()) {
    handleMessage(*parsed, Reply{}, false);
    return;
  }
  if (version_ != kBatchProtocolVersion) {
    send(ErrorFrame(JsonValue(), kInvalidRequest,
                    "invalid request: batches need protocol version " + std::string(kBatchProtocolVersion)));
    return;
  }
  if (parsed->Size() == 0) {
    send(ErrorFrame(JsonValue(), kInvalidRequest, "invalid request: empty batch"));
    return;
  }
  Reply reply{std::make_shared<Batch>([this](std::string frame) { send(std::move(frame)); })};
  for (const auto& msg : parsed->Items()) handleMessage(msg, reply, true);
  reply.batch->Deliver(std::nullopt);
}

void Session::handleMessage(const JsonValue& msg, const Reply& reply, bool in_batch) {
  const JsonValue null;
  if (!msg.IsObject()) {
    respond(reply, ErrorFrame(null, kInvalidRequest, "invalid request: not a JSON-RPC message"));
    return;
  }
  const JsonValue* method = msg.FindExact("method");
  const JsonValue* id = msg.FindExact("id");
  bool id_ok = id != nullptr && (id->IsString() || id->IsNumber());
  if (method == nullptr) {
    if (id != nullptr && (msg.FindExact("result") != nullptr || msg.FindExact("error") != nullptr)) {
      handleResponse(msg);
      return;
    }
    respond(reply, ErrorFrame(id_ok ? *id : null, kInvalidRequest, "invalid request: no method"));
    return;
  }
  bool is_request = id != nullptr;
  if (is_request && !id_ok) {
    respond(reply, ErrorFrame(null, kInvalidRequest, "invalid request: id must be a string or a number"));
    return;
  }
  const JsonValue* version = msg.FindExact("jsonrpc");
  if (version == nullptr || !version->IsString() || version->AsString() != "2.0") {
    if (is_request) respond(reply, ErrorFrame(*id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\""));
    return;
  }
  if (!method->IsString()) {
    if (is_request) respond(reply, ErrorFrame(*id, kInvalidRequest, "invalid request: method must be a string"));
    return;
  }
  const JsonValue* params = msg.FindExact("params");
  if (params != nullptr && !params->IsNull() && !params->IsObject()) {
    if (is_request) respond(reply, ErrorFrame(*id, kInvalidParams, "invalid params: params must be an object"));
    return;
  }
  const JsonValue empty = JsonValue::Object();
  const JsonValue& p = params != nullptr && params->IsObject() ? *params : empty;
  if (!is_request) {
    handleNotification(method->AsString(), p);
    return;
  }
  handleRequest(*id, method->AsString(), p, reply, in_batch);
}

void Session::handleRequest(const JsonValue& id, const std::string& method, const JsonValue& params, const Reply& reply,
                            bool in_batch) {
  if (method == "initialize") {
    if (in_batch) {
      respond(reply, ErrorFrame(id, kInvalidRequest, "invalid request: initialize cannot be part of a batch"));
      return;
    }
    const JsonValue* requested = params.FindExact("protocolVersion");
    version_ = NegotiateProtocolVersion(requested != nullptr ? std::string_view(requested->AsString()) : "");
    client_ = ClientSession{};
    client_.protocol_version = version_;
    if (const JsonValue* caps = params.FindExact("capabilities"); caps != nullptr && caps->IsObject()) {
      client_.capabilities = *caps;
    } else {
      client_.capabilities = JsonValue::Object();
    }
    if (const JsonValue* info = params.FindExact("clientInfo"); info != nullptr) client_.info = *info;
    respond(reply, ResultFrame(id, server_.InitializeResult(version_)));
  } else if (method == "ping") {
    respond(reply, ResultFrame(id, JsonValue::Object()));
  } else if (method == "tools/list") {
    respond(reply, ResultFrame(id, server_.ToolsListResult()));
  } else if (method == "tools/call") {
    startToolCall(id, params, reply);
  } else if (method == "prompts/list") {
    respond(reply, ResultFrame(id, server_.PromptsListResult()));
  } else if (method == "prompts/get") {
    auto got = server_.GetPrompt(params);
    respond(reply, got ? ResultFrame(id, *got) : ErrorFrame(id, got.error().code, got.error().message));
  } else {
    respond(reply, ErrorFrame(id, kMethodNotFound, "method not found: " + method));
  }
}

void Session::handleNotification(const std::string& method, const JsonValue& params) {
  if (method != "notifications/cancelled") return;  // others need nothing from us
  const JsonValue* request_id = params.FindExact("requestId");
  if (request_id == nullptr) return;
  std::shared_ptr<CallState> state;
  {
    std::lock_guard lk(calls_mu_);
    auto it = calls_.find(WriteJson(*request_id));
    if (it == calls_.end()) return;
    state = it->second;
    state->cancelled_by_client = true;
  }
  state->cancel();
}

void Session::handleResponse(const JsonValue& msg) {
  auto id = msg.FindExact("id")->AsInt64();
  if (!id) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;  // late, or never asked: dropped
    p = it->second;
    pending_.erase(it);
  }
  std::lock_guard lk(p->mu);
  p->done = true;
  if (const JsonValue* err = msg.FindExact("error"); err != nullptr) {
    const JsonValue* text = err->FindExact("message");
    p->error = text != nullptr && text->IsString() ? text->AsString() : std::string("error");
  } else {
    p->result = *msg.FindExact("result");
  }
  p->cv.notify_all();
}

void Session::startToolCall(const JsonValue& id, const JsonValue& params, const Reply& reply) {
  auto checked = server_.CheckToolCall(params);
  if (!checked) {
    respond(reply, ErrorFrame(id, checked.error().code, checked.error().message));
    return;
  }
  const Tool* tool = checked->first;
  std::string key = WriteJson(id);

  std::unique_lock lk(calls_mu_);
  if (calls_.contains(key)) {
    lk.unlock();
    respond(reply, ErrorFrame(id, kInvalidRequest, "invalid request: id " + key + " is already in use"));
    return;
  }
  // At the limit, wait for a call to finish (the parent's end is noticed by polling).
  while (calls_.size() >= options_.max_calls_in_flight && !stop_ctx_.Done()) {
    calls_cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (stop_ctx_.Done()) return;

  auto [call_ctx, cancel] = Context::WithCancel(stop_ctx_);
  auto state = std::make_shared<CallState>();
  state->cancel = cancel;
  auto run = std::make_shared<std::function<void()>>(
      [this, tool, key, state, reply, id = JsonValue(id),
       call = ToolCall(tool->name, std::move(checked->second), client_, call_ctx, this)] {
        JsonValue result = server_.RunTool(*tool, call);
        bool drop;
        {
          std::lock_guard lk(calls_mu_);
          drop = state->cancelled_by_client;
          calls_.erase(key);
        }
        state->cancel();
        std::optional<std::string> frame;
        // A call the client cancelled gets no answer.
        if (!drop) frame = answerFrame(id, result);
        complete(reply, std::move(frame));
      });
  calls_.emplace(key, state);
  if (reply.batch) reply.batch->Expect();
  auto worker = workers_.emplace(workers_.end());
  try {
    worker->thread = std::thread([this, run, worker] { work(*run, *worker); });
    return;
  } catch (const std::system_error&) {
    workers_.erase(worker);
  } catch (const std::bad_alloc&) {
    // Not even the thread's record could be had: as without a thread, and the
    // call then answers that memory ran out.
    workers_.erase(worker);
  }
  // No thread could be started (a limit on the user's processes). A worker still
  // running takes the call once it is free, while this thread goes on reading;
  // with none running, the call runs here.
  if (std::ranges::any_of(workers_, [](const Worker& w) { return !w.done; })) {
    queued_.push_back(std::move(run));
    return;
  }
  lk.unlock();
  (*run)();
}

void Session::work(const std::function<void()>& first, Worker& self) {
  first();
  std::unique_lock lk(calls_mu_);
  while (!queued_.empty()) {
    auto next = std::move(queued_.front());
    queued_.pop_front();
    lk.unlock();
    (*next)();
    lk.lock();
  }
  self.done = true;
  calls_cv_.notify_all();
}

void Session::reap(bool all) {
  if (all) {
    // Only this thread adds or removes workers; they only set their flag.
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
    return;
  }
  std::list<Worker> finished;
  {
    std::lock_guard lk(calls_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();
}

Result<JsonValue> Session::Request(std::string_view method, const JsonValue& params, std::chrono::milliseconds limit,
                                   const Context& ctx) {
  std::string what(method);
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lk(pending_mu_);
    if (input_closed_) return Fail(what + ": the client closed the connection");
    id = next_request_id_++;
    pending_.emplace(id, p);
  }
  auto forget = [&] {
    std::lock_guard lk(pending_mu_);
    pending_.erase(id);
  };
  if (!send(RequestFrame(id, method, params))) {
    forget();
    return Fail(what + ": the client connection failed");
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  {
    DoneCallback wake_on_done(ctx, [p] {
      std::lock_guard lk(p->mu);
      p->cv.notify_all();
    });
    std::unique_lock lk(p->mu);
    timed_out = !p->cv.wait_until(lk, deadline, [&] { return p->done || p->closed || ctx.Done(); });
  }
  forget();
  // An answer still being stored at this moment is as late as any other.
  bool done;
  std::optional<std::string> error;
  JsonValue result;
  {
    std::lock_guard lk(p->mu);
    done = p->done;
    error = std::move(p->error);
    result = std::move(p->result);
  }
  if (done) {
    if (error) return Fail(what + ": " + *error);
    return result;
  }
  if (timed_out && !ctx.Done()) {
    // Tell the client we stopped waiting; its answer, if any, is dropped.
    send(NotificationFrame("notifications/cancelled",
                           JsonValue::Object().Set("requestId", id).Set("reason", "timed out")));
    return std::unexpected(
        Error(what + ": no answer within " + FormatDuration(limit), std::make_error_code(std::errc::timed_out)));
  }
  if (auto err = ctx.Err()) return std::unexpected(err->Wrap(what));
  return Fail(what + ": the client closed the connection");
}

}  // namespace

Status serveSession(const Server& server, const Context& ctx, int in_fd, int out_fd, const ServeOptions& options) {
  Session session(server, ctx, in_fd, out_fd, options);
  return session.Run();
}

}  // namespace kest::mcp
