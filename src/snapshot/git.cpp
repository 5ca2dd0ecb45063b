#include "snapshot/git.h"

#include <git2.h>

#include <memory>
#include <mutex>

#include "base/lazy_library.h"
#include "base/quote.h"
#include "base/text.h"
#include "snapshot/naming.h"

namespace kest::snapshot {
namespace {

// libgit2, opened by the first snapshot a command takes or reads (OpenGitLibrary).
constinit LazyLibrary libgit2{KEST_LIBGIT2};
KEST_LAZY_FUNCTION(libgit2, git_checkout_options_init);
KEST_LAZY_FUNCTION(libgit2, git_commit_author);
KEST_LAZY_FUNCTION(libgit2, git_commit_free);
KEST_LAZY_FUNCTION(libgit2, git_commit_lookup);
KEST_LAZY_FUNCTION(libgit2, git_commit_message);
KEST_LAZY_FUNCTION(libgit2, git_error_last);
KEST_LAZY_FUNCTION(libgit2, git_libgit2_init);
KEST_LAZY_FUNCTION(libgit2, git_object_free);
KEST_LAZY_FUNCTION(libgit2, git_object_lookup);
KEST_LAZY_FUNCTION(libgit2, git_oid_fromstr);
KEST_LAZY_FUNCTION(libgit2, git_oid_tostr);
KEST_LAZY_FUNCTION(libgit2, git_reference_free);
KEST_LAZY_FUNCTION(libgit2, git_repository_free);
KEST_LAZY_FUNCTION(libgit2, git_repository_head);
KEST_LAZY_FUNCTION(libgit2, git_repository_is_bare);
KEST_LAZY_FUNCTION(libgit2, git_repository_open_ext);
KEST_LAZY_FUNCTION(libgit2, git_reset);
KEST_LAZY_FUNCTION(libgit2, git_revwalk_free);
KEST_LAZY_FUNCTION(libgit2, git_revwalk_new);
KEST_LAZY_FUNCTION(libgit2, git_revwalk_next);
KEST_LAZY_FUNCTION(libgit2, git_revwalk_push_head);
KEST_LAZY_FUNCTION(libgit2, git_revwalk_sorting);

// What the first line of a snapshot commit's message begins with.
constexpr std::string_view kSnapshotPrefix = "kest-snapshot:";

Error gitError(int code) {
  const git_error* e = git_error_last();
  std::string text = e != nullptr && e->message != nullptr ? e->message : "git error " + std::to_string(code);
  return Error(std::move(text));
}

template <typename T, const auto& Free>
struct GitDeleter {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using Walker = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;
using Commit = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using Ref = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;

// The repository holding dir, searching upwards.
Result<Repo> openRepo(const std::string& dir) {
  if (auto opened = OpenGitLibrary(); !opened) return Fail(opened.error());
  git_repository* repo = nullptr;
  if (int rc = git_repository_open_ext(&repo, dir.c_str(), 0, nullptr); rc != 0) return Fail(gitError(rc));
  return Repo(repo);
}

bool headResolves(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) != 0) return false;
  Ref keep(head);
  return true;
}

// A walk of the log from HEAD, topological and, within that, by time.
Result<Walker> logFromHead(git_repository* repo) {
  git_revwalk* walk = nullptr;
  if (int rc = git_revwalk_new(&walk, repo); rc != 0) return Fail(gitError(rc));
  Walker w(walk);
  if (int rc = git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc != 0) return Fail(gitError(rc));
  if (int rc = git_revwalk_push_head(walk); rc != 0) return Fail(gitError(rc));
  return w;
}

std::string hexOf(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

// The message up to its first line end (not git_commit_summary, which joins the
// whole first paragraph).
std::string_view firstLine(const char* message) {
  std::string_view m = message != nullptr ? message : "";
  return m.substr(0, m.find('\n'));
}

// Whether the commit oid is a snapshot commit; false also when it cannot be read.
bool isSnapshotCommit(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &oid) != 0) return false;
  Commit commit(c);
  return firstLine(git_commit_message(c)).starts_with(kSnapshotPrefix);
}

// The snapshot commit text names: a full hash when it has 40 characters, else the
// first snapshot commit in the log from HEAD whose hash begins with it. Any other
// commit is refused: a hard reset to it would discard work for a point that no
// snapshot ever recorded.
Result<git_oid> resolveSnapshot(git_repository* repo, const std::string& text) {
  const Error none("no snapshot with prefix " + Quote(text));
  git_oid oid;
  if (text.size() == GIT_OID_HEXSZ) {
    if (int rc = git_oid_fromstr(&oid, text.c_str()); rc != 0) return Fail(gitError(rc));
    if (!isSnapshotCommit(repo, oid)) return Fail(none);
    return oid;
  }
  auto walk = logFromHead(repo);
  if (!walk) return Fail(walk.error());
  for (;;) {
    const int rc = git_revwalk_next(&oid, walk->get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return Fail(gitError(rc));
    if (hexOf(oid).starts_with(text) && isSnapshotCommit(repo, oid)) return oid;
  }
  return Fail(none);
}

}  // namespace

Status OpenGitLibrary() {
  if (auto opened = libgit2.Open(); !opened) return opened;
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
  return {};
}

Result<std::vector<Snapshot>> ListGitSnapshots(const std::string& projectDir, std::size_t n) {
  std::vector<Snapshot> out;
  if (n == 0) return out;
  // Whether there is a repository at all takes libgit2 to tell.
  if (auto opened = OpenGitLibrary(); !opened) return Fail(opened.error().Wrap("reading git snapshots"));
  auto repo = openRepo(projectDir);
  if (!repo || !headResolves(repo->get())) return out;
  auto walk = logFromHead(repo->get());
  if (!walk) return Fail(walk.error().Wrap("reading git log"));
  git_oid oid;
  while (out.size() < n && git_revwalk_next(&oid, walk->get()) == 0) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo->get(), &oid) != 0) break;
    Commit commit(c);
    const std::string_view line = firstLine(git_commit_message(c));
    if (!line.starts_with(kSnapshotPrefix)) continue;
    const git_signature* author = git_commit_author(c);
    Snapshot s;
    s.Hash = hexOf(oid);
    s.ShortHash = ShortID(s.Hash);
    if (author != nullptr) s.Timestamp = kest::Time::FromUnix(author->when.time).In(author->when.offset * 60);
    s.Message = std::string(TrimSpace(line));
    out.push_back(std::move(s));
  }
  return out;
}

Status RestoreGitSnapshot(const std::string& projectDir, const std::string& text) {
  if (auto opened = OpenGitLibrary(); !opened) return opened;
  auto repo = openRepo(projectDir);
  if (!repo) return Fail(repo.error().Wrap("not a git repo"));
  if (git_repository_is_bare(repo->get())) return Fail("worktree not available in a bare repository");
  auto oid = resolveSnapshot(repo->get(), text);
  if (!oid) return Fail(oid.error().Wrap("resolving " + Quote(text)));
  git_object* target = nullptr;
  if (int rc = git_object_lookup(&target, repo->get(), &*oid, GIT_OBJECT_COMMIT); rc != 0) return Fail(gitError(rc));
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  const int rc = git_reset(repo->get(), target, GIT_RESET_HARD, &opts);
  git_object_free(target);
  if (rc != 0) return Fail(gitError(rc));
  return {};
}

}  // namespace kest::snapshot
