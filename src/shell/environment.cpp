/*
 * Builds a child's environment by walking the entries backwards with a set of the names already
 * seen, so the last entry of a name wins; a final reversal restores the order.
 */
#include "shell/environment.h"

#include <algorithm>
#include <unordered_set>

extern char** environ;

namespace kest::shell {

std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string_view> entries;
  if (env) {
    entries.assign(env->begin(), env->end());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size() + kProviderKeyVariables.size());
  // Seeding the set with the key names makes their entries look like repeats, so the loop drops
  // them without a test of its own.
  seen.insert(kProviderKeyVariables.begin(), kProviderKeyVariables.end());
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::size_t eq = it->find('=');
    if (eq == std::string_view::npos) continue;
    if (!seen.insert(it->substr(0, eq)).second) continue;
    out.emplace_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kest::shell
