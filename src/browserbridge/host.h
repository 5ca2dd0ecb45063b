// The native-messaging host of the browser extension: the other end of the pipe a
// browser opens when the extension calls the program. It answers three actions,
// one framed request at a time, until its input ends:
//   recall   a bounded context pack of the selected project,
//   status   the program's version, the known projects and the sync warnings,
//   capture  the visible messages of a ChatGPT or Claude conversation, merged into
//            the archive.
// The host keeps nothing between requests; every request reads the archive anew.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "browserbridge/request.h"

namespace kest::browserbridge {

// What an action gives back: its data (the reply's "data", absent when empty) and
// its error (the reply's "error"). Both may be set: a failed recall still carries an
// empty recall result.
struct HandleResult {
  std::optional<JsonValue> Data;
  std::optional<Error> Err;
};

struct Host {
  std::string ArchivePath;  // the archive file
  std::string HomeDir;      // the user's home, given to the history sync
  std::string AppVersion;   // reported by status

  // Serves frames from in and answers on out until the input ends between two
  // frames (success). A bad frame length, a truncated frame or a failed read or
  // write stops the host with that error; an action's error never does.
  Status Serve(int in, int out) const;
  // The same, also ending with success once stop has ended and the request being
  // served (if any) is answered: a shutdown signal never cuts a write short.
  Status Serve(int in, int out, const Context& stop) const;

  // Runs one decoded request; one that runs out of memory (on any thread) fails
  // with "out of memory".
  HandleResult Handle(const Request& req) const;

  // The actions. The data objects have their members in ascending key order.
  HandleResult recall(const Request& req) const;
  Result<JsonValue> status() const;
  Result<JsonValue> capture(const Request& req) const;

 private:
  HandleResult handle(const Request& req) const;
};

// The reply to one request body, as compact JSON: {"id","protocol","ok"} and, when
// present, "data" and "error". A reply longer than kMaxReplyBytes is replaced by the
// fixed "Response exceeds size limit" reply.
std::string replyFor(const Host& host, std::string_view body);

// The SHA-256 of the parts joined by one NUL byte, as 64 lower-case hex digits.
std::string identity(std::initializer_list<std::string_view> parts);

}  // namespace kest::browserbridge
