// Recognising a project's kind from the marker files in its root, and the build
// commands that kind runs.
#pragma once

#include <string>
#include <vector>

namespace kest::selfcheck {

// A program and its arguments, started without a shell.
struct Command {
  std::string program;
  std::vector<std::string> args;

  // The program name followed by each argument, each after one blank.
  std::string Line() const;
};

enum class Kind {
  Build,      // commands to run
  StaticWeb,  // nothing to build
  Unknown,    // not recognised (a skip with no reason unless index.html exists)
};

struct Plan {
  Kind kind = Kind::Unknown;
  std::vector<Command> commands;
};

// The first of these that applies decides: go.mod; Cargo.toml; package.json with a
// "build" anywhere in it, or with a Node entry file, or else a static web project;
// pyproject.toml or requirements.txt; a Makefile with a check or build target (a
// Makefile with neither is not recognised); index.html.
Plan Detect(const std::string& dir);

// The Node entry file of a package.json project: its "main" when that names a
// path that exists, else the first of server.js, index.js, app.js and main.js in
// dir; "" for none. A "main" beginning with "-" comes back as "./-…", so that it
// can never be read as an option of the program it is given to.
std::string NodeEntry(const std::string& dir);

// Whether the Makefile text has a line that, trimmed, begins with target + ":".
bool HasMakeTarget(const std::string& makefile, const std::string& target);

}  // namespace kest::selfcheck
