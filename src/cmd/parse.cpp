// The command table on top of CLI11. CLI11 stays in this file: nothing else in the
// program sees its types.
//
// CLI11 settings that make it behave like the table says:
// - fallthrough() on every subcommand, so a flag it does not know is tried on the
//   commands above it: that is how persistent flags reach the commands below. It
//   also lets a parent's local flag through, which the check after parsing refuses.
// - require_subcommand(0, 1) at every level, so that a word naming a subcommand is a
//   subcommand only where none was chosen yet ("kest do x init" gives do two
//   arguments instead of running do and init).
// - every subcommand has a catch-all positional and its argument rule is checked
//   after parsing; the root has none, so an unknown word there is an extra argument,
//   reported as an unknown command.
// CLI11 2.1 treats a bare "--" inside a subcommand and a bare "++" specially, so the
// command line is scanned first: "--" is cut off here and "++" passed through in
// disguise.
#include "cmd/parse.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace kest::cmd {

namespace {

// Stands in for a bare "++" while CLI11 parses.
constexpr std::string_view kPlusPlus = "\x1f++\x1f";

std::string restore(std::string s) { return s == kPlusPlus ? std::string("++") : s; }

// The parser objects of one command.
struct Bound {
  const CommandSpec* decl = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::pair<const FlagSpec*, CLI::Option*>> flags;
  CLI::Option* positional = nullptr;
  std::vector<Bound> children;  // in the order of decl->subcommands
};

void bind(CLI::App* app, const CommandSpec& decl, bool isRoot, Bound& b) {
  b.decl = &decl;
  b.app = app;
  app->set_help_flag("-h,--help", "help for " + decl.Name());
  app->require_subcommand(0, 1);
  if (!isRoot) app->fallthrough();
  for (const FlagSpec& f : decl.flags) {
    std::string names = f.shorthand != 0 ? std::string("-") + f.shorthand + ",--" + f.name : "--" + f.name;
    CLI::Option* opt = nullptr;
    if (f.kind == FlagKind::Bool) {
      opt = app->add_flag(names);
    } else {
      opt = app->add_option(names);
      opt->expected(1)->allow_extra_args(false);
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    b.flags.emplace_back(&f, opt);
  }
  if (!isRoot) {
    b.positional = app->add_option("args")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
  }
  b.children.resize(decl.subcommands.size());
  for (std::size_t i = 0; i < decl.subcommands.size(); ++i) {
    const CommandSpec& sub = decl.subcommands[i];
    bind(app->add_subcommand(sub.Name(), sub.shortHelp), sub, false, b.children[i]);
  }
}

// The chosen commands, root first.
std::vector<const Bound*> chosenPath(const Bound& root) {
  std::vector<const Bound*> path = {&root};
  for (;;) {
    const Bound& cur = *path.back();
    std::vector<CLI::App*> chosen = cur.app->get_subcommands();
    if (chosen.empty()) return path;
    auto it = std::find_if(cur.children.begin(), cur.children.end(),
                           [&](const Bound& c) { return c.app == chosen.front(); });
    if (it == cur.children.end()) return path;
    path.push_back(&*it);
  }
}

CommandPath specPath(const std::vector<const Bound*>& path) {
  CommandPath out;
  for (const Bound* b : path) out.push_back(b->decl);
  return out;
}

// A flag of any command on path (CLI11's fallthrough reaches them all).
const FlagSpec* findOnPath(const CommandPath& path, std::string_view name, char shorthand) {
  for (std::size_t i = path.size(); i-- > 0;) {
    for (const FlagSpec& f : path[i]->flags) {
      if (shorthand != 0 ? f.shorthand == shorthand : f.name == name) return &f;
    }
  }
  return nullptr;
}

bool takesValue(const FlagSpec* f) { return f != nullptr && f->kind != FlagKind::Bool; }
bool isSecret(const FlagSpec* f) { return takesValue(f) && f->secret; }

// The command line prepared for CLI11, with the arguments after "--" set apart.
struct Scanned {
  std::vector<std::string> tokens;
  std::vector<std::string> afterDashes;
  std::vector<ParsedCommand::SecretValue> secrets;
};

// Follows the command line the way CLI11 will read it, to find the "--" that ends
// the flags (one that is not a flag's value), to spell flag values so that CLI11
// reads them as written ("--store=" is an empty value, "-n=5" the value 5) and to
// note where the values of secret flags are.
Scanned scan(const std::vector<std::string>& args, const CommandSpec& root) {
  Scanned out;
  CommandPath path = {&root};
  auto push = [&](const std::string& s) { out.tokens.push_back(s == "++" ? std::string(kPlusPlus) : s); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasNext = i + 1 < args.size();
    if (a == "--") {
      out.afterDashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
    if (a.starts_with("--") && a.size() > 2) {
      std::size_t eq = a.find('=');
      const FlagSpec* f = findOnPath(path, std::string_view(a).substr(2, eq == std::string::npos ? a.npos : eq - 2), 0);
      if (eq == a.size() - 1 && takesValue(f)) {
        out.tokens.push_back(a.substr(0, eq));
        out.tokens.push_back("");
      } else {
        push(a);
        if (eq != std::string::npos && isSecret(f)) out.secrets.push_back({i, eq + 1});
        if (eq == std::string::npos && takesValue(f) && hasNext) {
          if (isSecret(f)) out.secrets.push_back({i + 1, 0});
          push(args[++i]);
        }
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9') && a[1] != '-') {
      if (a.size() > 2 && a[2] == '=') {
        const FlagSpec* f = findOnPath(path, "", a[1]);
        if (takesValue(f)) {
          if (isSecret(f)) out.secrets.push_back({i, 3});
          out.tokens.push_back(a.substr(0, 2));
          out.tokens.push_back(a.substr(3));
        } else {
          push(a);
        }
        continue;
      }
      push(a);
      // Grouped short flags: a value flag takes the rest of the word, or the next word.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'h') continue;  // the help flag every command has
        const FlagSpec* f = findOnPath(path, "", a[k]);
        if (f == nullptr) break;
        if (takesValue(f)) {
          if (k + 1 < a.size() && isSecret(f)) out.secrets.push_back({i, k + 1});
          if (k + 1 == a.size() && hasNext) {
            if (isSecret(f)) out.secrets.push_back({i + 1, 0});
            push(args[++i]);
          }
          break;
        }
      }
      continue;
    }
    if (const CommandSpec* sub = path.back()->FindSubcommand(a)) path.push_back(sub);
    push(a);
  }
  return out;
}

std::string flagDisplayName(const FlagSpec& f) {
  std::string s;
  if (f.shorthand != 0) s = std::string("-") + f.shorthand + ", ";
  return s + "--" + f.name;
}

// How the user wrote a flag, for messages: "-v" or "--version".
std::string spelledAs(const FlagSpec& f, const std::vector<std::string>& args) {
  const std::string longName = "--" + f.name;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == longName || a.starts_with(longName + "=")) return longName;
    if (f.shorthand != 0 && a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
        a.find(f.shorthand, 1) != std::string::npos) {
      return std::string("-") + f.shorthand;
    }
  }
  return longName;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == t) return false;
  }
  return std::nullopt;
}

