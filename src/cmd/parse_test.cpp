/*
 * Checks the command line parser against the program's real command table, so a changed flag,
 * default or argument rule there can fail a test here. The cases go through two helpers, one for
 * lines that must parse and one for lines that must fail, or call the parser directly where its
 * whole result matters. The later tests check the table itself: its order, and that each command
 * can be reached and has help.
 */
#include "cmd/parse.h"

#include <gtest/gtest.h>

#include "cmd/help.h"
#include "cmd/tree.h"

namespace kest::cmd {
namespace {

using Args = std::vector<std::string>;

// A failed parse is recorded as a test failure but does not stop the caller, which goes on with an
// empty ParsedCommand; the first message in the output is then the one that counts.
ParsedCommand mustParse(const Args& args) {
  Result<ParsedCommand> p = parseCommandLine(args, commandTree());
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : ParsedCommand{};
}

// A line that parses by mistake yields a text that matches no expected message, so the comparison
// fails instead of reading a missing error.
std::string parseError(const Args& args) {
  Result<ParsedCommand> p = parseCommandLine(args, commandTree());
  return p ? "(no error)" : p.error().message();
}

TEST(ParseTest, FlagsAndArgumentsReachTheInvocation) {
  ParsedCommand p = mustParse({"memory", "search", "--store", "s.json", "-n", "3", "--collection", "c", "--from", "p",
                               "--all-projects", "--json", "a", "b"});
  const Invocation& in = p.invocation;
  ASSERT_EQ(p.outcome, ParsedCommand::Outcome::Run);
  EXPECT_EQ(pathName(in.Path()), "kest memory search");
  EXPECT_EQ(in.String("store"), "s.json");
  // Values are stored under the flag's long name, so what was given as -n is read as limit.
  EXPECT_EQ(in.Int("limit"), 3);
  EXPECT_EQ(in.String("collection"), "c");
  EXPECT_EQ(in.String("from"), "p");
  EXPECT_TRUE(in.Bool("all-projects"));
  EXPECT_TRUE(in.Bool("json"));
  EXPECT_EQ(in.Args(), (Args{"a", "b"}));
}

TEST(ParseTest, DefaultsWhenFlagsAreAbsent) {
  const Invocation in = mustParse({"memory", "context", "q"}).invocation;
  EXPECT_EQ(in.Int("limit"), 6);
  EXPECT_EQ(in.Int("max-chars"), 12000);
  EXPECT_EQ(in.String("store"), "");
  EXPECT_FALSE(in.Bool("all-projects"));
  // Changed tells a default from a given value: it is set only when the flag occurred on the
  // command line.
  EXPECT_FALSE(in.Changed("limit"));
  EXPECT_FALSE(in.Has("json"));  // search's flag, not context's

  EXPECT_EQ(mustParse({"models"}).invocation.Int("limit"), 40);
  EXPECT_EQ(mustParse({"memory", "import", "f.zip"}).invocation.String("format"), "auto");
  EXPECT_EQ(mustParse({"memory", "import", "f.zip"}).invocation.String("collection"), "default");
  EXPECT_EQ(mustParse({"export-learning"}).invocation.String("output"), ".");
  EXPECT_EQ(mustParse({"browser", "install"}).invocation.String("extension-id"), "mdecpphfongendicbampfplllgbmeokj");
}

TEST(ParseTest, PersistentFlagsOnEitherSideOfTheSubcommand) {
  // The same flag before, between and after the command words must give one result, since a
  // persistent flag of the root is accepted at each level below it.
  for (const Args& args : {Args{"--model", "m", "config", "model"}, Args{"config", "--model", "m", "model"},
                           Args{"config", "model", "--model=m"}}) {
    const Invocation in = mustParse(args).invocation;
    EXPECT_EQ(pathName(in.Path()), "kest config model");
    EXPECT_EQ(in.String("model"), "m");
    EXPECT_TRUE(in.Args().empty());
  }
  EXPECT_EQ(mustParse({"memory", "--store", "x", "stats"}).invocation.String("store"), "x");
  EXPECT_EQ(mustParse({"browser", "host", "--store", "y"}).invocation.String("store"), "y");
  EXPECT_EQ(mustParse({"mcp", "--store", "z", "--provider", "ollama"}).invocation.String("provider"), "ollama");
}

TEST(ParseTest, ValueSpellings) {
  struct Case {
    Args args;
    std::string flag;
    std::string want;
  };
  // The scan splits a trailing "=" into the flag and an empty word, and takes the word after a
  // value flag as its value whatever it looks like. Only the first "=" separates, so --from=a=b
  // gives a=b.
  const Case cases[] = {
      {{"memory", "search", "--store=", "q"}, "store", ""},
      {{"memory", "search", "--store", "", "q"}, "store", ""},
      {{"memory", "search", "--from=a=b", "q"}, "from", "a=b"},
      {{"memory", "search", "--from", "++", "q"}, "from", "++"},
      {{"memory", "search", "--from", "-x", "q"}, "from", "-x"},
      {{"do", "--dir", "init", "x"}, "dir", "init"},  // a value, not the init command
      {{"export-learning", "-o=out"}, "output", "out"},
      {{"export-learning", "-oout"}, "output", "out"},
      {{"export-learning", "-o", "a", "-o", "b"}, "output", "b"},  // the last one wins
  };
  for (const Case& c : cases) {
    const Invocation in = mustParse(c.args).invocation;
    EXPECT_EQ(in.String(c.flag), c.want) << c.args.size();
    // An empty value equals the default of store, so only Changed shows that the flag was really
    // given.
    EXPECT_TRUE(in.Changed(c.flag));
  }
  struct IntCase {
    Args args;
    std::int64_t want;
  };
  // Digits may be attached to -n or follow "="; the scan turns -n=4 into the two words -n and 4.
  // The plus in +7 is removed before conversion, because std::from_chars does not accept one.
  const IntCase ints[] = {
      {{"models", "--limit", "-5"}, -5},
      {{"models", "--limit=+7"}, 7},
      {{"memory", "search", "-n5", "q"}, 5},
      {{"memory", "search", "-n=4", "q"}, 4},
      {{"models", "--limit", "1", "--limit", "2"}, 2},
  };
  for (const IntCase& c : ints) EXPECT_EQ(mustParse(c.args).invocation.Int("limit"), c.want);
  EXPECT_FALSE(mustParse({"models", "--all=false"}).invocation.Bool("all"));
  // The last occurrence decides for switches too: the bare --all means true, then 0 turns it off.
  EXPECT_FALSE(mustParse({"models", "--all", "--all=0"}).invocation.Bool("all"));
  EXPECT_TRUE(mustParse({"models", "--all=T"}).invocation.Bool("all"));
}

TEST(ParseTest, ListFlagsGrowByOccurrence) {
  const Invocation in =
      mustParse({"contract", "--success", "a", "--success", "b,c", "--check=make test", "intent", "--deny", "x"})
          .invocation;
  // Each occurrence adds exactly one entry and commas do not split it, so two flags give two
  // entries and "b,c" stays whole.
  EXPECT_EQ(in.Strings("success"), (Args{"a", "b,c"}));
  EXPECT_EQ(in.Strings("check"), (Args{"make test"}));
  EXPECT_EQ(in.Strings("allow"), Args{});
  EXPECT_EQ(in.Strings("deny"), (Args{"x"}));
  EXPECT_EQ(in.Args(), (Args{"intent"}));
}

TEST(ParseTest, ArgumentsThatLookSpecial) {
  struct Case {
    Args args;
    std::string path;
    Args want;
  };
  // Only the first "--" ends the flags; a second one is kept as an argument. A lone "-" and a dash
  // followed by a digit are not read as short flags, and "++" comes back as written after its
  // disguise during parsing. A word that names a command elsewhere is a plain argument once the
  // chosen command has no such subcommand.
  const Case cases[] = {
      {{"memory", "search", "--", "-n", "--json"}, "kest memory search", {"-n", "--json"}},
      {{"memory", "search", "a", "--", "--", "b"}, "kest memory search", {"a", "--", "b"}},
      {{"do", "++"}, "kest do", {"++"}},
      {{"memory", "search", "a", "++", "b"}, "kest memory search", {"a", "++", "b"}},
      {{"memory", "search", "-", "-5"}, "kest memory search", {"-", "-5"}},
      {{"memory", "search", "import"}, "kest memory search", {"import"}},
      {{"init", "do"}, "kest init", {"do"}},  // one subcommand per level
      {{"contract", "list", "show"}, "kest contract list", {"show"}},
      {{"connect", "codex", "codex", "cursor"}, "kest connect", {"codex", "codex", "cursor"}},
      {{"help", "memory", "search"}, "kest help", {"memory", "search"}},
      {{"memory", "search", ""}, "kest memory search", {""}},
  };
  for (const Case& c : cases) {
    const Invocation in = mustParse(c.args).invocation;
    EXPECT_EQ(pathName(in.Path()), c.path);
    EXPECT_EQ(in.Args(), c.want) << c.path;
  }
}

// Where the API key was written, so that it can be overwritten in argv: as its own
// word, after "=", and not where the same text is another flag's value or an
// argument.
TEST(ParseTest, SecretValuesAreLocated) {
  using Secret = ParsedCommand::SecretValue;
  struct Case {
    Args args;
    std::vector<Secret> want;
  };
  // The first number is the word's index in the original args, not in the list rewritten for
  // CLI11; the second is where the value starts. In --api-key=k1 the name with its dashes takes 9
  // characters and "=" sits at offset 9, so the value starts at 10. A value in its own word starts
  // at 0.
  const Case cases[] = {
      {{"--api-key", "k1", "models"}, {{1, 0}}},
      {{"models", "--api-key=k1"}, {{1, 10}}},
      {{"do", "--api-key", "a", "--api-key=b", "task"}, {{2, 0}, {3, 10}}},
      {{"do", "--model", "--api-key", "task"}, {}},  // the model's value
      {{"do", "--", "--api-key=k"}, {}},             // an argument of do
      {{"memory", "search", "q", "--api-key", "k"}, {{4, 0}}},  // persistent: reaches every command
      {{"models", "--api-key="}, {}},                // nothing to hide
  };
  for (const Case& c : cases) {
    Result<ParsedCommand> p = parseCommandLine(c.args, commandTree());
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    ASSERT_TRUE(p.has_value()) << line << ": " << p.error().message();
    // The sizes must match before the loop indexes both lists, so a mismatch ends the test here.
    ASSERT_EQ(p->secrets.size(), c.want.size()) << line;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p->secrets[i].arg, c.want[i].arg) << line;
      EXPECT_EQ(p->secrets[i].offset, c.want[i].offset) << line;
    }
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    Args args;
    std::string want;
  };
  // Messages are compared whole, so wording and quoting are part of the contract. After -n the
  // "--" is taken as the value, hence the integer error. The twenty nines exceed 64 bits and are
  // reported as out of range, not as malformed. A local flag of a parent is refused below it, and
  // the message repeats the spelling used: -v or --version.
  const Case cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"kest\""},
      {{"--provider", "x", "foo"}, "unknown command \"foo\" for \"kest\""},
      {{"++"}, "unknown command \"++\" for \"kest\""},
      {{"models", "--bogus=1"}, "unknown flag: --bogus"},
      {{"models", "-x"}, "unknown flag: -x"},
      {{"contract", "--success"}, "flag needs an argument: --success"},
      {{"memory", "search", "-n", "--", "q"}, "invalid argument \"--\" for \"-n, --limit\" flag: not an integer"},
      {{"models", "--limit", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--limit\" flag: value out of range"},
      {{"models", "--limit="}, "invalid argument \"\" for \"--limit\" flag: not an integer"},
      {{"contract", "--success", "x", "list"}, "unknown flag: --success"},
      {{"contract", "x", "list"}, "unexpected argument \"x\" before the subcommand \"list\""},
      {{"config", "permission", "a", "b"}, "kest config permission accepts at most 1 argument, received 2"},
      {{"browser", "install", "x"}, "kest browser install accepts no arguments, received 1"},
      {{"memory", "source"}, "kest memory source accepts between 1 and 2 arguments, received 0"},
      {{"completion", "bash", "x"}, "kest completion bash accepts no arguments, received 1"},
      {{"-v", "models"}, "unknown flag: -v"},
      {{"models", "--version"}, "unknown flag: --version"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.args), c.want);
}

