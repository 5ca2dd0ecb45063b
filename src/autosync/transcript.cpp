/*
 * Reads a transcript line by line and builds one conversation from what a format's handler finds
 * in it. readTranscript drives the loop: LineReader yields a line, JSON objects go to the handler,
 * and the handler fills the transcriptState through addMessage and its public fields. Once the
 * last line is read, finish turns that state into the result, so the digest it receives covers the
 * whole file. The duplicate set stores positions in the message list, which ties the order of
 * changes to both.
 */
#include "autosync/transcript.h"

#include <functional>

#include "archive/scope.h"
#include "autosync/transcript_file.h"
#include "autosync/transcript_reader.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/text.h"
#include "search/evidence_text.h"

namespace kest::autosync {

// The separator keeps part boundaries in the hash: {"ab", "c"} and {"a", "bc"} give different IDs.
std::string shortID(std::initializer_list<std::string_view> parts) {
  return HashJoinedHex(parts).substr(0, 32);
}

std::string projectName(std::string_view cwd) {
  std::string_view trimmed = TrimSpace(cwd);
  if (trimmed.empty()) return "";
  std::string cleaned = CleanWindowsPath(trimmed);
  // Cleaning has already turned '/' into '\', so one separator is enough here: "/home/dev/shop"
  // gives "shop".
  std::size_t cut = cleaned.find_last_of('\\');
  std::string last = cut == std::string::npos ? cleaned : cleaned.substr(cut + 1);
  // A bare volume ("C:" or "C:." after cleaning) or a root has no name.
  if (cut == std::string::npos && last.size() >= 2 && last[1] == ':' &&
      (last.size() == 2 || last.substr(2) == ".")) {
    return "";
  }
  if (last.empty() || last == ".") return "";
  return last;
}

std::string oneLine(std::string_view text, std::size_t n) {
  std::string collapsed = CollapseSpace(text);
  if (RuneCount(collapsed) <= n) return collapsed;
  // Without this, n - 1 would wrap around to a huge count.
  if (n == 0) return "";
  std::string out(CutToRunes(collapsed, n - 1));
  out.append("…");
  return out;
}

Time parseTime(std::string_view text) {
  auto t = ParseRFC3339(TrimSpace(text));
  return t ? *t : Time();
}

bool decodeString(const JsonValue& object, std::string_view name, std::string* out) {
  // Cleared first, so a missing member reads as empty and not as the caller's previous value.
  out->clear();
  return ReadJsonMember(object, name, out).has_value();
}

std::string cutMessageText(std::string_view text) {
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  std::string out(CutToBytes(text, kMaxMessageBytes));
  out.append(kTruncationMarker);
  return out;
}

// ---- transcriptState --------------------------------------------------------

transcriptState::transcriptState(std::string provider, std::string path)
    : provider_(std::move(provider)),
      path_(std::move(path)),
      seen_(64, keyHash{&messages_}, keyEqual{&messages_}) {}

// The mix depends on order, so equal strings in different fields hash differently. The overload
// for positions must give the same value, or find would miss stored messages.
std::size_t transcriptState::keyHash::operator()(const keyView& k) const {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.role);
  seed ^= h(k.id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::size_t transcriptState::keyHash::operator()(std::size_t i) const {
  const archive::Message& m = (*messages)[i];
  return (*this)(keyView{m.Role, m.ID, m.Text});
}

transcriptState::keyView transcriptState::keyEqual::view(std::size_t i) const {
  const archive::Message& m = (*messages)[i];
  return keyView{m.Role, m.ID, m.Text};
}

bool transcriptState::keyEqual::operator()(std::size_t a, std::size_t b) const {
  return (*this)(view(a), b);
}

// Compares a candidate that is not stored yet with a stored message, so a lookup needs no
// temporary Message.
bool transcriptState::keyEqual::operator()(const keyView& a, std::size_t b) const {
  keyView v = view(b);
  return a.role == v.role && a.id == v.id && a.text == v.text;
}

bool transcriptState::keyEqual::operator()(std::size_t a, const keyView& b) const {
  return (*this)(b, a);
}

// The time is not part of the key: a repeat with another time is dropped and the first one's time
// stays. The lookup comes before the limit, so repeats still succeed when the list is full, and
// before the moves that empty id and text.
Status transcriptState::addMessage(std::string_view role, std::string id, std::string text, Time at) {
  if (seen_.find(keyView{role, id, text}) != seen_.end()) return {};
  if (messages_.size() >= kMaxMessages) {
    return Fail("transcript exceeds the " + std::to_string(kMaxMessages) +
                " visible-message safety limit");
  }
  // The set hashes by position, so take the new message's place before inserting.
  messages_.push_back(archive::Message{std::move(id), std::string(role), std::move(text), at});
  seen_.insert(messages_.size() - 1);
  return {};
}

// finishConversation: the conversation's identity, project, title, digest and times.
archive::Conversation transcriptState::finish(const std::string& hexDigest) {
  archive::Conversation c;
  c.Provider = provider_;
  c.WorkspaceID = workspaceID;
  // A session ID is hashed together with provider and workspace when the workspace is known, and
  // used as it stands otherwise. With no session ID, the path identifies the conversation.
  if (!sessionID.empty() && !workspaceID.empty()) {
    c.ID = shortID({provider_, workspaceID, sessionID});
  } else if (!sessionID.empty()) {
    c.ID = sessionID;
  } else {
    c.ID = shortID({provider_, path_});
  }
  c.Collection = project.empty() ? "default" : project;
  for (const archive::Message& m : messages_) {
    if (m.Role != "user") continue;
    std::string_view evidence = search::EvidenceText(m.Text);
    if (!evidence.empty()) {
      c.Title = oneLine(evidence, 90);
      break;
    }
  }
  if (c.Title.empty()) c.Title = "Local " + provider_ + " session";
  c.SourceFile = path_;
  c.SourceID = "sha256:" + hexDigest;
  c.CreatedAt = createdAt;
  // Takes the last message in file order, not the latest time, so UpdatedAt is zero if that
  // message had no readable time.
  if (!messages_.empty()) {
    if (c.CreatedAt.IsZero()) c.CreatedAt = messages_.front().CreatedAt;
    c.UpdatedAt = messages_.back().CreatedAt;
  }
  // Emptied before the messages move out, because the stored positions would otherwise point into
  // a list that no longer holds them.
  seen_.clear();
  c.Messages = std::move(messages_);
  messages_.clear();
  return c;
}

// ---- readTranscript -----------------------------------------------------------

Result<archive::Conversation> readTranscript(const std::string& path, std::string_view provider,
                                             const recordHandler& handle) {
  // Must outlive the reader, which borrows the descriptor.
  auto opened = openTranscript(path);
  if (!opened) return std::unexpected(opened.error());
  LineReader lines(opened->File.get(), path);
  transcriptState state{std::string(provider), path};
  bool anyLine = false;
  bool anyRecord = false;
  std::string_view line;
  for (;;) {
    auto more = lines.Next(&line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Set before the blank check: a file of blank lines fails below, while an empty file gives a
    // conversation without messages.
    anyLine = true;
    if (TrimSpace(line).empty()) continue;
    auto value = ParseJson(line);
    // A line that does not parse costs just itself; an error from the handler ends the read.
    if (!value || !value->IsObject()) continue;
    auto valid = handle(*value, state);
    if (!valid) return std::unexpected(valid.error());
    if (*valid) anyRecord = true;
  }
  if (anyLine && !anyRecord) return Fail("transcript contains no valid JSON records");
  return state.finish(lines.HexDigest());
}

}  // namespace kest::autosync
