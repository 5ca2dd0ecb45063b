// A text or Markdown file: the whole file is one message of one conversation,
// dated by the file's modification time in local time. The file and its name may
// hold any bytes; the records carry valid UTF-8 (each ill-formed byte as U+FFFD),
// as the archive writes them, so the conversations returned are the ones that a
// save and a load give back. The identities still hash the bytes as read.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive/ids.h"
#include "base/paths.h"
#include "base/text.h"
#include "imports/import.h"

namespace kest::imports {

using archive::Conversation;
using archive::Message;
using archive::stableID;

namespace {

// The base name of the source with the source's extension removed, where both '/'
// and '\' end an element: notes.md gives notes, a.tar.gz gives a.tar.
std::string titleOf(std::string_view source) {
  const std::size_t slash = source.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? source : source.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// The modification time as the file system reports it, in local time; zero when
// the source cannot be examined (a ZIP entry's name, say).
Time modificationTime(const std::string& source) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return Time();
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
}

}  // namespace

Result<std::vector<Conversation>> importText(std::string_view data, const std::string& source) {
  const std::string_view text = TrimSpace(data);
  if (text.empty()) return std::vector<Conversation>{};
  const Time modified = modificationTime(source);
  std::string absolute = source;
  if (auto abs = AbsPath(source)) absolute = std::move(*abs);

  Conversation c;
  c.ID = stableID({"text", absolute});
  c.Provider = "text";
  c.Collection = "default";
  c.Title = ToValidUTF8(titleOf(source));
  c.UpdatedAt = modified;
  c.SourceFile = ToValidUTF8(absolute);
  c.SourceID = stableID({"source", text});
  Message& m = c.Messages.emplace_back();
  m.ID = stableID({source, "0"});
  m.Role = "unknown";
  m.Text = ToValidUTF8(text);
  m.CreatedAt = modified;
  std::vector<Conversation> out;
  out.push_back(std::move(c));
  return out;
}

}  // namespace kest::imports
