#include "engine/sse.h"

#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace kest::engine {

namespace {

constexpr std::size_t kInitialBuffer = 64 << 10;

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Event assembly: the name and data of the event being read.
struct EventState {
  std::string name;
  std::string data;
  bool hasData = false;
};

}  // namespace

Status readSSE(const ByteReader& read, const SSEHandler& handler) {
  std::vector<char> buf(kInitialBuffer);
  std::size_t begin = 0, end = 0;  // unprocessed bytes are buf[begin, end)
  std::size_t scanned = 0;          // bytes of buf[begin, ...) known to hold no "\n"
  EventState ev;

  // Handles one line (without "\n"); false when the handler asked to stop, and
  // sets err when the event's data grew too long.
  std::optional<Error> err;
  auto line = [&](std::string_view l) -> bool {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) {
      bool go = true;
      if (!ev.data.empty()) go = handler(ev.name, ev.data);
      ev.data.clear();
      ev.name.clear();
      return go;
    }
    if (hasPrefix(l, "event:")) {
      ev.name.assign(TrimSpace(l.substr(6)));
    } else if (hasPrefix(l, "data:")) {
      std::string_view piece = TrimSpace(l.substr(5));
      if (!ev.data.empty()) {
        if (ev.data.size() + 1 + piece.size() > kSSEMaxLine) {
          err = Error("event data longer than 8 MiB");
          return false;
        }
        ev.data.push_back('\n');
      }
      ev.data.append(piece);
    }
    return true;
  };

  while (true) {
    // Dispatch every complete line in the buffer.
    while (true) {
      const char* base = buf.data() + begin;
      std::size_t avail = end - begin;
      const void* nl = avail > scanned ? std::memchr(base + scanned, '\n', avail - scanned) : nullptr;
      if (!nl) {
        scanned = avail;
        break;
      }
      std::size_t len = static_cast<const char*>(nl) - base;
      if (len + 1 > kSSEMaxLine) return Fail(Error("line longer than 8 MiB"));
      bool go = line(std::string_view(base, len));
      if (err) return Fail(*err);
      if (!go) return {};
      begin += len + 1;
      scanned = 0;
    }
    std::size_t pending = end - begin;
    if (pending >= kSSEMaxLine) return Fail(Error("line longer than 8 MiB"));
    // Make room: move the partial line to the front, grow when it fills the buffer.
    if (begin > 0 && (buf.size() - end < kInitialBuffer / 4 || pending == 0)) {
      if (pending > 0) std::memmove(buf.data(), buf.data() + begin, pending);
      begin = 0;
      end = pending;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kSSEMaxLine + 1));
    auto n = read(buf.data() + end, buf.size() - end);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    end += *n;
  }
  // End of input: a last line without a line ending still counts, then what is
  // pending is dispatched once.
  if (end > begin) {
    line(std::string_view(buf.data() + begin, end - begin));
    if (err) return Fail(*err);
  }
  if (!ev.data.empty()) handler(ev.name, ev.data);
  return {};
}

bool retryable(const std::optional<Error>& err, int status) {
  if (status == 429 || (status >= 500 && status <= 599)) return true;
  if (!err) return false;
  if (IsDeadlineExceeded(*err)) return true;
  // The transport's own mapping: time-outs (ours and libcurl's whole-request one),
  // resets, empty replies and bodies cut short are worth another try; a refused
  // connection, a name that does not resolve and a rejected certificate are not.
  auto code = err->code();
  if (code.category() == HttpCategory()) {
    switch (static_cast<HttpErrc>(code.value())) {
      case HttpErrc::DialTimeout:
      case HttpErrc::TLSTimeout:
      case HttpErrc::HeaderTimeout:
      case HttpErrc::TotalTimeout:
      case HttpErrc::Reset:
      case HttpErrc::EmptyReply:
      case HttpErrc::BodyCut:
        return true;
      default:
        return false;
    }
  }
  const std::string& text = err->message();
  for (std::string_view s : {"Client.Timeout", "connection reset", "EOF", "i/o timeout"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string readErrorBody(HttpResponse& resp) {
  std::string body;
  char chunk[16384];
  while (body.size() < kErrorBodyLimit) {
    auto n = resp.Read(chunk, std::min(sizeof chunk, kErrorBodyLimit - body.size()));
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  if (auto v = ParseJson(body); v && v->IsObject()) {
    if (const JsonValue* e = v->Find("error")) {
      if (e->IsString() && !e->AsString().empty()) return e->AsString();
      if (e->IsObject()) {
        const JsonValue* m = e->Find("message");
        if (m && m->IsString() && !m->AsString().empty()) return m->AsString();
      }
    }
  }
  std::string_view trimmed = TrimSpace(body);
  if (!trimmed.empty()) return std::string(CutToBytes(trimmed, kErrorTextLimit));
  return std::string(CutToBytes(resp.StatusText(), kErrorTextLimit));
}

}  // namespace kest::engine
