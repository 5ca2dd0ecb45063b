// The command line as a user meets it: the built kest binary run as a process, with
// HOME pointed at an empty temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/kest_home.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

const char kPlainBanner[] =
    "\n"
    "  ██╗  ██╗███████╗███████╗████████╗\n"
    "  ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝\n"
    "  █████╔╝ █████╗  ███████╗   ██║   \n"
    "  ██╔═██╗ ██╔══╝  ╚════██║   ██║   \n"
    "  ██║  ██╗███████╗███████║   ██║   \n"
    "  ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   \n"
    "  shared local memory for every AI\n";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)"; }

  std::vector<std::string> env() const { return h_.env(); }

  ProcessResult kest(std::vector<std::string> args, std::string_view input = {}) const {
    return h_.kest(std::move(args), input);
  }

  KestHome h_;
  const fs::path home_ = h_.path();
};

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST_F(CliTest, VersionPrintsPlainBannerAndVersionLine) {
  for (const char* flag : {"--version", "-v"}) {
    ProcessResult r = kest({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, std::string(kPlainBanner) + "\nkest version 0.10.0-alpha.7\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// Every parser error: its message alone on standard error, nothing on standard
// output, status 1.
TEST_F(CliTest, ParserErrorsAreOneLineOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nosuchcommand"}, "unknown command \"nosuchcommand\" for \"kest\""},
      {{"nosuchcommand", "--help-me"}, "unknown command \"nosuchcommand\" for \"kest\""},
      {{"--", "models"}, "unknown command \"models\" for \"kest\""},
      {{"models", "a", "b"}, "kest models accepts at most 1 argument, received 2"},
      {{"memory", "stats", "x"}, "kest memory stats accepts no arguments, received 1"},
      {{"mcp", "extra"}, "kest mcp accepts no arguments, received 1"},
      {{"do", "x", "init"}, "kest do requires exactly 1 argument, received 2"},
      {{"do"}, "kest do requires exactly 1 argument, received 0"},
      {{"memory", "search"}, "kest memory search requires at least 1 argument, received 0"},
      {{"memory", "source", "a", "b", "c"}, "kest memory source accepts between 1 and 2 arguments, received 3"},
      {{"memory", "import", "--", "a", "b"}, "kest memory import requires exactly 1 argument, received 2"},
      {{"models", "--bogus"}, "unknown flag: --bogus"},
      {{"models", "--limit=x"}, "invalid argument \"x\" for \"--limit\" flag: not an integer"},
      {{"memory", "search", "-n", "7x", "q"}, "invalid argument \"7x\" for \"-n, --limit\" flag: not an integer"},
      {{"memory", "search", "q", "-n"}, "flag needs an argument: --limit"},
      {{"models", "--all=maybe"}, "invalid argument \"maybe\" for \"--all\" flag: not a boolean"},
      // Local flags do not reach the commands below them.
      {{"contract", "list", "--success", "x"}, "unknown flag: --success"},
      {{"models", "-v"}, "unknown flag: -v"},
      {{"mcp", "--extension-id", "x"}, "unknown flag: --extension-id"},
      {{"help", "nosuch"}, "unknown help topic \"nosuch\"; run \"kest help\" for the list of commands"},
  };
  for (const Case& c : cases) {
    ProcessResult r = kest(c.args);
    EXPECT_EQ(r.status, 1) << joined(c.args);
    EXPECT_EQ(r.err, c.err + "\n") << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
}

TEST_F(CliTest, HelpGoesToStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> contains;  // in this order
  };
  const Case cases[] = {
      {{"help"},
       {"Kest gives AI clients a shared local memory through MCP.", "Usage:\n  kest [flags]\n  kest [command]\n",
        "\n  config ", "\n  model ", "\n  models ", "\n  contract ", "\n  init ", "\n  export-learning ",
        "\n  rollback ", "\n  history ", "\n  do ", "\n  memory ", "\n  mcp ", "\n  connect ", "\n  disconnect ",
        "\n  browser ", "\n  completion ", "\n  help ", "-v, --version"}},
      {{"--help"}, {"Kest gives AI clients", "Available Commands:"}},
      {{"config", "--help"},
       {"Kest connects directly to an AI provider", "  kest config [flags]\n  kest config [command]\n",
        "Global Flags:", "--provider string"}},
      {{"help", "memory", "search"}, {"  kest memory search <query> [flags]\n", "-n, --limit int", "(default 6)"}},
      {{"memory", "search", "-h"}, {"  kest memory search <query> [flags]\n"}},
      {{"models", "a", "b", "--help"}, {"  kest models [query] [flags]\n"}},
      {{"memory"}, {"Kest memory is a local, provider-neutral archive.", "  kest memory [command]\n"}},
      {{"memory", "whatever"}, {"  kest memory [command]\n"}},
      {{"browser"}, {"Connect the Kest browser extension", "  install ", "  host "}},
      {{"browser", "install", "--help"}, {"--extension-id string", "(default \"mdecpphfongendicbampfplllgbmeokj\")"}},
      {{"completion"}, {"  bash ", "  zsh ", "  fish "}},
  };
  for (const Case& c : cases) {
    ProcessResult r = kest(c.args);
    EXPECT_EQ(r.status, 0) << joined(c.args);
    EXPECT_EQ(r.err, "") << joined(c.args);
    std::size_t at = 0;
    for (const std::string& want : c.contains) {
      std::size_t found = r.out.find(want, at);
      EXPECT_NE(found, std::string::npos) << joined(c.args) << ": missing (in order) " << want << "\n" << r.out;
      if (found != std::string::npos) at = found + want.size();
    }
  }
}

// A browser starts kest with the extension's origin first; that never reaches the
// command-line parser, whatever follows it.
TEST_F(CliTest, ExtensionOriginStartsTheBrowserHost) {
  const std::vector<std::vector<std::string>> hostStarts = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://abc/", "--help"},
      {"chrome-extension://abc/", "nosuchcommand", "--bogus"},
      {"chrome-extension://"},
  };
  for (const auto& args : hostStarts) {
    ProcessResult r = kest(args, "");
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_EQ(r.err.find("unknown"), std::string::npos) << joined(args) << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << joined(args);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << joined(args) << ": " << r.err;
  }

  const std::vector<std::string> parsed = {"xchrome-extension://abc/", "Chrome-extension://abc/",
                                           "chrome-extension:/abc/", " chrome-extension://abc/"};
  for (const std::string& first : parsed) {
    ProcessResult r = kest({first});
    EXPECT_EQ(r.status, 1) << first;
    EXPECT_EQ(r.err, "unknown command \"" + first + "\" for \"kest\"\n") << first;
    EXPECT_EQ(r.out, "");
  }
  ProcessResult r = kest({"--", "chrome-extension://abc/"});
  EXPECT_EQ(r.err, "unknown command \"chrome-extension://abc/\" for \"kest\"\n");
}

TEST_F(CliTest, CompletionScriptsPrint) {
  struct Case {
    std::string shell, marker;
  };
  for (const Case& c : {Case{"bash", "complete -o default -F _kest kest"}, Case{"zsh", "#compdef kest"},
                        Case{"fish", "complete -c kest -n '__kest_at \"memory\"' -a 'search'"}}) {
    ProcessResult r = kest({"completion", c.shell});
    EXPECT_EQ(r.status, 0) << c.shell;
    EXPECT_EQ(r.err, "") << c.shell;
    EXPECT_NE(r.out.find(c.marker), std::string::npos) << c.shell << ":\n" << r.out;
  }
}

// The bash script completes subcommands and flags where the parser would accept them.
TEST_F(CliTest, BashCompletionFollowsTheTree) {
  ProcessResult script = kest({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  fs::path file = home_ / "kest.bash";
  std::ofstream(file) << script.out;

  struct Case {
    std::string words;  // COMP_WORDS; the last one is being completed
    std::string want;   // COMPREPLY, one per line
  };
  const Case cases[] = {
      {"kest mem", "memory\n"},
      {"kest memory s", "search\nstats\nsource\n"},
      {"kest memory --store /tmp/a.json im", "import\n"},
      {"kest memory search --a", "--all-projects\n--api-key\n"},
      {"kest memory search --li", "--limit\n"},
      {"kest memory search --m", "--model\n"},  // --max-chars is context's
      {"kest memory context --ma", "--max-chars\n"},
      {"kest do x i", ""},  // do takes no subcommand
      {"kest --provider c", ""},  // a flag value, not a command
      {"kest browser install --e", "--extension-id\n"},
      {"kest co", "config\ncontract\nconnect\ncompletion\n"},
      {"kest completion ''", "bash\nzsh\nfish\n"},
  };
  for (const Case& c : cases) {
    std::string program = "source '" + file.string() + "'; COMP_WORDS=(" + c.words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kest; "
                          "if (( ${#COMPREPLY[@]} )); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi";
    ProcessResult r = RunProcess({"bash", "--norc", "--noprofile", "-c", program}, env());
    EXPECT_EQ(r.status, 0) << c.words << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.words;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
}

bool haveShell(const std::string& shell, const std::vector<std::string>& env) {
  return RunProcess({"sh", "-c", "command -v " + shell}, env).status == 0;
}

// zsh's completion system needs an interactive shell; with _describe, _files and
// compdef stubbed the script's own logic runs and shows where it thinks it is.
TEST_F(CliTest, ZshCompletionFollowsTheTree) {
  if (!haveShell("zsh", env())) GTEST_SKIP() << "zsh is not installed";
  ProcessResult script = kest({"completion", "zsh"});
  ASSERT_EQ(script.status, 0);
  fs::path file = home_ / "kest.zsh";
  std::ofstream(file) << script.out;
  EXPECT_EQ(RunProcess({"zsh", "-n", file.string()}, env()).status, 0);

  const std::string stubs =
      "compdef() { :; }\n"
      "_files() { print -r -- '<files>'; }\n"
      "_describe() { local arr=${argv[-1]} x; for x in \"${(@P)arr}\"; do print -r -- \"${x%%:*}\"; done }\n"
      "source '" + file.string() + "'\n";
  struct Case {
    std::string words;
    std::string want;
  };
  const Case cases[] = {
      {"kest memory s", "import\nsearch\ncontext\nstats\nsource\n<files>\n"},
      {"kest memory --store /x im", "import\nsearch\ncontext\nstats\nsource\n<files>\n"},
      {"kest do x ''", "<files>\n"},
      {"kest --provider ''", "<files>\n"},
      {"kest completion ''", "bash\nzsh\nfish\n<files>\n"},
      {"kest browser install --", "--extension-id\n--store\n--provider\n--base-url\n--model\n--api-key\n--help\n-h\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r =
        RunProcess({"zsh", "-f", "-c", stubs + "words=(" + c.words + "); CURRENT=${#words}; _kest"}, env());
    EXPECT_EQ(r.err, "") << c.words;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
}

TEST_F(CliTest, FishCompletionFollowsTheTree) {
  if (!haveShell("fish", env())) GTEST_SKIP() << "fish is not installed";
  ProcessResult script = kest({"completion", "fish"});
  ASSERT_EQ(script.status, 0);
  fs::path file = home_ / "kest.fish";
  std::ofstream(file) << script.out;

  struct Case {
    std::string line;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"kest mem", {"memory"}, {"mcp"}},
      {"kest memory --store /x sta", {"stats"}, {"start"}},
      {"kest memory search --li", {"--limit"}, {"--max-chars"}},
      {"kest memory search --store=x --j", {"--json"}, {}},
      {"kest do x in", {}, {"init"}},
      {"kest contract list --", {"--provider"}, {"--success"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess(
        {"fish", "--no-config", "-c", "source '" + file.string() + "'; complete -C '" + c.line + "'"}, env());
    EXPECT_EQ(r.err, "") << c.line;
    // Each line is a candidate, then a tab and its description.
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = r.out.substr(start, nl - start);
      words.push_back(line.substr(0, line.find('\t')));
    }
    for (const std::string& w : c.present) {
      EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << c.line << ": missing " << w << "\n" << r.out;
    }
    for (const std::string& w : c.absent) {
      EXPECT_EQ(std::find(words.begin(), words.end(), w), words.end()) << c.line << ": unexpected " << w;
    }
  }
}

}  // namespace
}  // namespace kest::e2e
