#include "selfcheck/react_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string_view>

#include "base/json.h"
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
  DIR* d = ::opendir(src.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !isScript(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) continue;
    auto text = verify::ReadProjectFile(src + "/" + std::string(name));
    if (text && callsLegacyRender(*text)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace kest::selfcheck
