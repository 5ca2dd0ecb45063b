// The plain description of kest's command line: commands, their flags and argument
// rules, and what an action receives once the parser has done its work. Nothing here
// knows about the parser library; parse.cpp turns these tables into a parser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::cmd {

enum class FlagKind {
  Bool,
  String,
  Int,
  StringList,  // grows by one element per occurrence
};

struct FlagSpec {
  std::string name;       // long name, without the dashes
  char shorthand = 0;     // 0: none
  FlagKind kind = FlagKind::Bool;
  std::string usage;
  std::string defaultValue;  // text form ("40", "auto"); "" for none
  bool persistent = false;   // also a flag of every command below this one
  // The value is a credential: once parsed, it is overwritten in the process's own
  // argument words, so that `ps` and /proc/<pid>/cmdline no longer show it.
  bool secret = false;
};

// How many positional arguments a command takes.
class ArgRule {
 public:
  // No rule declared: the action gets whatever was given.
  static constexpr ArgRule Unchecked() { return ArgRule(0, kUnbounded, false); }
  static constexpr ArgRule NoArgs() { return ArgRule(0, 0, true); }
  static constexpr ArgRule Any() { return ArgRule(0, kUnbounded, true); }
  static constexpr ArgRule AtMost(int n) { return ArgRule(0, n, true); }
  static constexpr ArgRule Exactly(int n) { return ArgRule(n, n, true); }
  static constexpr ArgRule AtLeast(int n) { return ArgRule(n, kUnbounded, true); }
  static constexpr ArgRule Between(int lo, int hi) { return ArgRule(lo, hi, true); }

  bool declared() const { return declared_; }
  // Fails with a message naming the command (e.g. "kest models") when the count
  // breaks the rule.
  Status Check(std::string_view commandPath, std::size_t count) const;

 private:
  static constexpr int kUnbounded = -1;
  constexpr ArgRule(int min, int max, bool declared) : min_(min), max_(max), declared_(declared) {}
  int min_;
  int max_;  // kUnbounded: no upper limit
  bool declared_;
};

class Invocation;
using Action = std::function<Status(const Invocation&)>;

struct CommandSpec {
  std::string use = {};        // "search <query>": the first word is the name
  std::string shortHelp = {};  // one line for command lists
  std::string longHelp = {};   // shown at the top of the command's help; shortHelp when empty
  ArgRule args = ArgRule::Unchecked();
  std::vector<FlagSpec> flags = {};
  Action action = {};  // empty: invoking the command prints its help
  std::vector<CommandSpec> subcommands = {};

  std::string Name() const;
  const CommandSpec* FindSubcommand(std::string_view name) const;
  const FlagSpec* FindFlag(std::string_view name) const;
};

// A command path from the root, e.g. {root, memory, search}.
using CommandPath = std::vector<const CommandSpec*>;
// "kest memory search".
std::string pathName(const CommandPath& path);

// What an action gets: the command path, its positional arguments and the values of
// every flag it has (its own and the persistent flags of the commands above it).
// Asking for a flag the command does not have, or with the wrong type, is a
// programming error and aborts.
class Invocation {
 public:
  struct Value {
    FlagKind kind = FlagKind::Bool;
    bool changed = false;  // given on the command line
    bool boolean = false;
    std::int64_t integer = 0;
    std::string text;
    std::vector<std::string> list;
  };

  Invocation() = default;
  Invocation(CommandPath path, std::vector<std::string> args, std::map<std::string, Value, std::less<>> values)
      : path_(std::move(path)), args_(std::move(args)), values_(std::move(values)) {}

  const CommandPath& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }

  bool Bool(std::string_view flag) const;
  const std::string& String(std::string_view flag) const;
  std::int64_t Int(std::string_view flag) const;
  const std::vector<std::string>& Strings(std::string_view flag) const;
  bool Changed(std::string_view flag) const;
  bool Has(std::string_view flag) const { return values_.find(flag) != values_.end(); }

 private:
  const Value& get(std::string_view flag, FlagKind kind) const;

  CommandPath path_;
  std::vector<std::string> args_;
  std::map<std::string, Value, std::less<>> values_;
};

// The error of a command that has already said everything on standard output (the
// headless run's "RESULT: NOT VERIFIED"): the process still ends with status 1,
// but nothing is printed for it. why is its text for callers that show errors.
Error quietFailure(std::string_view why);
bool isQuietFailure(const Error& e);

}  // namespace kest::cmd
