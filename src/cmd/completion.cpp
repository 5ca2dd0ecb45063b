/*
 * Turns the command table into completion scripts for bash, zsh and fish. allNodes flattens the
 * tree into pairs of path and key, and each generator writes lookup data per key along with a
 * fixed script body. At completion time that body walks the words before the cursor, rebuilds the
 * key from the subcommand names it meets and looks up what to offer. The key format must therefore
 * agree between data and script: names joined by one blank, empty at the root.
 */
#include "cmd/completion.h"

#include <utility>
#include <vector>

namespace kest::cmd {

namespace {

struct Node {
  std::string key;  // the command path below the root, e.g. "memory search"; "" for the root
  CommandPath path;
};

// Visits a command before its subcommands, giving keys such as "", "memory", "memory search". The
// paths hold pointers into the table, so root must outlive the nodes.
void collect(CommandPath path, std::string key, std::vector<Node>& out) {
  out.push_back(Node{key, path});
  for (const CommandSpec& sub : path.back()->subcommands) {
    CommandPath child = path;
    child.push_back(&sub);
    collect(std::move(child), key.empty() ? sub.Name() : key + " " + sub.Name(), out);
  }
}

std::vector<Node> allNodes(const CommandSpec& root) {
  std::vector<Node> nodes;
  collect({&root}, "", nodes);
  return nodes;
}

// Single-quoted for POSIX shells and zsh.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // POSIX single quotes allow no escapes inside, so this closes the string, adds an escaped
      // quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Single-quoted for fish, where \\ and \' are escapes inside single quotes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out += "'";
  return out;
}

// The spellings of a flag: "--name" and, when it has one, "-c".
std::vector<std::string> spellings(const FlagSpec& f) {
  std::vector<std::string> s = {"--" + f.name};
  if (f.shorthand != 0) s.push_back(std::string("-") + f.shorthand);
  return s;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> subcommandNames(const CommandSpec& cmd) {
  std::vector<std::string> names;
  for (const CommandSpec& sub : cmd.subcommands) names.push_back(sub.Name());
  return names;
}

std::vector<std::string> flagWords(const CommandPath& path, bool valuesOnly) {
  std::vector<std::string> words;
  for (const FlagSpec* f : visibleFlags(path)) {
    // Boolean flags take no following word, so the value list leaves them out; the scripts use
    // that list to decide which word to skip.
    if (valuesOnly && f->kind == FlagKind::Bool) continue;
    for (std::string& s : spellings(*f)) words.push_back(std::move(s));
  }
  if (!valuesOnly) {
    words.push_back("--help");
    words.push_back("-h");
  }
  return words;
}

// A shell function body: case "$1" in "<key>") <line per node> ;; esac.
template <typename LineFn>
std::string caseFunction(const std::string& name, const std::vector<Node>& nodes, LineFn line) {
  std::string out = name + "() {\n    case \"$1\" in\n";
  for (const Node& n : nodes) {
    std::string body = line(n);
    // A node with no words gets no case, and the shell function then prints nothing for that key.
    if (body.empty()) continue;
    out += "        " + shQuote(n.key) + ") " + body + " ;;\n";
  }
  out += "    esac\n}\n\n";
  return out;
}

}  // namespace

std::vector<const FlagSpec*> visibleFlags(const CommandPath& path) {
  std::vector<const FlagSpec*> flags;
  auto seen = [&](const std::string& name) {
    for (const FlagSpec* f : flags) {
      if (f->name == name) return true;
    }
    return false;
  };
  // Runs from the last command back to the root, so the nearest flag wins when a name repeats. For
  // a path of three, i goes 2, 1, 0, and only i = 2 contributes flags that are not persistent.
  for (std::size_t i = path.size(); i-- > 0;) {
    for (const FlagSpec& f : path[i]->flags) {
      bool own = i + 1 == path.size();
      if ((own || f.persistent) && !seen(f.name)) flags.push_back(&f);
    }
  }
  return flags;
}

std::string bashCompletion(const CommandSpec& root) {
  const std::vector<Node> nodes = allNodes(root);
  std::string out = "# bash completion for kest\n# Load it with: source <(kest completion bash)\n\n";
  out += caseFunction("__kest_subcommands", nodes, [](const Node& n) {
    std::string words = joinWords(subcommandNames(*n.path.back()));
    return words.empty() ? std::string() : "echo " + shQuote(words);
  });
  out += caseFunction("__kest_flags", nodes, [](const Node& n) { return "echo " + shQuote(joinWords(flagWords(n.path, false))); });
  out += caseFunction("__kest_value_flags", nodes, [](const Node& n) {
    std::string words = joinWords(flagWords(n.path, true));
    return words.empty() ? std::string() : "echo " + shQuote(words);
  });
  // Bash by default splits words at =, so --name=x arrives as --name, = and x. The flag case sees
  // the = that follows and sets no skip; the = case then skips x. Skipping at the flag instead
  // would spend the skip on = and leave x to be taken for a subcommand. An empty COMPREPLY, after
  // -- or where a flag value is due, lets -o default offer file names.
  out += R"SH(__kest_has() {
    [[ " $1 " == *" $2 "* ]]
}

_kest() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
    local cmdpath="" word i skip=0
    COMPREPLY=()
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word="${COMP_WORDS[i]}"
        if (( skip > 0 )); then
            skip=$((skip - 1))
            continue
        fi
        case "$word" in
            --) return 0 ;;
            =) skip=1; continue ;;
            -*=*) continue ;;
            -*)
                if __kest_has "$(__kest_value_flags "$cmdpath")" "$word" && [[ "${COMP_WORDS[i+1]}" != "=" ]]; then
                    skip=1
                fi
                continue ;;
        esac
        if __kest_has "$(__kest_subcommands "$cmdpath")" "$word"; then
            cmdpath="${cmdpath:+$cmdpath }$word"
        fi
    done
    if [[ "$cur" == "=" || "$prev" == "=" ]] || __kest_has "$(__kest_value_flags "$cmdpath")" "$prev"; then
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=( $(compgen -W "$(__kest_flags "$cmdpath")" -- "$cur") )
    else
        COMPREPLY=( $(compgen -W "$(__kest_subcommands "$cmdpath")" -- "$cur") )
    fi
    return 0
}

