/*
 * Turns a command line from the model into directories to make, a directory to run in and the text
 * left for the shell. prepareCommand splits the line at "&&" and carries out leading cd and mkdir
 * parts on paths alone, through readLeading and resolveRelDir. The first other part ends that
 * phase: under Bash the remainder is passed on as written, under Cmd each part goes through
 * winTranslate. No folder is made and no shell is started here; the result only describes what to
 * do.
 */
#include "agent/shellcmd.h"

#include <optional>

#include "agent/tool_support.h"
#include "base/quote.h"
#include "base/text.h"

namespace kest::agent {

namespace {

// One part of a chained line and where it starts in that line.
struct chainPart {
  std::string text;
  // Offset just past the "&&" before this part. prepareCommand uses it to cut the remainder out of
  // the original line instead of joining parts again.
  size_t begin = 0;
};

// Splits at "&&" outside quotes; a single "&", "|" or ";" stays in its part. Quotes, escapes and
// blanks are kept, so `a "b && c" && d` gives `a "b && c" ` and ` d`. There is at least one part,
// even for empty text, and an unclosed quote takes in the rest of the line.
std::vector<chainPart> splitParts(std::string_view text, ShellFlavour flavour) {
  std::vector<chainPart> parts(1);
  char quote = 0;  // the quote we are inside, or 0
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (flavour == ShellFlavour::Bash) {
      // A backslash escapes the next character outside single quotes.
      if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
        // Both characters are copied and skipped together, so `\"` opens no quote and an escaped
        // "&" cannot begin a separator.
        parts.back().text.append(text.substr(i, 2));
        ++i;
        continue;
      }
      // The other quote character is plain text inside a quote: the apostrophe in "it's" closes
      // nothing.
      if ((c == '\'' || c == '"') && (quote == 0 || quote == c)) quote = quote == 0 ? c : 0;
    } else if (c == '"') {
      // Under Cmd only the double quote protects "&&"; an apostrophe is an ordinary character.
      quote = quote == 0 ? c : 0;
    }
    if (quote == 0 && c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      parts.push_back(chainPart{"", i + 2});
      ++i;
      continue;
    }
    parts.back().text.push_back(c);
  }
  return parts;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Quote characters removed from both ends (cmd's reading of a cd argument).
std::string unquoteEnds(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// The words of a part that bash would read exactly as the agent does: no
// expansion, redirection, globbing, grouping, escape, comment or second command
// anywhere, and quotes only around a whole word. Anything else is bash's to run.
std::optional<std::vector<std::string>> plainWords(std::string_view part) {
  static constexpr std::string_view kShellChars = ";|&<>$`()*?[]{}~\\#";
  for (char c : part) {
    if (kShellChars.find(c) != std::string_view::npos) return std::nullopt;
    // A newline would separate commands, so it is left to bash; a tab is a blank. The cast keeps
    // UTF-8 bytes from looking negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    if (c == 0x7f) return std::nullopt;
  }
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [&](size_t at) { return part[at] == ' ' || part[at] == '\t'; };
  while (i < part.size()) {
    if (blank(i)) {
      ++i;
      continue;
    }
    char c = part[i];
    if (c == '\'' || c == '"') {
      size_t close = part.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view inner = part.substr(i + 1, close - i - 1);
      // A quote of the other kind inside, as in "it's", is refused along with the rest of the
      // part.
      if (inner.find_first_of("'\"") != std::string_view::npos) return std::nullopt;
      // Bash would glue `"a"b` into one word, so a closing quote has to be followed by a blank or
      // the end.
      if (close + 1 < part.size() && !blank(close + 1)) return std::nullopt;
      words.emplace_back(inner);
      i = close + 1;
      continue;
    }
    size_t end = i;
    while (end < part.size() && !blank(end)) ++end;
    std::string_view word = part.substr(i, end - i);
    // Catches quotes that start inside a word, such as a"b c".
    if (word.find_first_of("'\"") != std::string_view::npos) return std::nullopt;
    words.emplace_back(word);
    i = end;
  }
  return words;
}

// mkdir options whose meaning the agent reproduces: making parents, and telling so.
bool plainMkdirOption(std::string_view opt) {
  // Short options may be combined: "-p", "-v" and "-pv" pass, while "-m" does not and sends the
  // whole part to bash.
  if (opt == "--parents" || opt == "--verbose") return true;
  if (opt.size() < 2 || opt[0] != '-') return false;
  for (char c : opt.substr(1)) {
    if (c != 'p' && c != 'v') return false;
  }
  return true;
}

// A leading part as the agent would carry it out: a directory change, or
// directories to make. Nothing when the part is neither (or, under bash, needs
// the shell).
struct leadingPart {
  bool isCd = false;
  // Empty for a bare cd, which resolveRelDir takes as staying in the current directory.
  std::string cdArg;
  std::vector<std::string> mkdirArgs;
};

// Expects a trimmed part. Cmd is read loosely, dropping mkdir's dash options, while Bash accepts
// just what plainWords and the checks below fully understand. An empty part is not a leading part
// in either flavour.
std::optional<leadingPart> readLeading(std::string_view part, ShellFlavour flavour) {
  leadingPart out;
  if (flavour == ShellFlavour::Cmd) {
    if (part == "cd" || part.starts_with("cd ")) {
      std::string_view arg = TrimSpace(part.substr(2));
      // cmd's "cd /d <dir>" changes the drive too; the directory is what counts.
      if (arg.size() >= 2 && arg[0] == '/' && (arg[1] == 'd' || arg[1] == 'D') &&
          (arg.size() == 2 || arg[2] == ' ' || arg[2] == '\t')) {
        arg = TrimSpace(arg.substr(2));
      }
      out.isCd = true;
      out.cdArg = unquoteEnds(arg);
      return out;
    }
    if (part == "mkdir" || part.starts_with("mkdir ")) {
      std::vector<std::string> fields = Fields(part);
      for (size_t i = 1; i < fields.size(); ++i) {
        if (!fields[i].starts_with('-')) out.mkdirArgs.push_back(unquoteEnds(fields[i]));
      }
      return out;
    }
    return std::nullopt;
  }

  std::optional<std::vector<std::string>> words = plainWords(part);
  if (!words || words->empty()) return std::nullopt;
  const std::string& verb = words->front();
  if (verb == "cd") {
    // "cd a b" is bash's error to give, "cd -" and "cd -P x" its meanings to apply.
    if (words->size() > 2) return std::nullopt;
    if (words->size() == 2 && (*words)[1].starts_with('-')) return std::nullopt;
    out.isCd = true;
    if (words->size() == 2) out.cdArg = (*words)[1];
    return out;
  }
  if (verb == "mkdir") {
    for (size_t i = 1; i < words->size(); ++i) {
      const std::string& w = (*words)[i];
      if (w.starts_with('-')) {
        // An unknown option hands over the whole part, so no directory is made with a meaning
        // lost.
        if (!plainMkdirOption(w)) return std::nullopt;
        continue;
      }
      out.mkdirArgs.push_back(w);
    }
    // "mkdir" alone is bash's error to report.
    if (out.mkdirArgs.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The search resumes where the text was cut, so neighbouring matches go too. what must not be
// empty, or the loop would not end.
void removeAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// The parts without their offsets, still untrimmed.
std::vector<std::string> splitOnChain(std::string_view text, ShellFlavour flavour) {
  std::vector<std::string> out;
  for (chainPart& p : splitParts(text, flavour)) out.push_back(std::move(p.text));
  return out;
}

std::string displayDir(std::string_view dir) { return dir.empty() ? "." : std::string(dir); }

// Resolves arg against cur to a path relative to the root, by text. From "a/b", "../c" gives
// "a/c"; from "a", "../.." comes out above the root and fails.
Result<std::string> resolveRelDir(std::string_view root, std::string_view cur, std::string_view arg) {
  std::string_view a = TrimSpace(arg);
  if (a.empty() || a == ".") return std::string(cur);
  std::string p(a);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  bool absolute = false;
  if (p.starts_with('/')) {
    // An absolute path inside the project becomes relative to the root. It loses its leading slash
    // that way, so absolute is set here to keep cur from being put in front.
    if (std::optional<std::string> rel = insideRoot(root, p)) {
      p = *rel;
      absolute = true;
    }
  }
  if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
  // Any other absolute path is read from the project root: "/src" and "C:\src" both come to "src",
  // whatever cur is.
  if (p.starts_with('/')) absolute = true;
  size_t lead = p.find_first_not_of('/');
  p.erase(0, lead == std::string::npos ? p.size() : lead);
  std::string joined = absolute || cur.empty() ? p : std::string(cur) + "/" + p;
  std::string clean = cleanRelPath(joined);
  // Tested after cleaning, when a ".." that could not be cancelled stands at the front. A folder
  // called "..x" is not caught.
  if (clean == ".." || clean.starts_with("../")) {
    return Fail("cd/mkdir outside the project root is not allowed: " + Quote(a));
  }
  return clean;
}

// The comparison ignores outer blanks, so spacing alone makes no note.
void appendIfRewritten(std::vector<std::string>& notes, std::string_view given, std::string_view rewritten) {
  std::string_view g = TrimSpace(given);
  if (g == rewritten) return;
  notes.push_back("rewrote " + Quote(g) + " -> " + Quote(rewritten));
}

std::string winPath(std::string_view arg) {
  // URLs keep their slashes, since backslashes would break them.
  if (arg.starts_with("http://") || arg.starts_with("https://")) return std::string(arg);
  std::string out(arg);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Gives the cmd.exe form of one part with a note for the model. An empty Part means the command is
// dropped; prepareCommand leaves it out of the chain but still passes its note on. Verbs not
// listed go through unchanged and without a note.
Translation winTranslate(std::string_view part) {
  std::vector<std::string> fields = Fields(part);
  if (fields.empty()) return {};
  const std::string& verb = fields[0];
  std::vector<std::string> args, opts;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].starts_with('-')) {
      opts.push_back(fields[i]);
    } else {
      args.push_back(winPath(fields[i]));
    }
  }
  auto hasRecursive = [&] {
    for (const std::string& o : opts) {
      if (o.find("-r") != std::string::npos) return true;
    }
    return false;
  };
  std::string rewrote = "rewrote " + Quote(part) + " for cmd.exe";
  std::string joined = Join(args, " ");

  if (verb == "mv") {
    if (args.size() < 2) return {"", "dropped malformed mv"};
    return {"move /y " + joined, rewrote};
  }
  if (verb == "rm") {
    if (args.empty()) return {"", "dropped bare rm"};
    return {(hasRecursive() ? "rmdir /s /q " : "del /q ") + joined, rewrote};
  }
  if (verb == "cp") {
    if (args.size() < 2) return {"", "dropped malformed cp"};
    return {(hasRecursive() ? "xcopy /e /i /y " : "copy /y ") + joined, rewrote};
  }
  if (verb == "ls") return {"dir", rewrote};
  if (verb == "cat") {
    if (args.empty()) return {"", "dropped bare cat"};
    return {"type " + joined, rewrote};
  }
  if (verb == "touch") {
    if (args.empty()) return {"", "dropped bare touch"};
    // Appending nothing creates a missing file and leaves an existing one as it is.
    std::vector<std::string> each;
    // "touch a b" becomes "type nul >> a && type nul >> b".
    for (const std::string& a : args) each.push_back("type nul >> " + a);
    return {Join(each, " && "), rewrote};
  }
  // The name is taken from fields, not args, so it is not rewritten as a path. With options or
  // several names the part passes through as it is.
  if (verb == "which" && fields.size() == 2) return {"where " + fields[1], rewrote};
  std::string lower = ToLowerASCII(verb);
  // "app.exe -v" becomes ".\app.exe -v". Lower-casing serves the test alone; the name keeps its
  // spelling, and one that already has a separator is left as it is.
  if (lower.ends_with(".exe") && verb.find_first_of("\\/") == std::string::npos) {
    return {".\\" + std::string(part), ""};
  }
  return {std::string(part), ""};
}

std::string winifyInvocation(std::string_view command) {
  std::string_view c = TrimSpace(command);
  // This returns first, so "./app.exe" gets a single ".\".
  if (c.starts_with("./")) return ".\\" + std::string(c.substr(2));
  std::string_view first = c.substr(0, c.find(' '));
  std::string lower = ToLowerASCII(first);
  if (lower.ends_with(".exe") && first.find_first_of("\\/") == std::string_view::npos) return ".\\" + std::string(c);
  return std::string(c);
}

// Tracks two directories: RunDir, where this command runs, and PersistentDir, which moves only
// when no command is left to run. "cd src && make && ls" from the root gives RunDir "src",
// CommandLine "make && ls" and an unchanged PersistentDir; "cd src" alone moves both.
Result<PreparedCommand> prepareCommand(std::string_view command, std::string_view shellCwd, std::string_view root,
                                       ShellFlavour flavour) {
  std::string_view line = TrimSpace(command);
  if (line.empty()) return Fail("empty command");
  PreparedCommand out;
  out.RunDir = std::string(shellCwd);
  out.PersistentDir = std::string(shellCwd);

  std::vector<chainPart> parts = splitParts(line, flavour);
  size_t next = 0;
  for (; next < parts.size(); ++next) {
    std::string part = trimmed(parts[next].text);
    std::optional<leadingPart> lead = readLeading(part, flavour);
    if (!lead) break;
    if (lead->isCd) {
      // Resolved against RunDir, so successive cd parts build on each other. One that leaves the
      // root fails the whole line before anything is run.
      Result<std::string> dir = resolveRelDir(root, out.RunDir, lead->cdArg);
      if (!dir) return Fail(dir.error());
      // A cd that changes nothing makes no note. From "a", "cd b" is noted as "cd a/b", because
      // the path shown is relative to the root.
      if (*dir != out.RunDir) appendIfRewritten(out.Notes, part, "cd " + displayDir(*dir));
      out.RunDir = *dir;
      continue;
    }
    for (const std::string& arg : lead->mkdirArgs) {
      Result<std::string> dir = resolveRelDir(root, out.RunDir, arg);
      if (!dir) return Fail(dir.error());
      // Empty means the root itself, which needs no making.
      if (!dir->empty()) out.MkDirs.push_back(*dir);
    }
  }

  if (flavour == ShellFlavour::Bash) {
    // From here bash reads the line as the user's shell would: nothing re-joined,
    // nothing rewritten.
    std::string rest = next < parts.size() ? trimmed(line.substr(parts[next].begin)) : std::string();
    if (rest.empty()) {
      out.PersistentDir = out.RunDir;
    } else {
      out.CommandLine = std::move(rest);
    }
    return out;
  }

  std::vector<std::string> kept;
  for (; next < parts.size(); ++next) {
    std::string part = trimmed(parts[next].text);
    if (part.empty()) continue;
    Translation t = winTranslate(part);
    if (!t.Note.empty()) out.Notes.push_back(t.Note);
    if (!t.Part.empty()) kept.push_back(std::move(t.Part));
  }
  // Also reached when winTranslate dropped all that was left; the directory change then still
  // holds.
  if (kept.empty()) {
    out.PersistentDir = out.RunDir;
    return out;
  }
  out.CommandLine = Join(kept, " && ");
  removeAll(out.CommandLine, " 2>/dev/null");
  removeAll(out.CommandLine, " >/dev/null");
  return out;
}

}  // namespace kest::agent
