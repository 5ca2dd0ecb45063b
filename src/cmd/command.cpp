/*
 * Implements the lookups and checks behind the command tables. A CommandSpec tree is searched by
 * name, an ArgRule judges the number of positional arguments, and an Invocation hands parsed
 * values to the action. The typed getters share one check, so a table and an action that disagree
 * stop the process instead of yielding a default. The quiet error at the end carries its own
 * category, by which isQuietFailure tells it from other errors.
 */
#include "cmd/command.h"

#include <cstdio>
#include <cstdlib>

namespace kest::cmd {

namespace {

std::string plural(std::size_t n, std::string_view word) {
  std::string s = std::to_string(n);
  s += ' ';
  s += word;
  if (n != 1) s += 's';
  return s;
}

}  // namespace

Status ArgRule::Check(std::string_view commandPath, std::size_t count) const {
  if (!declared_) return {};
  const std::size_t min = static_cast<std::size_t>(min_);
  const bool bounded = max_ != kUnbounded;
  // For an unlimited rule the 0 is mere filler; bounded is settled before max is used.
  const std::size_t max = bounded ? static_cast<std::size_t>(max_) : 0;
  if (count >= min && (!bounded || count <= max)) return {};

  std::string msg(commandPath);
  // Has to come before the min == max case, or NoArgs would read "requires exactly 0 arguments".
  // Further down, Between(1, 3) with 5 given ends as "accepts between 1 and 3 arguments, received
  // 5".
  if (bounded && max == 0) {
    msg += " accepts no arguments";
  } else if (!bounded) {
    msg += " requires at least " + plural(min, "argument");
  } else if (min == max) {
    msg += " requires exactly " + plural(min, "argument");
  } else if (min == 0) {
    msg += " accepts at most " + plural(max, "argument");
  } else {
    msg += " accepts between " + std::to_string(min) + " and " + plural(max, "argument");
  }
  msg += ", received " + std::to_string(count);
  return Fail(std::move(msg));
}

// Without a blank, find returns npos and substr keeps the whole text.
std::string CommandSpec::Name() const { return use.substr(0, use.find(' ')); }

const CommandSpec* CommandSpec::FindSubcommand(std::string_view name) const {
  for (const CommandSpec& sub : subcommands) {
    if (sub.Name() == name) return &sub;
  }
  return nullptr;
}

const FlagSpec* CommandSpec::FindFlag(std::string_view name) const {
  for (const FlagSpec& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string pathName(const CommandPath& path) {
  std::string s;
  for (const CommandSpec* c : path) {
    if (!s.empty()) s += ' ';
    s += c->Name();
  }
  return s;
}

const Invocation::Value& Invocation::get(std::string_view flag, FlagKind kind) const {
  auto it = values_.find(flag);
  if (it == values_.end() || it->second.kind != kind) {
    std::fprintf(stderr, "kest: internal error: command \"%s\" has no %s flag --%.*s\n", pathName(path_).c_str(),
                 it == values_.end() ? "such" : "such-typed", static_cast<int>(flag.size()), flag.data());
    std::abort();
  }
  return it->second;
}

bool Invocation::Bool(std::string_view flag) const { return get(flag, FlagKind::Bool).boolean; }
const std::string& Invocation::String(std::string_view flag) const { return get(flag, FlagKind::String).text; }
std::int64_t Invocation::Int(std::string_view flag) const { return get(flag, FlagKind::Int).integer; }
const std::vector<std::string>& Invocation::Strings(std::string_view flag) const {
  return get(flag, FlagKind::StringList).list;
}
bool Invocation::Changed(std::string_view flag) const {
  auto it = values_.find(flag);
  // An unknown flag counts as unchanged here, with no abort as in get.
  return it != values_.end() && it->second.changed;
}

namespace {

class quietCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kest.quiet"; }
  std::string message(int) const override { return "reported on standard output"; }
};

const quietCategory& quiet() {
  // Error categories compare by address, so one shared instance is what makes isQuietFailure work.
  static const quietCategory category;
  return category;
}

}  // namespace

Error quietFailure(std::string_view why) { return Error(std::string(why), std::error_code(1, quiet())); }

bool isQuietFailure(const Error& e) { return e.code().category() == quiet(); }

}  // namespace kest::cmd