complete -o default -F _kest kest
)SH";
  return out;
}

std::string zshCompletion(const CommandSpec& root) {
  const std::vector<Node> nodes = allNodes(root);
  std::string out = "#compdef kest\n# zsh completion for kest\n# Load it with: source <(kest completion zsh)\n\n";
  out += caseFunction("__kest_subcommands", nodes, [](const Node& n) {
    std::string body;
    // One name:description entry per line, because the script splits the output at newlines and
    // _describe takes the text before the colon as the candidate.
    for (const CommandSpec& sub : n.path.back()->subcommands) body += " " + shQuote(sub.Name() + ":" + sub.shortHelp);
    return body.empty() ? std::string() : "print -rl --" + body;
  });
  out += caseFunction("__kest_flags", nodes, [](const Node& n) {
    std::string body;
    for (const FlagSpec* f : visibleFlags(n.path)) {
      for (const std::string& s : spellings(*f)) body += " " + shQuote(s + ":" + f->usage);
    }
    body += " " + shQuote("--help:help for " + n.path.back()->Name());
    body += " " + shQuote("-h:help for " + n.path.back()->Name());
    return "print -rl --" + body;
  });
  out += caseFunction("__kest_value_flags", nodes, [](const Node& n) {
    std::string words = joinWords(flagWords(n.path, true));
    return words.empty() ? std::string() : "print -r -- " + shQuote(words);
  });
  // Counting starts at 2 because words[1] is the program name. Zsh leaves --name=x as one word, so
  // no separate = case is needed. The (b) flag quotes pattern characters in the typed word, so a *
  // can't match some subcommand's entry. At the end, an autoloaded file is itself running as the
  // completion function and must call _kest for the current request, whereas a sourced one only
  // registers it.
  out += R"SH(_kest() {
    local cmdpath="" word i skip=0 cur="${words[CURRENT]}" prev="${words[CURRENT-1]}"
    local -a values candidates
    for (( i = 2; i < CURRENT; i++ )); do
        word="${words[i]}"
        if (( skip )); then
            skip=0
            continue
        fi
        case "$word" in
            --) _files; return ;;
            -*=*) continue ;;
            -*)
                values=(${=$(__kest_value_flags "$cmdpath")})
                if (( ${values[(Ie)$word]} )); then
                    skip=1
                fi
                continue ;;
        esac
        candidates=(${(f)"$(__kest_subcommands "$cmdpath")"})
        if (( ${candidates[(I)${(b)word}:*]} )); then
            cmdpath="${cmdpath:+$cmdpath }$word"
        fi
    done
    values=(${=$(__kest_value_flags "$cmdpath")})
    if (( CURRENT > 2 && ${values[(Ie)$prev]} )); then
        _files
        return
    fi
    if [[ "$cur" == -* ]]; then
        candidates=(${(f)"$(__kest_flags "$cmdpath")"})
        _describe -t flags 'kest flag' candidates
    else
        candidates=(${(f)"$(__kest_subcommands "$cmdpath")"})
        if (( ${#candidates} )); then
            _describe -t commands 'kest command' candidates
        fi
        _files
    fi
}

if [[ "${zsh_eval_context[-1]}" == loadautofunc ]]; then
    _kest "$@"
else
    compdef _kest kest
fi
)SH";
  return out;
}

