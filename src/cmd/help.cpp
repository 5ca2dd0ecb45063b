/*
 * Builds a command's help text from the command table. The last command of the path is the one
 * described; those before it supply the start of the usage line and the inherited flags. The path
 * must not be empty. Flags are first turned into FlagLine values and only then laid out, because
 * the column width depends on the longest of them.
 */
#include "cmd/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cmd/completion.h"

namespace kest::cmd {

namespace {

struct FlagLine {
  std::string name;  // sort key
  std::string left;  // "  -n, --limit int"
  std::string usage;
};

std::string typeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::String:
      return "string";
    case FlagKind::Int:
      return "int";
    case FlagKind::StringList:
      return "stringArray";
  }
  return "";
}

FlagLine flagLine(const FlagSpec& f) {
  FlagLine line;
  line.name = f.name;
  // Both prefixes are 8 characters wide, so long names line up with or without a shorthand.
  line.left = f.shorthand != 0 ? std::string("  -") + f.shorthand + ", --" : std::string("      --");
  line.left += f.name;
  if (std::string type = typeName(f.kind); !type.empty()) line.left += " " + type;
  line.usage = f.usage;
  if (!f.defaultValue.empty()) {
    line.usage += f.kind == FlagKind::String ? " (default \"" + f.defaultValue + "\")" : " (default " + f.defaultValue + ")";
  }
  return line;
}

// Sorts by name and starts the usage texts 3 spaces after the longest left part. With "  -h,
// --help" (12) and "  -n, --limit int" (17), help is followed by 17 - 12 + 3 = 8 spaces.
std::string formatFlags(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(), [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const FlagLine& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const FlagLine& l : lines) {
    out += l.left;
    out.append(width - l.left.size() + 3, ' ');
    out += l.usage;
    out += '\n';
  }
  return out;
}

// Without this, line feeds ending a description would add to the blank line before "Usage:".
std::string trimTrailing(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string helpText(const CommandPath& path) {
  const CommandSpec& cmd = *path.back();
  const std::string name = pathName(path);
  CommandPath parents(path.begin(), path.end() - 1);
  std::string useLine = parents.empty() ? cmd.use : pathName(parents) + " " + cmd.use;

  std::string out = trimTrailing(cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp);
  out += "\n\nUsage:\n";
  if (cmd.action) out += "  " + useLine + " [flags]\n";
  if (!cmd.subcommands.empty()) out += "  " + name + " [command]\n";

  if (!cmd.subcommands.empty()) {
    std::size_t width = 0;
    for (const CommandSpec& sub : cmd.subcommands) width = std::max(width, sub.Name().size());
    out += "\nAvailable Commands:\n";
    for (const CommandSpec& sub : cmd.subcommands) {
      std::string subName = sub.Name();
      out += "  " + subName + std::string(width - subName.size() + 2, ' ') + sub.shortHelp + "\n";
    }
  }

  std::vector<FlagLine> local;
  for (const FlagSpec& f : cmd.flags) local.push_back(flagLine(f));
  local.push_back(FlagLine{"help", "  -h, --help", "help for " + cmd.Name()});
  out += "\nFlags:\n" + formatFlags(std::move(local));

  std::vector<FlagLine> inherited;
  // The test runs before the decrement, so the described command itself is skipped: a path of 3
  // visits 1 and 0, a path of 1 visits nothing.
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    for (const FlagSpec& f : path[i]->flags) {
      // A flag the command defines itself hides an inherited one of the same name.
      if (f.persistent && cmd.FindFlag(f.name) == nullptr) inherited.push_back(flagLine(f));
    }
  }
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + formatFlags(std::move(inherited));

  if (!cmd.subcommands.empty()) {
    out += "\nUse \"" + name + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

}  // namespace kest::cmd
