/*
 * Turns a single memory or a session checkpoint into a Conversation and merges it into the
 * archive. Both entry points trim and check their input before touching the file, derive IDs from
 * the content or from names the caller gives, and pass a list of one to mergeInto. That function
 * clears matching tombstones, merges under the archive lock, then reads the file again for the
 * totals. Because IDs come from the input and not from a counter or clock, repeating a write
 * addresses the same record.
 */
#include "archive/write.h"

#include <algorithm>
#include <unordered_set>

#include "archive/ids.h"
#include "archive/scope.h"
#include "base/text.h"
#include "base/time.h"

namespace kest::archive {
namespace {

// Against a limit of 256, a title of 200 two-byte letters has 400 bytes, so it is counted and
// passes.
bool overRunes(std::string_view s, std::size_t limit) {
  // Cheap first: a string of at most limit bytes has at most limit characters.
  return s.size() > limit && RuneCount(s) > limit;
}

// The result goes into record IDs, so a blank source and an explicit "mcp" address the same
// records.
std::string sourceOrDefault(std::string_view source) {
  std::string_view s = TrimSpace(source);
  return s.empty() ? std::string("mcp") : std::string(s);
}

}  // namespace

// Blank and "default" name the same collection. Letter case is kept, so "Proj" and "proj" are
// different ones.
std::string normalizeCollection(std::string_view project) {
  std::string_view p = TrimSpace(project);
  return p.empty() ? std::string("default") : std::string(p);
}

Result<WriteResult> RememberInWorkspace(const std::string& archivePath, std::string_view text,
                                        std::string_view title, std::string_view project,
                                        std::string_view workspaceID, std::string_view source) {
  // The trimmed views point into the caller's strings and are copied once the record is built.
  // Limits apply after trimming, so surrounding space does not count.
  const std::string_view body = TrimSpace(text);
  if (body.empty()) return Fail("memory text cannot be empty");
  if (body.size() > kMaxMemoryTextBytes) return Fail("memory text must be at most 64 KiB");
  const std::string_view name = TrimSpace(title);
  if (overRunes(name, kMaxTitleRunes)) return Fail("memory title must be at most 256 characters");
  const std::string collection = normalizeCollection(project);
  if (overRunes(collection, kMaxProjectRunes)) return Fail("project must be at most 128 characters");
  const std::string_view workspace = TrimSpace(workspaceID);
  if (workspace.size() > kMaxWorkspaceIDBytes) {
    return Fail("workspace ID must be at most 128 characters");
  }
  const std::string src = sourceOrDefault(source);
  if (overRunes(src, kMaxSourceRunes)) return Fail("source must be at most 128 characters");

  const Time now = Time::Now().UTC();
  // A titled memory is identified by its lower-cased title and source, so new text under that
  // title keeps the ID: "Deploy Steps" and "deploy steps" from "mcp" both give "deploy steps",
  // NUL, "mcp". Without a title the text itself is the identity, and an edited text becomes
  // another memory.
  std::string key;
  if (!name.empty()) {
    key = ToLower(name);
    key.push_back('\0');
    key.append(src);
  } else {
    key.assign(body);
  }

  Conversation c;
  // The workspace is not part of this ID, but ConversationKey adds it, so the same memory in two
  // workspaces has two keys.
  c.ID = stableID({"memory", collection, key});
  c.Provider = "kest";
  c.Collection = collection;
  c.WorkspaceID = std::string(workspace);
  c.Title = name.empty() ? std::string("Saved memory") : std::string(name);
  c.CreatedAt = now;
  c.UpdatedAt = now;
  c.SourceFile = src;
  // Depends on the text, unlike the ID of a titled memory, and so tells a new version from a
  // repeat.
  c.SourceID = stableID({"source", src, body});
  Message& m = c.Messages.emplace_back();
  m.ID = stableID({"memory-message", collection, key});
  m.Role = "memory";
  m.Text = std::string(body);
  m.CreatedAt = now;

  std::vector<Conversation> list;
  list.push_back(std::move(c));
  return mergeInto(archivePath, collection, std::move(list));
}

Result<WriteResult> SaveSessionInWorkspace(const std::string& archivePath,
                                           std::string_view sessionID, std::string_view title,
                                           std::string_view project, std::string_view workspaceID,
                                           std::string_view source,
                                           const std::vector<SessionMessage>& messages) {
  if (messages.size() > kMaxSessionMessages) return Fail("session cannot exceed 200 messages");
  const std::string collection = normalizeCollection(project);
  if (overRunes(collection, kMaxProjectRunes)) return Fail("project must be at most 128 characters");
  const std::string_view workspace = TrimSpace(workspaceID);
  if (workspace.size() > kMaxWorkspaceIDBytes) {
    return Fail("workspace ID must be at most 128 characters");
  }
  const std::string_view name = TrimSpace(title);
  if (overRunes(name, kMaxTitleRunes)) return Fail("session title must be at most 256 characters");
  const std::string src = sourceOrDefault(source);
  if (overRunes(src, kMaxSourceRunes)) return Fail("source must be at most 128 characters");

  // The text is a view into the caller's messages, which outlive this call; the role is an owned
  // string.
  struct Turn {
    std::string role;
    std::string_view text;
  };
  std::vector<Turn> kept;
  std::string transcript;
  std::size_t total = 0;
  for (const SessionMessage& m : messages) {
    const std::string_view text = TrimSpace(m.Text);
    // Blank messages are dropped, though they did count towards the limit of 200 above.
    if (text.empty()) continue;
    if (text.size() > kMaxCheckpointMessageBytes) {
      return Fail("each checkpoint message must be at most 128 KiB");
    }
    // Adds up trimmed text only, in bytes; roles and separators are not counted.
    total += text.size();
    if (total > kMaxCheckpointTotalBytes) {
      return Fail("checkpoint messages must total at most 1 MiB");
    }
    Turn& t = kept.emplace_back(Turn{normalizeRole(m.Role), text});
    // Role and text each end in a NUL, so turns do not run together: user "hi", assistant "yo"
    // gives "user", NUL, "hi", NUL, "assistant", NUL, "yo", NUL.
    transcript.append(t.role);
    transcript.push_back('\0');
    transcript.append(text);
    transcript.push_back('\0');
  }
  if (kept.empty()) return Fail("session contains no usable messages");
  const std::string_view session = TrimSpace(sessionID);
  if (overRunes(session, kMaxSessionIDRunes)) {
    return Fail("session ID must be at most 256 characters");
  }

  const Time now = Time::Now().UTC();
  // With a session ID, later checkpoints of the same project and source keep one conversation ID
  // while the transcript grows. Without it the transcript is the key, so one more turn makes a
  // different conversation.
  const std::string_view key = session.empty() ? std::string_view(transcript) : session;
  Conversation c;
  c.ID = stableID({"session", collection, src, key});
  c.Provider = "kest";
  c.Collection = collection;
  c.WorkspaceID = std::string(workspace);
  c.Title = name.empty() ? std::string("Conversation checkpoint") : std::string(name);
  c.CreatedAt = now;
  c.UpdatedAt = now;
  c.SourceFile = src;
  c.SourceID = stableID({"source", src, transcript});
  c.Messages.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Message& m = c.Messages.emplace_back();
    // The position keeps two identical turns, such as "yes" said twice, apart. It counts kept
    // turns only, so blank messages in between do not shift it. Under a session ID, turns added at
    // the end leave the earlier IDs as they were.
    m.ID = stableID({c.ID, std::to_string(i), kept[i].role, kept[i].text});
    m.Role = kept[i].role;
    m.Text = std::string(kept[i].text);
    m.CreatedAt = now;
  }

