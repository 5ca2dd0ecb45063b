/*
 * Exports learning documents from .kest/learnings under the current directory as PDF, either all
 * of them in one dated file or a single one chosen by slug. The learnings folder is checked before
 * the output folder is made, so a run outside a project creates nothing. --all takes precedence
 * over a slug, and only the first argument is used.
 */
#include "cmd/export_learning_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "base/paths.h"
#include "base/time.h"
#include "display/styles.h"
#include "learning/learning_pdf.h"

namespace kest::cmd {

namespace {

// dir and its missing parents, 0755 less the umask: the folder is the user's, for
// documents, not program state.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OSError("mkdir", dir, ENOTDIR));
  }
  // Parents are made first, since mkdir creates one level only; the recursion stops at a path that
  // is its own parent.
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = mkdirAll(parent); !made) return made;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OSError("mkdir", dir, errno));
  return {};
}

}  // namespace

Status runExportLearning(const ExportLearningOptions& opts) {
  auto cwd = AbsPath(".");
  if (!cwd) return Fail(cwd.error().Wrap("getting working directory"));
  const std::string learnings = JoinPath(*cwd, ".kest", "learnings");
  struct stat st {};
  if (::stat(learnings.c_str(), &st) != 0) return Fail(".kest/learnings/ not found — run `kest init` first");

  const std::string outDir = opts.output.empty() ? "." : opts.output;
  if (auto made = mkdirAll(CleanPath(outDir)); !made) return Fail(made.error().Wrap("creating output directory"));

  if (opts.all) {
    auto docs = learning::loadAllLearnings(learnings, std::cout);
    if (!docs) return Fail(docs.error());
    if (docs->empty()) {
      std::cout << display::DimStyle.Render("No learning documents found in .kest/learnings/") << "\n";
      return {};
    }
    // The layout means year-month-day in local time, so two exports on one day get the same name.
    const std::string name = "kest-learnings-" + Time::Now().Local().Format("2006-01-02") + ".pdf";
    if (auto saved = learning::exportCombinedPDF(*docs, JoinPath(outDir, name)); !saved) {
      return Fail(saved.error().Wrap("generating combined PDF"));
    }
    std::cout << "Exported: " << name << "\n";
    return {};
  }

  if (!opts.args.empty()) {
    std::string slug = opts.args.front();
    // Lets a file name stand for its slug: "caching.md" has 10 characters and is cut to the 7 of
    // "caching".
    if (slug.ends_with(".md")) slug.resize(slug.size() - 3);
    auto doc = learning::loadLearning(learnings, slug);
    if (!doc) return Fail(doc.error());
    const std::string path = JoinPath(outDir, slug + ".pdf");
    if (auto saved = learning::exportSinglePDF(path, *doc); !saved) return Fail(saved.error().Wrap("generating PDF"));
    std::cout << "Exported: " << BaseName(path) << "\n";
    return {};
  }

  return Fail("provide a topic slug or use --all\n  Example: kest export-learning understanding-rate-limiting");
}

}  // namespace kest::cmd
