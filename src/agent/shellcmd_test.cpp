// Command preparation under both flavours: what runs, where, what persists, what
// is created and which notes go back to the model.
#include "agent/shellcmd.h"

#include <gtest/gtest.h>

namespace kest::agent {
namespace {

// Absolute paths in the rows are measured against this root: "/srv/p/src" lies inside it and
// becomes "src", while "/lib" does not and is taken from the project root as "lib".
constexpr const char* kRoot = "/srv/p";

// One row of a table. The defaulted members come last so that plain rows can stop after persist; a
// row with notes but no directories must still write {} for mkdirs.
struct Case {
  std::string cwd;
  std::string command;
  std::string line;  // command line, or the error text when err is set
  // Differs from persist when a command is left to run after a cd. Error rows leave both
  // unchecked.
  std::string run;
  std::string persist;
  std::vector<std::string> mkdirs = {};
  std::vector<std::string> notes = {};
  bool err = false;
};

// Returns void because the ASSERT macros return from the function they stand in; a failed one
// therefore ends the whole table, while a failed EXPECT goes on to the next row.
void check(ShellFlavour flavour, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The assertions below are shared by all rows, so the trace is what tells which row failed.
    SCOPED_TRACE("from \"" + c.cwd + "\": " + c.command);
    Result<PreparedCommand> p = prepareCommand(c.command, c.cwd, kRoot, flavour);
    if (c.err) {
      // Must stop here on an unexpected success, before error() is read from a result that holds a
      // value.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.line);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->CommandLine, c.line);
    EXPECT_EQ(p->RunDir, c.run);
    EXPECT_EQ(p->PersistentDir, c.persist);
    EXPECT_EQ(p->MkDirs, c.mkdirs);
    EXPECT_EQ(p->Notes, c.notes);
  }
}

// Rows go from parts the agent carries out itself to lines it leaves to bash. In "cd src && cd lib
// &&" the first cd gives src without a note, the second resolves from there to src/lib and is
// noted because its text changed, and the empty last part leaves nothing to run, so src/lib
// persists. With a command left, as in "cd src && go test ./...", src is just the run directory
// and the persistent one stays "". A part such as "cd $HOME" or "cd src; make" needs the shell, so
// it stays as written with whatever follows it.
TEST(PrepareCommandTest, Bash) {
  check(ShellFlavour::Bash,
        {
            {"", "cd src && go test ./...", "go test ./...", "src", ""},
            {"", "cd src", "", "src", "src"},
            {"", "cd ./src", "", "src", "src", {}, {"rewrote \"cd ./src\" -> \"cd src\""}},
            {"src", "cd ..", "", "", "", {}, {"rewrote \"cd ..\" -> \"cd .\""}},
            {"", "cd src && cd lib &&", "", "src/lib", "src/lib", {}, {"rewrote \"cd lib\" -> \"cd src/lib\""}},
            {"", "cd 'my dir' && ls", "ls", "my dir", "", {}, {"rewrote \"cd 'my dir'\" -> \"cd my dir\""}},
            {"", "mkdir -p cmd/app && cd cmd/app", "", "cmd/app", "cmd/app", {"cmd/app"}},
            {"a", "mkdir -pv x \"y z\" && make", "make", "a", "a", {"a/x", "a/y z"}},
            // An absolute path inside the root is a path in the project.
            {"", "cd /srv/p/src && make", "make", "src", "", {}, {"rewrote \"cd /srv/p/src\" -> \"cd src\""}},
            {"x", "cd /srv/p", "", "", "", {}, {"rewrote \"cd /srv/p\" -> \"cd .\""}},
            {"", "cd /lib", "", "lib", "lib", {}, {"rewrote \"cd /lib\" -> \"cd lib\""}},
            // From the first part the agent leaves, bash gets the line as written.
            {"", "cd src; make", "cd src; make", "", ""},
            {"", "echo 'a&&b'", "echo 'a&&b'", "", ""},
            {"", "cd src && echo 'a && b'&&ls", "echo 'a && b'&&ls", "src", ""},
            {"", "echo \"x&&y\" && echo a\\&&b", "echo \"x&&y\" && echo a\\&&b", "", ""},
            {"", "cd src && rm x 2>/dev/null", "rm x 2>/dev/null", "src", ""},
            {"", "rm -rf build && touch a", "rm -rf build && touch a", "", ""},
            {"", "go build && cd dist", "go build && cd dist", "", ""},
            {"", "cd $HOME && ls", "cd $HOME && ls", "", ""},
            {"", "cd ~ && ls", "cd ~ && ls", "", ""},
            {"", "cd src/* && ls", "cd src/* && ls", "", ""},
            {"", "cd a\\ b && ls", "cd a\\ b && ls", "", ""},
            {"", "cd \"a\"b && ls", "cd \"a\"b && ls", "", ""},
            {"", "cd `pwd`", "cd `pwd`", "", ""},
            {"", "cd -", "cd -", "", ""},
            {"", "cd a b", "cd a b", "", ""},
            {"", "cd src # comment", "cd src # comment", "", ""},
            {"", "cd src\nrm -rf x", "cd src\nrm -rf x", "", ""},
            {"", "mkdir -m 700 x && ls", "mkdir -m 700 x && ls", "", ""},
            {"", "mkdir x > log", "mkdir x > log", "", ""},
            {"", "mkdir -p && ls", "mkdir -p && ls", "", ""},
            {"", "cd ../..", "cd/mkdir outside the project root is not allowed: \"../..\"", "", "", {}, {}, true},
            {"a", "mkdir ../../x", "cd/mkdir outside the project root is not allowed: \"../../x\"", "", "", {}, {},
             true},
            {"", "   ", "empty command", "", "", {}, {}, true},
        });
}

TEST(PrepareCommandTest, Cmd) {
  // Ending of the notes for translated commands; cd notes use the "->" form instead.
  const std::string rewrote = " for cmd.exe";
  check(ShellFlavour::Cmd,
        {
            {"", "cd src && go test ./...", "go test ./...", "src", ""},
            {"", "cd src", "", "src", "src"},
            {"", "cd ./src", "", "src", "src", {}, {"rewrote \"cd ./src\" -> \"cd src\""}},
            {"src", "cd ..", "", "", "", {}, {"rewrote \"cd ..\" -> \"cd .\""}},
            {"", "cd /d src && dir", "dir", "src", "", {}, {"rewrote \"cd /d src\" -> \"cd src\""}},
            {"", "cd \"my dir\"", "", "my dir", "my dir", {}, {"rewrote \"cd \\\"my dir\\\"\" -> \"cd my dir\""}},
            {"", "mkdir -p cmd/app && cd cmd/app", "", "cmd/app", "cmd/app", {"cmd/app"}},
            {"", "rm -rf build", "rmdir /s /q build", "", "", {}, {"rewrote \"rm -rf build\"" + rewrote}},
            {"", "rm notes/my-report.txt", "del /q notes\\my-report.txt", "", "", {},
             {"rewrote \"rm notes/my-report.txt\"" + rewrote}},
            {"src", "rm", "", "src", "src", {}, {"dropped bare rm"}},
            {"", "touch a.txt b.txt", "type nul >> a.txt && type nul >> b.txt", "", "", {},
             {"rewrote \"touch a.txt b.txt\"" + rewrote}},
            {"", "ls -la src", "dir", "", "", {}, {"rewrote \"ls -la src\"" + rewrote}},
            {"", "go build ./... 2>/dev/null", "go build ./...", "", ""},
            {"", "echo \"a && b\" >/dev/null", "echo \"a && b\"", "", ""},
            {"", "app.exe --port 8080", ".\\app.exe --port 8080", "", ""},
            {"", "bin/app.exe", "bin/app.exe", "", ""},
            {"", "go build && cd dist", "go build && cd dist", "", ""},
            {"", "mv a", "", "", "", {}, {"dropped malformed mv"}},
            {"", "mv a/b c", "move /y a\\b c", "", "", {}, {"rewrote \"mv a/b c\"" + rewrote}},
            {"", "cp -r a b && cp x y", "xcopy /e /i /y a b && copy /y x y", "", "", {},
             {"rewrote \"cp -r a b\"" + rewrote, "rewrote \"cp x y\"" + rewrote}},
            {"", "cat https://x/y a/b", "type https://x/y a\\b", "", "", {}, {"rewrote \"cat https://x/y a/b\"" + rewrote}},
            {"", "which go", "where go", "", "", {}, {"rewrote \"which go\"" + rewrote}},
            {"", "which go node", "which go node", "", ""},
            {"", "cd /srv/p/src && dir", "dir", "src", "", {}, {"rewrote \"cd /srv/p/src\" -> \"cd src\""}},
            {"", "cd ../..", "cd/mkdir outside the project root is not allowed: \"../..\"", "", "", {}, {}, true},
        });
}

TEST(PrepareCommandTest, SplitOnChain) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitOnChain("a && b&&c", ShellFlavour::Cmd), (V{"a ", " b", "c"}));
  // A single "&" does not split, and a trailing "&&" yields an empty last part.
  EXPECT_EQ(splitOnChain("a & b &&", ShellFlavour::Cmd), (V{"a & b ", ""}));
  EXPECT_EQ(splitOnChain("echo \"x && y\" && z", ShellFlavour::Cmd), (V{"echo \"x && y\" ", " z"}));
  // Single quotes mean nothing to cmd, so this splits inside them; the same text under bash, next,
  // stays whole.
  EXPECT_EQ(splitOnChain("echo 'x && y'", ShellFlavour::Cmd), (V{"echo 'x ", " y'"}));
  EXPECT_EQ(splitOnChain("echo 'x && y'", ShellFlavour::Bash), (V{"echo 'x && y'"}));
  // The apostrophe inside double quotes must not open a single-quoted string, or the "&&" after it
  // would be missed.
  EXPECT_EQ(splitOnChain("echo \"it's\" && b", ShellFlavour::Bash), (V{"echo \"it's\" ", " b"}));
  // The backslash takes the first "&", and the one left over is no operator.
  EXPECT_EQ(splitOnChain("a \\&& b", ShellFlavour::Bash), (V{"a \\&& b"}));
  // The escaped quote does not close the string, so the first "&&" is still protected and the
  // second one splits.
  EXPECT_EQ(splitOnChain("echo \"a\\\" && b\" && c", ShellFlavour::Bash), (V{"echo \"a\\\" && b\" ", " c"}));
}

// The ".exe" ending matches in any letter case and leading blanks are dropped, but a program
// already named with a directory is left alone.
TEST(PrepareCommandTest, WinifyInvocation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"./app --help", ".\\app --help"}, {"app.exe serve", ".\\app.exe serve"}, {"  APP.EXE", ".\\APP.EXE"},
      {"go run .", "go run ."},          {"bin\\app.exe", "bin\\app.exe"},      {"bin/app.exe x", "bin/app.exe x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(winifyInvocation(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kest::agent