std::string fishCompletion(const CommandSpec& root) {
  const std::vector<Node> nodes = allNodes(root);
  std::string out = "# fish completion for kest\n# Load it with: kest completion fish | source\n\n";
  out += "set -g __kest_paths";
  for (const Node& n : nodes) {
    if (!n.key.empty()) out += " " + fishQuote(n.key);
  }
  out += "\nset -g __kest_value_flags";
  for (const Node& n : nodes) {
    // Ties each flag to its command in one flat list: --name under memory search becomes "memory
    // search|--name", so taking a value under one command says nothing about another.
    for (const std::string& w : flagWords(n.path, true)) out += " " + fishQuote(n.key + "|" + w);
  }
  // The walk sees the tokens before the cursor, without the program name. A word joins the path
  // only if the longer path is listed, so one that names no subcommand leaves it unchanged.
  out += R"SH(

function __kest_cmdpath
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cmdpath
    set -l skip 0
    for t in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case '--'
                break
            case '-*=*'
                continue
            case '-*'
                if contains -- (string join ' ' $cmdpath)"|$t" $__kest_value_flags
                    set skip 1
                end
                continue
        end
        if contains -- (string join ' ' $cmdpath $t) $__kest_paths
            set -a cmdpath $t
        end
    end
    string join ' ' $cmdpath
end

function __kest_at
    set -l current (__kest_cmdpath)
    test "$current" = "$argv[1]"
end

)SH";
  for (const Node& n : nodes) {
    // Limits a completion to the exact command path; without it fish would offer each subcommand
    // and flag everywhere.
    const std::string cond = fishQuote("__kest_at \"" + n.key + "\"");
    for (const CommandSpec& sub : n.path.back()->subcommands) {
      out += "complete -c kest -n " + cond + " -a " + fishQuote(sub.Name()) + " -d " + fishQuote(sub.shortHelp) + "\n";
    }
    for (const FlagSpec* f : visibleFlags(n.path)) {
      out += "complete -c kest -n " + cond;
      if (f->shorthand != 0) out += std::string(" -s ") + f->shorthand;
      out += " -l " + f->name;
      // -r makes fish expect a value after the flag; file names stay on offer because -f is not
      // given.
      if (f->kind != FlagKind::Bool) out += " -r";
      out += " -d " + fishQuote(f->usage) + "\n";
    }
    out += "complete -c kest -n " + cond + " -s h -l help -d " + fishQuote("help for " + n.path.back()->Name()) + "\n";
  }
  return out;
}

}  // namespace kest::cmd
