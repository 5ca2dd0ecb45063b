/*
 * Maps the marker files in a project's root to a fixed list of commands, in the order they must
 * run. Nothing is executed here; the file system is only looked at.
 */
#include "verify/plan.h"

#include "verify/project_files.h"

namespace kest::verify {

namespace {

std::vector<Stage> goSteps(const std::string& dir) {
  std::vector<Stage> steps = {
      {"tidy", "go mod tidy"},
      {"build", "go build ./..."},
      {"vet", "go vet ./..."},
  };
  if (HasGoTestFile(dir)) steps.push_back({"test", "go test ./..."});
  return steps;
}

std::vector<Stage> nodeSteps(const std::string& dir) {
  std::vector<Stage> steps;
  if (!PathExists(dir, "node_modules")) steps.push_back({"install", "npm install --silent"});
  // An unreadable package.json names no scripts.
  auto text = ReadProjectFile(dir + "/package.json");
  // Both lookups below are plain text searches, not JSON parsing: a dependency called "test" also
  // adds npm test.
  std::string_view body = text ? std::string_view(*text) : std::string_view();
  if (ContainsQuoted(body, "build")) steps.push_back({"build", "npm run build"});
  if (ContainsQuoted(body, "test")) steps.push_back({"test", "npm test"});
  return steps;
}

}  // namespace

std::vector<Stage> PlanSteps(const std::string& dir) {
  // The order of these tests decides for mixed projects: with both go.mod and package.json, no npm
  // step is planned.
  if (PathExists(dir, "go.mod")) return goSteps(dir);
  if (PathExists(dir, "Cargo.toml")) return {{"build", "cargo build"}, {"test", "cargo test"}};
  if (PathExists(dir, "package.json")) return nodeSteps(dir);
  return {};
}

}  // namespace kest::verify