TEST(ParseTest, HelpAndVersion) {
  // Help is returned before the argument rule is checked, so the words after -h cannot cause an
  // error.
  ParsedCommand help = mustParse({"models", "-h", "a", "b"});
  EXPECT_EQ(help.outcome, ParsedCommand::Outcome::Help);
  EXPECT_EQ(pathName(help.invocation.Path()), "kest models");
  // Help given at the root still describes the deepest command named after it.
  EXPECT_EQ(pathName(mustParse({"--help", "memory", "stats"}).invocation.Path()), "kest memory stats");
  // After "--" it is only an argument.
  EXPECT_EQ(mustParse({"memory", "search", "--", "--help"}).outcome, ParsedCommand::Outcome::Run);

  EXPECT_EQ(mustParse({"-v"}).outcome, ParsedCommand::Outcome::Version);
  EXPECT_EQ(mustParse({"--provider", "x", "--version"}).outcome, ParsedCommand::Outcome::Version);
  // An empty command line is a run of the root itself, whose path has one entry.
  EXPECT_EQ(mustParse({}).outcome, ParsedCommand::Outcome::Run);
  EXPECT_EQ(mustParse({}).invocation.Path().size(), 1u);
}

TEST(ParseTest, InvocationRefusesFlagsTheCommandLacks) {
  const Invocation in = mustParse({"memory", "stats"}).invocation;
  // Asking for an unknown flag, or for a known one as another type, ends the process with a
  // message, so a misspelled name in an action cannot pass as a default. The death test runs the
  // call in a child process.
  EXPECT_DEATH((void)in.String("nope"), "has no such flag --nope");
  EXPECT_DEATH((void)in.Int("store"), "has no such-typed flag --store");
}

