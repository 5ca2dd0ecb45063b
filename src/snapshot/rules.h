// What a rollback snapshot leaves out: heavy folders, large and binary files, and
// everything that looks like a secret. Rules on names work on the lower-cased name
// and relative path (with '/'); the content rule on the lower-cased text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kest::snapshot {

// A file larger than this is never copied.
inline constexpr std::int64_t kMaxFileBytes = 5 << 20;
// Only files of 1 byte up to this size are read for the content rule.
inline constexpr std::int64_t kMaxContentCheckBytes = 512 << 10;

// Folder names that are never entered at any depth (the root itself excepted):
// .git dist .kest build vendor __pycache__ node_modules.
bool SkipDir(std::string_view name);

// The name ends in one of the 19 binary extensions (.db .gz .so .exe .dll .bin .ico
// .gif .tar .zip .ttf .jpg .png .pdf .jpeg .woff .dylib .woff2 .sqlite), taken from
// the name's last "." on, without regard to case.
bool IsBinaryName(std::string_view name);

// The name rules: over 5 MiB, a binary extension, a name beginning ".env", ending
// ".pem" ".key" ".p12" ".pfx", holding "id_rsa" or "id_ed25519", or a relative path
// holding "secret", "credential" or "token" anywhere.
bool ShouldSkipFileByName(std::string_view relPath, std::string_view name, std::int64_t size);

// The content rule, for a text of 1 byte to 512 KiB without a NUL byte (the caller
// checks those bounds): it holds the begin marker of a PEM private key, or a line
// that, trimmed and not a "#" or "//" comment, holds "authorization: bearer ", or
// holds one of "api_key", "apikey", "api-key", "password", "secret", "token"
// together with "=" or ":".
bool HasSensitiveContent(std::string_view text);

// Whether content (the whole file, or its first bytes when larger) is read by the
// content rule: 1 byte to 512 KiB and no NUL byte.
bool ContentRuleApplies(std::string_view content, std::int64_t size);

}  // namespace kest::snapshot
