/*
 * Turns an EnvInfo into the environment list for the agent's commands and the prompt text that
 * describes the same machine. Both read HasCC, so CGO_ENABLED=0 and the advice against CGO
 * packages appear together.
 */
#include "agent/env.h"

extern char** environ;

namespace kest::agent {

std::vector<std::string> BuildEnv(const EnvInfo& env) {
  std::vector<std::string> out;
  // The list ends with a null pointer, and environ itself is null after clearenv, so both are
  // tested.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  if (!env.HasCC) out.emplace_back("CGO_ENABLED=0");
  return out;
}

std::string Describe(const EnvInfo& env) {
  std::string d = "OS: " + env.OS + "; shell: " + env.Shell + ".\n";
  d += "Commands run via `" + env.Shell +
       " -c`. Use standard Linux shell commands — or better, avoid shell file manipulation entirely and use the "
       "file tools.\n";
  if (env.HasCC) {
    d += "C compiler: available (" + env.CCName + "). CGO-based packages can compile.\n";
  } else {
    d += "C compiler: NOT available. CGO is disabled (CGO_ENABLED=0). Never choose packages that require CGO; "
         "pick pure-Go alternatives (e.g. modernc.org/sqlite instead of github.com/mattn/go-sqlite3).\n";
  }
  if (!env.GoVersion.empty()) d += "Go: " + env.GoVersion + "\n";
  if (!env.NodeVer.empty()) d += "Node: " + env.NodeVer + "\n";
  if (!env.PythonVer.empty()) d += "Python: " + env.PythonVer + "\n";
  return d;
}

}  // namespace kest::agent
