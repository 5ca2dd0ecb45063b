// Known breakages of older React front-end projects, and what `kest init
// --modernize` does about them: a legacy ReactDOM.render call under React 18,
// imports of packages that are not installed, relative imports that lead nowhere,
// an ESLint configuration extending a shared configuration that is not installed,
// and empty scaffold folders. Without force each finding is printed as a
// recommendation; with force the file is rewritten or deleted instead.
//
// Safety of the forced changes:
//   - a rewrite goes through a temporary file in the same folder and a rename, and
//     keeps the file's mode, so a failed write never leaves a truncated file;
//   - deletions never follow a symbolic link (a linked folder loses its link, not
//     what the link points to);
//   - a project without any node_modules has installed nothing yet, so "not
//     installed" says nothing about its imports: the import and ESLint findings
//     are then only recommended, even with force;
//   - a change that fails is printed as its recommendation instead.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kest::selfcheck {

// The three-line App component that replaces an App.js which cannot build.
inline constexpr std::string_view kStubApp =
    "import React from 'react';\n"
    "function App() { return <div className=\"App\"></div>; }\n"
    "export default App;\n";

// Looks for the breakages in the project at dir and prints recommendations, or
// with force applies the changes, on out.
void modernizeProject(const std::string& dir, bool force, std::ostream& out);

// The first run of decimal digits of a version ("~18.2.0" -> 18); 0 when none.
int reactMajorVer(std::string_view version);

// src with the legacy render call replaced by createRoot and the react-dom import
// by react-dom/client, and whether the render call with a
// document.getElementById(...) container was found. When it was not, the text
// comes back unchanged: rewriting only the import would break the app.
std::pair<std::string, bool> upgradeToCreateRoot(std::string_view src);

// Whether src imports (the `from '…'` form) a package other than react and
// react-dom that has no entry under dir/node_modules.
bool hasUninstalledNPMDeps(const std::string& dir, std::string_view src);
// The package of an import specifier: "@scope/name" for scoped ones, else the part
// before the first '/'.
std::string npmPackageName(std::string_view specifier);
// Whether src imports a relative path (beginning with '.') that does not exist
// under dir/src.
bool hasBrokenImports(const std::string& dir, std::string_view src);
// Whether path exists as it is or with one of .js .jsx .ts .tsx /index.js
// /index.jsx /index.ts /index.tsx added.
bool pathExistsFS(const std::string& path);
// Whether the ESLint configuration text extends a shared configuration (other than
// "eslint:…" and "plugin:…") that has no folder under dir/node_modules.
bool hasUninstalledExtends(const std::string& dir, std::string_view config);
// Whether path is a directory (not a link to one) without entries.
bool isDirEmpty(const std::string& path);

// One line of advice for a failed baseline build, from its output.
std::string buildFixSuggestion(std::string_view output);
// The line of a failed build's output worth showing after "Error: ": the first one
// that mentions "error" in any case, else the first non-blank one, passing over
// the "$ command" echo lines either way (an echo line only when nothing else is
// there). Terminal controls are removed.
std::string baselineErrorLine(std::string_view output);

}  // namespace kest::selfcheck
