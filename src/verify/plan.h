// Choosing a project's build steps from the marker files in its root.
#pragma once

#include <string>
#include <vector>

namespace kest::verify {

// One build step: a name for the report and the command line the shell runs.
struct Stage {
  std::string name;
  std::string command;
};

// The build steps of the project in dir, decided by the first of go.mod,
// Cargo.toml and package.json that exists there (none when there is none):
//   go.mod        tidy, build, vet, and test when the tree has a Go test file
//   Cargo.toml    build, test
//   package.json  install when node_modules is missing, build and test when the
//                 file names such a script ("build"/"test" in double quotes)
std::vector<Stage> PlanSteps(const std::string& dir);

}  // namespace kest::verify
