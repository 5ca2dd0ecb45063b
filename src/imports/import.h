// Imports: ChatGPT and Claude data exports, and plain text or Markdown files, turned
// into archive conversations. Import only reads its input; the callers merge the
// result into the archive (ImportIntoWorkspace here, `kest memory import` in cmd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "archive/write.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kest::imports {

using archive::Conversation;
using archive::WriteResult;

// The most an import may hold in memory: a file, or the conversations.json entry of
// a ZIP. Exactly this much is accepted.
inline constexpr std::size_t kMaxImportBytes = std::size_t{512} << 20;

// The conversations of an export, every one with collection "default" and no
// workspace ID. format is "" or "auto" (recognise the export), "chatgpt"/"openai",
// "claude"/"anthropic" or "text"/"md"/"markdown", in any letter case. Only the text
// reader returns an empty list without an error (for a blank file).
Result<std::vector<Conversation>> Import(const std::string& path, std::string_view format);

// Imports an export into a project: the trimmed project ("default" when blank)
// becomes every conversation's collection, the trimmed workspace ID its workspace,
// and the conversations are merged under the archive lock.
Result<WriteResult> ImportIntoWorkspace(const std::string& archivePath, const std::string& importPath,
                                        std::string_view format, std::string_view project,
                                        std::string_view workspaceID);

// ---- The steps of Import, for its callers' tests and for tools ---------------

struct ImportInput {
  std::string Data;    // the bytes read
  std::string Source;  // the file's path, dir/conversations.json, or zip!entry
};

// Reads an import: a directory means its conversations.json, a path ending in .zip
// (any case) the first entry whose base name is conversations.json (any case), and
// anything else the file itself. Only regular files are read, without blocking, and
// never more than limit bytes (a larger input fails however it grows while read).
Result<ImportInput> readImport(const std::string& path, std::size_t limit = kMaxImportBytes);

// Reads from source, a read(2)-like function (bytes into the buffer; 0 at the end,
// -1 on an error), until it ends or more than limit bytes have come: at most
// limit + 1 bytes are read, and the buffer never has room for more, whatever size
// the input claimed (hint, a starting size). False on a read error; out then holds
// what came before it. The caller tells "too large" by out's size.
using ReadSource = std::function<std::int64_t(char* buf, std::size_t size)>;
bool readCappedFrom(const ReadSource& source, std::size_t limit, std::size_t hint, std::string& out);

// The readers. source is the name readImport gave; data the bytes.
Result<std::vector<Conversation>> importChatGPT(std::string_view data, const std::string& source);
Result<std::vector<Conversation>> importClaude(std::string_view data, const std::string& source);
Result<std::vector<Conversation>> importText(std::string_view data, const std::string& source);

// A decimal number of Unix seconds (fraction allowed) as a UTC time. Text that is
// not a number, a value of zero or less, or one whose UTC year would pass 9999
// gives the zero time.
Time unixNumber(std::string_view text);

// An export's time text as UTC: RFC 3339 (with or without a fraction), else
// "2006-01-02 15:04:05" read as UTC; the zero time for empty or unreadable text.
Time parseTime(std::string_view text);

// The text in a decoded JSON value: a string as it is; a list the trimmed non-empty
// texts of its elements joined by "\n"; an object the first non-empty trimmed text
// of its members text, content, caption and title; anything else "".
std::string extractAny(const JsonValue& value);

}  // namespace kest::imports
