/*
 * Decides from a project's files alone, running nothing, whether it pairs React 18 or 19 with the
 * legacy render call. The version test on package.json comes first, so src is opened only for
 * projects that declare such a version. A failure to read or decode package.json, or to open src,
 * ends in false, so callers see a finding or nothing, not an error.
 */
#include "selfcheck/react_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string_view>

#include "base/json.h"
#include "kestfs/beneath.h"
#include "kestfs/walk.h"
#include "verify/project_files.h"

namespace kest::selfcheck {

namespace {

// A string-to-string map member: absent or null gives an empty map, any other
// shape fails the decoding of the whole file.
bool readStringMap(const JsonValue& pkg, std::string_view name, std::map<std::string, std::string>& out) {
  const JsonValue* v = pkg.Get(name);
  if (v == nullptr) return true;
  if (!v->IsObject()) return false;
  for (const auto& m : v->Members()) {
    // A null value is stored as an empty string, so a null react entry in dependencies reads like
    // a missing one and devDependencies is asked next.
    if (m.value.IsNull()) {
      out[m.name] = "";
    } else if (m.value.IsString()) {
      out[m.name] = m.value.AsString();
    } else {
      return false;
    }
  }
  return true;
}

bool declaresReact18(const std::string& dir) {
  auto text = verify::ReadProjectFile(dir + "/package.json");
  if (!text) return false;
  auto pkg = ParseJson(*text);
  if (!pkg || !pkg->IsObject()) return false;
  std::map<std::string, std::string> deps, devDeps;
  if (!readStringMap(*pkg, "dependencies", deps) || !readStringMap(*pkg, "devDependencies", devDeps)) {
    return false;
  }
  std::string version = deps["react"];
  if (version.empty()) version = devDeps["react"];
  std::string_view v = version;
  // Strips range operators, a leading v and spaces: "^18.2.0" becomes "18.2.0" and passes, while
  // "17.0.2" is left as it is and fails the prefix test.
  while (!v.empty() && std::string_view("^~>=v ").find(v.front()) != std::string_view::npos)
    v.remove_prefix(1);
  return v.starts_with("18") || v.starts_with("19");
}

bool callsLegacyRender(const std::string& text) {
  return text.find("ReactDOM.render(") != std::string::npos ||
         text.find("require('react-dom').render") != std::string::npos;
}

bool isScript(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = name.substr(dot);
  return ext == ".js" || ext == ".jsx";
}

}  // namespace

bool FindsLegacyReactDOM(const std::string& dir) {
  if (!declaresReact18(dir)) return false;
  const std::string src = dir + "/src";
  auto srcDir = kestfs::OpenDir(src);
  if (!srcDir) return false;
  bool found = false;
  (void)kestfs::ForEachEntry(srcDir->get(), src, [&](std::string_view name, unsigned char type) {
    if (!isScript(name) || type == DT_DIR) return true;
    auto text = verify::ReadProjectFile(src + "/" + std::string(name));
    found = text && callsLegacyRender(*text);
    // Stops the walk at the first hit; going on would let a later script without the call set
    // found back to false.
    return !found;
  });
  return found;
}

}  // namespace kest::selfcheck