TEST(TreeTest, RegistrationOrder) {
  std::vector<std::string> names;
  for (const CommandSpec& c : commandTree().subcommands) names.push_back(c.Name());
  // The whole list is compared in order, so adding, removing or moving a top-level command needs a
  // change here.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "model", "models", "contract", "init", "export-learning",
                                             "rollback", "history", "do", "memory", "mcp", "connect", "disconnect",
                                             "browser", "completion", "help"}));
}

// Every command of the table is reachable, and its help names its usage.
TEST(TreeTest, EveryCommandParsesAndHasHelp) {
  // A local struct with a static function lets the visit call itself by name. The walk is depth
  // first, and words holds the names typed so far without the root's.
  struct Walk {
    static void visit(const CommandPath& path, Args words) {
      ParsedCommand p = mustParse([&] {
        Args a = words;
        // Asking for help keeps commands that require arguments from failing when only their names
        // are given.
        a.push_back("--help");
        return a;
      }());
      EXPECT_EQ(p.outcome, ParsedCommand::Outcome::Help);
      // Paths hold pointers to the specs, so this also requires commandTree to return the same
      // table on each call, not a fresh copy.
      EXPECT_EQ(p.invocation.Path(), path) << pathName(path);
      std::string help = helpText(path);
      EXPECT_NE(help.find("Usage:\n"), std::string::npos) << pathName(path);
      EXPECT_NE(help.find("-h, --help"), std::string::npos) << pathName(path);
      for (const CommandSpec& sub : path.back()->subcommands) {
        CommandPath child = path;
        child.push_back(&sub);
        Args w = words;
        w.push_back(sub.Name());
        visit(child, w);
      }
    }
  };
  Walk::visit({&commandTree()}, {});
}

}  // namespace
}  // namespace kest::cmd