  std::vector<Conversation> list;
  list.push_back(std::move(c));
  return mergeInto(archivePath, collection, std::move(list));
}

Result<WriteResult> mergeInto(const std::string& archivePath, const std::string& project,
                              std::vector<Conversation> conversations) {
  MergeCounts counts;
  auto change = [&](Store& store) -> Status {
    // An explicit write brings a forgotten conversation back: drop the tombstones of
    // the keys written (and of the key without workspace under which a codex or
    // claude-code transcript may have been forgotten, which Merge honours too).
    std::unordered_set<std::string> keys;
    // The keys must be gathered before the list is moved into Merge. A codex conversation id1 in
    // "default" with workspace "w1" yields two keys, one with "w1" and one with an empty
    // workspace.
    for (const Conversation& c : conversations) {
      keys.insert(ConversationKey(c));
      if (!c.WorkspaceID.empty() && workspaceBoundProvider(c.Provider)) {
        keys.insert(ConversationKey(c.Provider, c.Collection, "", c.ID));
      }
    }
    std::erase_if(store.Tombstones, [&](const std::string& t) { return keys.contains(t); });
    // Runs after the erase because Merge honours the tombstones still present. The list is moved
    // out, so this function can do its work only once.
    counts = Merge(store, std::move(conversations));
    return {};
  };
  if (auto s = Update(archivePath, change); !s) return Fail(s.error());

  // Read after the lock is released, so the totals may include another writer's change, while
  // Added and Updated describe this merge alone. An error here comes after the save has succeeded.
  auto store = Load(archivePath);
  if (!store) return Fail(store.error());
  WriteResult result;
  result.Added = counts.Added;
  result.Updated = counts.Updated;
  // Conversations and messages are totals for the whole archive, not for the project just written.
  result.Conversations = static_cast<int>(store->Conversations.size());
  for (const Conversation& c : store->Conversations) {
    result.Messages += static_cast<long long>(c.Messages.size());
  }
  result.Collection = project;
  return result;
}

JsonValue ToJson(const WriteResult& r) {
  JsonValue v = JsonValue::Object();
  v.Set("added", r.Added);
  v.Set("updated", r.Updated);
  v.Set("conversations", r.Conversations);
  v.Set("messages", r.Messages);
  // The collection appears to callers under the key "project", the name the write functions use
  // for it.
  v.Set("project", r.Collection);
  return v;
}

}  // namespace kest::archive
