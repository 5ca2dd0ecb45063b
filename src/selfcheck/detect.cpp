/*
 * Chooses a project's build or check commands by looking at files, without running any of them.
 * Detect tests for marker files in a fixed order and returns at the first match, so the order is
 * the priority. For package.json and Makefile the name alone is not enough: nodePlan and makePlan
 * read the contents to settle the kind. The result is a Plan whose commands are in the order in
 * which they have to run.
 */
#include "selfcheck/detect.h"

#include <array>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "verify/project_files.h"

namespace kest::selfcheck {

using verify::PathExists;
using verify::ReadProjectFile;

// Arguments are not quoted, so one that contains a blank cannot be told from two.
std::string Command::Line() const {
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

std::string NodeEntry(const std::string& dir) {
  if (auto text = ReadProjectFile(dir + "/package.json")) {
    // An unreadable or malformed package.json is no error; the search goes on with the usual file
    // names.
    if (auto pkg = ParseJson(*text); pkg && pkg->IsObject()) {
      const JsonValue* main = pkg->Get("main");
      if (main != nullptr && main->IsString() && !main->AsString().empty()) {
        const std::string& entry = main->AsString();
        if (PathExists(dir, entry)) return entry.starts_with('-') ? "./" + entry : entry;
      }
    }
  }
  static constexpr std::array<const char*, 4> kCandidates = {"server.js", "index.js", "app.js", "main.js"};
  for (const char* name : kCandidates) {
    if (PathExists(dir, name)) return name;
  }
  return "";
}

bool HasMakeTarget(const std::string& makefile, const std::string& target) {
  // The colon keeps "checkout:" from passing as the target "check".
  const std::string prefix = target + ":";
  for (const auto& line : Split(makefile, "\n")) {
    if (TrimSpace(line).starts_with(prefix)) return true;
  }
  return false;
}

namespace {

Plan build(std::vector<Command> commands) { return Plan{Kind::Build, std::move(commands)}; }

// Debian and others ship only python3; the command line then says which one ran.
std::string pythonProgram() {
  // "python" wins when both exist, and is also the answer when neither does.
  return LookPath("python").empty() && !LookPath("python3").empty() ? "python3" : "python";
}

Plan nodePlan(const std::string& dir) {
  auto text = ReadProjectFile(dir + "/package.json");
  if (text && verify::ContainsQuoted(*text, "build")) {
    std::vector<Command> cmds;
    // Installing has to come before the build, and is skipped when the folder is already there.
    if (!PathExists(dir, "node_modules")) cmds.push_back({"npm", {"install", "--silent"}});
    cmds.push_back({"npm", {"run", "build"}});
    return build(std::move(cmds));
  }
  std::string entry = NodeEntry(dir);
  // --check only parses the file; the program is not started.
  if (!entry.empty()) return build({{"node", {"--check", entry}}});
  return Plan{Kind::StaticWeb, {}};
}

Plan makePlan(const std::string& dir) {
  auto text = ReadProjectFile(dir + "/Makefile");
  // A Makefile that cannot be read, such as a folder of that name, counts as empty and gives
  // Unknown.
  std::string makefile = text ? *text : std::string();
  if (HasMakeTarget(makefile, "check")) return build({{"make", {"check"}}});
  if (HasMakeTarget(makefile, "build")) return build({{"make", {"build"}}});
  return Plan{Kind::Unknown, {}};
}

}  // namespace

Plan Detect(const std::string& dir) {
  if (PathExists(dir, "go.mod")) {
    std::vector<Command> cmds = {{"go", {"mod", "tidy"}}, {"go", {"build", "./..."}}};
    if (verify::HasGoTestFile(dir)) cmds.push_back({"go", {"test", "./..."}});
    return build(std::move(cmds));
  }
  if (PathExists(dir, "Cargo.toml")) return build({{"cargo", {"check"}}});
  if (PathExists(dir, "package.json")) return nodePlan(dir);
  if (PathExists(dir, "pyproject.toml") || PathExists(dir, "requirements.txt")) {
    return build({{pythonProgram(), {"-m", "compileall", "-q", "."}}});
  }
  // Final even when it yields Unknown: index.html is then not considered.
  if (PathExists(dir, "Makefile")) return makePlan(dir);
  if (PathExists(dir, "index.html")) return Plan{Kind::StaticWeb, {}};
  return Plan{Kind::Unknown, {}};
}

}  // namespace kest::selfcheck
