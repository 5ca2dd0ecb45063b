#include "connect/codex_toml.h"

#include <toml++/toml.h>

#include "base/quote.h"
#include "base/text.h"
#include "base/toml_depth.h"

namespace kest::connect {
namespace {

std::string_view trimTrailingBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingBreaks(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }


std::string malformed(const std::string& path) {
  return path + " has malformed Kest markers; Kest left it unchanged";
}

// The text without the managed block when both markers are present (first
// occurrences, end not before begin): the parts around it lose the line breaks
// that faced the block and are joined by one blank line.
std::optional<std::string> cutBlock(std::string_view text) {
  auto begin = text.find(kCodexBegin);
  auto end = text.find(kCodexEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  std::string_view before = trimTrailingBreaks(text.substr(0, begin));
  std::string_view after = trimLeadingBreaks(text.substr(end + kCodexEnd.size()));
  std::string out(before);
  if (!before.empty() && !after.empty()) out += "\n\n";
  out += after;
  return out;
}

}  // namespace

std::optional<std::string> tomlQuote(std::string_view s) { return TomlQuote(s); }

std::optional<std::string> codexBlock(std::string_view command, const std::vector<std::string>& args) {
  auto quotedCommand = tomlQuote(command);
  if (!quotedCommand) return std::nullopt;
  std::string list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto q = tomlQuote(args[i]);
    if (!q) return std::nullopt;
    if (i > 0) list += ", ";
    list += *q;
  }
  std::string block;
  block += kCodexBegin;
  block += "\n";
  block += kCodexTable;
  block += "\n";
  block += "command = " + *quotedCommand + "\n";
  block += "args = [" + list + "]\n";
  block += "enabled = true\n";
  block += "required = false\n";
  block += kCodexEnd;
  block += "\n";
  return block;
}

Status checkToml(std::string_view text) {
  // The library would exhaust the stack on a header or key thousands of parts long.
  if (auto deep = CheckTomlDepth(text); !deep) return Fail(deep.error().Wrap("toml"));
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail("toml: line " + std::to_string(where.line) + ", column " + std::to_string(where.column) +
                ": " + std::string(e.description()));
  }
  return {};
}

Result<std::string> installCodex(const std::string& path, const std::string& command,
                                 const std::vector<std::string>& args) {
  auto data = readIfExists(path);
  if (!data) return Fail(data.error());
  std::string text = data->value_or("");

  // The block is found by its first markers. A stray or repeated marker would make
  // a later cut take the user's text with it, so only a clean pair (or none) is
  // accepted before another block is added.
  const std::size_t begins = CountOf(text, kCodexBegin);
  const std::size_t ends = CountOf(text, kCodexEnd);
  if (begins > 1 || ends > 1 || begins != ends ||
      (begins == 1 && text.find(kCodexEnd) < text.find(kCodexBegin))) {
    return Fail(malformed(path));
  }
  if (auto cut = cutBlock(text)) {
    text = std::move(*cut);
  } else if (text.find(kCodexTable) != std::string::npos) {
    return Fail(path + " already contains an unmanaged [mcp_servers.kest] table; Kest left it unchanged");
  }
  if (!isBlank(text)) {
    if (auto s = checkToml(text); !s) {
      return Fail(path + " is not valid TOML; Kest left it unchanged: " + s.error().message());
    }
  }

  // TOML has no way to write bytes that are not UTF-8; refuse instead of writing a
  // file Codex could not read.
  auto block = codexBlock(command, args);
  if (!block) {
    std::string_view bad = command;
    for (const auto& a : args) {
      if (ValidUTF8(bad)) bad = a;
    }
    return Fail(path + " cannot hold " + Quote(bad) +
                ": TOML strings must be valid UTF-8; Kest left it unchanged");
  }

  std::string content(trimTrailingBreaks(text));
  if (!isBlank(text)) content += "\n\n";
  content += *block;
  // The user's text may already use the table's names in ways only a parser sees
  // (an inline mcp_servers table, dotted keys): never leave Codex an unreadable file.
  if (auto s = checkToml(content); !s) {
    return Fail("connect would produce invalid TOML; Kest left " + path + " unchanged: " + s.error().message());
  }
  return writeConfig(path, content);
}

Result<ConfigChange> disconnectCodex(const std::string& path) {
  auto data = readIfExists(path);
  if (!data) return Fail(data.error());
  if (!data->has_value()) return ConfigChange{};
  const std::string& text = **data;

  if (CountOf(text, kCodexBegin) > 1 || CountOf(text, kCodexEnd) > 1) return Fail(malformed(path));
  auto cut = cutBlock(text);
  if (!cut) {
    if (text.find(kCodexTable) != std::string::npos) {
      return Fail(path + " contains an unmanaged [mcp_servers.kest] table; Kest left it unchanged");
    }
    return ConfigChange{};
  }
  std::string content = std::move(*cut);
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  if (!isBlank(content)) {
    if (auto s = checkToml(content); !s) {
      return Fail("disconnect would produce invalid TOML; Kest left " + path + " unchanged: " +
                  s.error().message());
    }
  }
  auto backup = writeConfig(path, content);
  if (!backup) return Fail(backup.error());
  return ConfigChange{.changed = true, .backup = std::move(*backup)};
}

}  // namespace kest::connect