Error invalidValue(const FlagSpec& f, std::string_view value, std::string_view why) {
  std::string msg = "invalid argument \"";
  msg += value;
  msg += "\" for \"" + flagDisplayName(f) + "\" flag: ";
  msg += why;
  return Error(std::move(msg));
}

Result<Invocation::Value> flagValue(const FlagSpec& f, const CLI::Option* opt) {
  Invocation::Value v;
  v.kind = f.kind;
  std::vector<std::string> given;
  for (const std::string& r : opt->results()) given.push_back(restore(r));
  v.changed = !given.empty();
  switch (f.kind) {
    case FlagKind::Bool: {
      std::string text = given.empty() ? (f.defaultValue.empty() ? "false" : f.defaultValue) : given.back();
      std::optional<bool> b = parseBool(text);
      if (!b) return Fail(invalidValue(f, text, "not a boolean"));
      v.boolean = *b;
      break;
    }
    case FlagKind::String:
      v.text = given.empty() ? f.defaultValue : given.back();
      break;
    case FlagKind::Int: {
      std::string text = given.empty() ? (f.defaultValue.empty() ? "0" : f.defaultValue) : given.back();
      std::string_view digits = text;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return Fail(invalidValue(f, text, "value out of range"));
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail(invalidValue(f, text, "not an integer"));
      }
      v.integer = n;
      break;
    }
    case FlagKind::StringList:
      v.list = std::move(given);
      break;
  }
  return v;
}

