/*
 * Answers framed JSON requests one after another. Serve reads a frame, replyFor decodes it and
 * passes it through Handle to the chosen action, and the encoded reply is written before the next
 * frame is read. An action's failure becomes the error text of its reply and the loop goes on,
 * while a framing or I/O failure ends Serve. Recall and status run the history sync before they
 * read the archive, so what it brings in can show in the same answer.
 */
#include "browserbridge/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include "archive/store.h"
#include "autosync/sync.h"
#include "base/text.h"
#include "browserbridge/frame.h"
#include "browserbridge/limits.h"
#include "memorymcp/recall.h"

namespace kest::browserbridge {
namespace {

constexpr std::string_view kDefaultQuestion = "continue where we left off";

// Data and error are written independently of each other, so a failed recall can carry both. An
// absent data or an empty error leaves its key out altogether.
std::string encodeReply(std::string_view id, bool ok, const std::optional<JsonValue>& data,
                        std::string_view error) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("protocol");
  w.Int(kProtocol);
  w.Key("ok");
  w.Bool(ok);
  if (data) {
    w.Key("data");
    w.Value(*data);
  }
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  w.EndObject();
  return out;
}

}  // namespace

std::string replyFor(const Host& host, std::string_view body) {
  std::string id;
  bool ok = false;
  std::optional<JsonValue> data;
  std::string error;

  auto req = decodeRequest(body);
  if (!req) {
    error = "Invalid request JSON";
  } else if (req->ID.size() > kMaxRequestIDBytes) {
    error = "Request identity too long";
  } else {
    // Copied only after the length check, so a request that cannot be decoded or has too long an
    // identity is answered with an empty id.
    id = req->ID;
    HandleResult result = host.Handle(*req);
    data = std::move(result.Data);
    if (result.Err) {
      error = result.Err->message();
    } else {
      ok = true;
    }
  }

  std::string reply = encodeReply(id, ok, data, error);
  // Measured on the encoded text, so JSON escapes count too. The replacement carries neither the
  // id nor the data.
  if (reply.size() > kMaxReplyBytes) {
    // The action has taken effect; only its answer is too big to hand back.
    reply = encodeReply("", false, std::nullopt, "Response exceeds size limit");
  }
  return reply;
}

Status Host::Serve(int in, int out) const { return Serve(in, out, Context::Background()); }

Status Host::Serve(int in, int out, const Context& stop) const {
  // stop wakes the wait for the next frame through a pipe.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(OSError("pipe", "", errno));
  // Closes both ends on every return. It is declared before onStop and so destroyed after it,
  // which keeps the descriptors open for as long as the callback object lives.
  struct Pipe {
    int fds[2];
    ~Pipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } pipe{{wake[0], wake[1]}};
  // Nothing reads the byte back, so a stop that arrives while a request is being answered is still
  // seen at the next wait. The non-blocking pipe keeps this write from hanging.
  DoneCallback onStop(stop, [fd = wake[1]] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  });
  for (;;) {
    auto frame = readFrame(in, wake[0]);
    if (!frame) return Fail(frame.error());
    // End of input and a wake-up both arrive here as an empty frame, and both count as success.
    if (!*frame) return {};
    if (auto written = writeFrame(out, replyFor(*this, **frame)); !written) return written;
  }
}

HandleResult Host::Handle(const Request& req) const {
  try {
    return handle(req);
  } catch (const std::bad_alloc&) {
    return {std::nullopt, Error("out of memory", std::make_error_code(std::errc::not_enough_memory))};
  }
}

HandleResult Host::handle(const Request& req) const {
  if (req.Protocol != kProtocol) {
    return {std::nullopt, Error("Unsupported protocol; update the Kest app and extension")};
  }
  if (req.Action == "recall") return recall(req);
  if (req.Action == "status" || req.Action == "capture") {
    auto data = req.Action == "status" ? status() : capture(req);
    if (!data) return {std::nullopt, data.error()};
    return {std::move(*data), std::nullopt};
  }
  return {std::nullopt, Error("Unknown browser action")};
}

HandleResult Host::recall(const Request& req) const {
  if (auto valid = validateProject(req.Project.Name, req.Project.WorkspaceID); !valid) {
    return {std::nullopt, valid.error()};
  }
  std::string question(TrimSpace(req.Query));
  if (question.empty()) question = kDefaultQuestion;
  // Counted after trimming and in characters, not bytes, and before the sync, so a refused
  // question costs no import.
  if (RuneCount(question) > kMaxQuestionRunes) {
    return {std::nullopt, Error("Question must be at most 2000 characters")};
  }
  // Bring local coding history in first; its warnings are for status to show.
  autosync::Sync(ArchivePath, HomeDir);
  auto out = memorymcp::RecallScoped(ArchivePath, question, req.Project.Name, req.Project.WorkspaceID,
                                     static_cast<int>(kRecallBudget));
  if (!out) return {memorymcp::toJson(memorymcp::ContextOutput{}), out.error()};
  return {memorymcp::toJson(*out), std::nullopt};
}

Result<JsonValue> Host::status() const {
  // Sync problems are reported as warnings in the data; status itself fails only when the archive
  // cannot be loaded afterwards.
  autosync::Report report = autosync::Sync(ArchivePath, HomeDir);
  auto store = archive::Load(ArchivePath);
  if (!store) return Fail(store.error());

  // Distinct (name, workspace) pairs in ascending byte order.
  std::set<std::pair<std::string, std::string>> seen;
  for (const archive::Conversation& c : store->Conversations) {
    if (!c.Collection.empty()) seen.emplace(c.Collection, c.WorkspaceID);
  }
  JsonValue projects = JsonValue::Array();
  for (const auto& [name, workspace] : seen) projects.Push(ToJson(Project{name, workspace}));

  JsonValue warnings;  // null when the sync had nothing to say
  for (const std::string& w : report.Warnings) warnings.Push(w);

  return JsonValue::Object()
      .Set("projects", std::move(projects))
      .Set("sync_warnings", std::move(warnings))
      .Set("version", AppVersion);
}

}  // namespace kest::browserbridge