// The first word CLI11 could not place, as an unknown command or flag.
Error extrasError(const std::vector<std::string>& leftovers, const CommandPath& path) {
  std::string word = leftovers.empty() ? std::string() : restore(leftovers.front());
  if (word.size() > 1 && word[0] == '-') return Error("unknown flag: " + word.substr(0, word.find('=')));
  return Error("unknown command \"" + word + "\" for \"" + pathName(path) + "\"");
}

// "--limit: 1 required TEXT missing" -> "flag needs an argument: --limit".
Error mismatchError(const CLI::ArgumentMismatch& e) {
  std::string what = e.what();
  std::size_t colon = what.find(':');
  if (colon == std::string::npos || !what.starts_with("-")) return Error(what);
  return Error("flag needs an argument: " + what.substr(0, colon));
}

}  // namespace

Result<ParsedCommand> parseCommandLine(const std::vector<std::string>& args, const CommandSpec& root) {
  CLI::App app(root.shortHelp, root.Name());
  Bound bound;
  bind(&app, root, true, bound);

  Scanned scanned = scan(args, root);
  std::vector<std::string> reversed(scanned.tokens.rbegin(), scanned.tokens.rend());

  ParsedCommand parsed;
  parsed.secrets = std::move(scanned.secrets);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    parsed.outcome = ParsedCommand::Outcome::Help;
  } catch (const CLI::CallForAllHelp&) {
    parsed.outcome = ParsedCommand::Outcome::Help;
  } catch (const CLI::ExtrasError&) {
    return Fail(extrasError(app.remaining(true), {&root}));
  } catch (const CLI::ArgumentMismatch& e) {
    return Fail(mismatchError(e));
  } catch (const CLI::Error& e) {
    return Fail(std::string(e.what()));
  }

  const std::vector<const Bound*> chosen = chosenPath(bound);
  CommandPath path = specPath(chosen);
  if (parsed.outcome == ParsedCommand::Outcome::Help) {
    parsed.invocation = Invocation(std::move(path), {}, {});
    return parsed;
  }

  // Flags reach a command from above only when they are persistent.
  for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
    for (const auto& [flag, opt] : chosen[i]->flags) {
      if (!flag->persistent && opt->count() > 0) return Fail("unknown flag: " + spelledAs(*flag, args));
    }
  }

  // CLI11 takes a subcommand after a parent's own arguments ("kest contract x list");
  // those arguments would be lost, so refuse them.
  for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
    if (chosen[i]->positional != nullptr && chosen[i]->positional->count() > 0) {
      return Fail("unexpected argument \"" + restore(chosen[i]->positional->results().front()) +
                  "\" before the subcommand \"" + chosen[i + 1]->decl->Name() + "\"");
    }
  }

  std::map<std::string, Invocation::Value, std::less<>> values;
  for (std::size_t i = chosen.size(); i-- > 0;) {
    const bool own = i + 1 == chosen.size();
    for (const auto& [flag, opt] : chosen[i]->flags) {
      if (!own && !flag->persistent) continue;
      if (values.contains(flag->name)) continue;  // the nearest command's flag wins
      Result<Invocation::Value> v = flagValue(*flag, opt);
      if (!v) return Fail(v.error());
      values.emplace(flag->name, std::move(*v));
    }
  }

  const Bound& leaf = *chosen.back();
  if (leaf.decl == &root) {
    if (auto it = values.find("version"); it != values.end() && it->second.boolean) {
      parsed.outcome = ParsedCommand::Outcome::Version;
      parsed.invocation = Invocation(std::move(path), {}, std::move(values));
      return parsed;
    }
  }

  std::vector<std::string> positional;
  if (leaf.positional != nullptr) {
    for (const std::string& r : leaf.positional->results()) positional.push_back(restore(r));
  } else if (!scanned.afterDashes.empty()) {
    return Fail(extrasError(scanned.afterDashes, path));
  }
  positional.insert(positional.end(), scanned.afterDashes.begin(), scanned.afterDashes.end());

  if (Status ok = leaf.decl->args.Check(pathName(path), positional.size()); !ok) return Fail(ok.error());

  parsed.invocation = Invocation(std::move(path), std::move(positional), std::move(values));
  return parsed;
}

}  // namespace kest::cmd
