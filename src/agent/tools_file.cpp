// The file tools: write_file, read_file, delete_file, list_files, search_code.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/permissions.h"
#include "agent/project_files.h"
#include "agent/protected_paths.h"
#include "agent/summary.h"
#include "agent/tool_input.h"
#include "agent/tool_support.h"
#include "agent/tree.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "display/sanitize.h"
#include "kestfs/walk.h"
#include "pathutil/safe.h"

namespace kest::agent {

namespace {

// read_file returns this much of a file, then a marker.
constexpr size_t kReadFileBytes = 196608;
// write_file reads the old content for the diff and the approval up to here.
constexpr size_t kOldContentBytes = 64u << 20;
constexpr int kListFilesLines = 250;
constexpr size_t kSearchFileBytes = 2u << 20;
constexpr size_t kSearchMaxMatches = 60;
constexpr size_t kSearchLineBytes = 200;

// The results that are one line name the model's path in its one-line visible
// form: the line shown and audited is the result's first line, which a name
// holding a line feed would otherwise cut short (or continue with a forged line).
using display::ShowLine;

ToolResult failed(std::string text) { return {std::move(text), false}; }
ToolResult invalidInput(const Error& e) { return failed(std::string(kInvalidInput) + e.message()); }
ToolResult unsafePath(const Error& e) { return failed("unsafe path rejected: " + e.message()); }

// The lower-cased last component of a path from the model ("\\" read as "/").
std::string lastComponent(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.find_last_of('/');
  return ToLowerASCII(slash == std::string::npos ? p : p.substr(slash + 1));
}

// Files whose content belongs to the toolchain: written only by setup_project,
// in whatever folder of the project they are.
bool protectedModuleFile(std::string_view lowerName) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "go.mod", "go.sum", "go.work", "go.work.sum", "package-lock.json", "yarn.lock", "pnpm-lock.yaml"};
  return std::find(kNames.begin(), kNames.end(), lowerName) != kNames.end();
}

// write_file's refusal of a path whose last component is a module file.
std::optional<ToolResult> moduleFileRefusal(std::string_view path) {
  const std::string name = lastComponent(path);
  if (!protectedModuleFile(name)) return std::nullopt;
  return failed("writing " + name +
                " directly is not allowed: the harness owns module files. Use the setup_project tool to "
                "initialize the module and add dependencies.");
}

// Folders nested deeper than this below the root are not searched: the walk
// holds one open folder per level, and no source tree goes this deep (the wiki
// walk stops at the same depth).
constexpr size_t kSearchMaxDepth = 64;

// The literal search over the project. The walk lists folders in lexical order
// on the calling thread and hands runs of consecutive files to a few workers,
// which read and scan them (reading many small files is what the search costs);
// the matches are put back in walk order, and everything stops once the first
// 60 in that order are known.
class codeSearch {
 public:
  explicit codeSearch(std::string query) : query_(std::move(query)) {}
  ~codeSearch() { stopWorkers(); }
  codeSearch(const codeSearch&) = delete;
  codeSearch& operator=(const codeSearch&) = delete;

  std::vector<std::string> run(int rootFd) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    walk(rootFd);
    {
      std::unique_lock lk(mu_);
      walked_ = true;
      workCv_.notify_all();
      doneCv_.wait(lk, [&] { return stop_ || merged_ == issued_; });
    }
    stopWorkers();
    return std::move(matches_);
  }

  // Folders left out for their depth.
  size_t tooDeep() const { return tooDeep_; }

 private:
  // Consecutive regular files of one folder, in walk order.
  struct batch {
    size_t seq = 0;
    std::shared_ptr<UniqueFd> dir;
    std::string prefix;  // the folder's path with "/", "" for the root
    std::vector<std::string> names;
  };
  // Batches waiting for a worker; the walk waits when this many are queued, which
  // also bounds the folders held open.
  static constexpr size_t kMaxQueued = 64;

  void walk(int rootFd) {
    batch files;
    // Links and special files are never read; skip names apply below the root
    // (the root is the user's choice, whatever its name).
    bool all = kestfs::Walk(rootFd, [&](const kestfs::WalkEntry& e) {
      if (S_ISDIR(e.st.st_mode)) {
        if (skipDir(e.name)) return kestfs::WalkStep::SkipDir;
        if (static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/')) >= kSearchMaxDepth) {
          ++tooDeep_;
          return kestfs::WalkStep::SkipDir;
        }
        // The files listed before a folder come before the folder's own.
        return flush(files) ? kestfs::WalkStep::Continue : kestfs::WalkStep::Stop;
      }
      if (!S_ISREG(e.st.st_mode) || isBinaryName(e.name)) return kestfs::WalkStep::Continue;
      std::string_view prefix(e.rel.data(), e.rel.size() - e.name.size());
      if (files.names.empty() || files.prefix != prefix) {
        if (!flush(files)) return kestfs::WalkStep::Stop;
        // The walk closes its folder when it leaves it; the workers read through
        // their own copy.
        UniqueFd copy(::fcntl(e.dirFd, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) return kestfs::WalkStep::Continue;
        files.dir = std::make_shared<UniqueFd>(std::move(copy));
        files.prefix = prefix;
      }
      files.names.emplace_back(e.name);
      return kestfs::WalkStep::Continue;
    });
    if (all) flush(files);
  }

  // Hands the gathered files to the workers and starts an empty run; false once
  // the search has all it needs.
  bool flush(batch& files) {
    if (files.names.empty()) return true;
    return submit(std::exchange(files, batch{}));
  }

  bool submit(batch b) {
    std::unique_lock lk(mu_);
    spaceCv_.wait(lk, [&] { return stop_ || queue_.size() < kMaxQueued; });
    if (stop_) return false;
    b.seq = issued_++;
    queue_.push_back(std::move(b));
    workCv_.notify_one();
    return true;
  }

  void work() {
    std::unique_ptr<char[]> buf(new char[kSearchFileBytes + 1]);
    for (;;) {
      batch b;
      {
        std::unique_lock lk(mu_);
        workCv_.wait(lk, [&] { return stop_ || !queue_.empty() || walked_; });
        if (stop_ || queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
        spaceCv_.notify_one();
      }
      std::vector<std::string> found;
      for (const std::string& name : b.names) {
        if (found.size() >= kSearchMaxMatches || stop_.load(std::memory_order_relaxed)) break;
        file(b.dir->get(), name, b.prefix, buf.get(), found);
      }
      std::lock_guard lk(mu_);
      done_.emplace(b.seq, std::move(found));
      // Put back in walk order whatever is complete.
      for (auto it = done_.find(merged_); it != done_.end() && !stop_; it = done_.find(merged_)) {
        for (std::string& m : it->second) {
          if (matches_.size() >= kSearchMaxMatches) break;
          matches_.push_back(std::move(m));
        }
        done_.erase(it);
        ++merged_;
        if (matches_.size() >= kSearchMaxMatches) stop_ = true;
      }
      if (stop_) {
        workCv_.notify_all();
        spaceCv_.notify_all();
      }
      doneCv_.notify_all();
    }
  }

  void stopWorkers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    spaceCv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void file(int dirFd, const std::string& name, const std::string& prefix, char* buf,
            std::vector<std::string>& found) const {
    // Non-blocking and without following a link: a FIFO or a link swapped in
    // after the listing is read as nothing, never waited on or followed.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<unsigned long long>(st.st_size) > kSearchFileBytes) return;
    // The size is only a hint: a file that grows past the cap while it is read
    // is dropped.
    size_t n = 0;
    while (n < kSearchFileBytes + 1) {
      ssize_t got = ::read(fd.get(), buf + n, kSearchFileBytes + 1 - n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (got == 0) break;
      n += static_cast<size_t>(got);
    }
    if (n > kSearchFileBytes) return;
    scan(std::string_view(buf, n), prefix + name, found);
  }

  void scan(std::string_view text, const std::string& rel, std::vector<std::string>& found) const {
    size_t from = 0;
    size_t counted = 0;  // text before here has been counted into lineNo
    int lineNo = 1;
    while (found.size() < kSearchMaxMatches) {
      const void* hit = ::memmem(text.data() + from, text.size() - from, query_.data(), query_.size());
      if (hit == nullptr) return;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      size_t lineStart = text.rfind('\n', at);
      lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      lineNo += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                            text.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n'));
      counted = lineStart;
      size_t lineEnd = text.find('\n', at);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string line = cutHead(text.substr(lineStart, lineEnd - lineStart), kSearchLineBytes, "...");
      // A match is one line: a file name holding a line feed is named visibly.
      found.push_back(ShowLine(rel) + ":" + std::to_string(lineNo) + ": " + std::string(TrimSpace(line)));
      if (lineEnd == text.size()) return;
      from = lineEnd + 1;
    }
  }

  const std::string query_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable workCv_;   // a batch is queued, the walk ended, or stop
  std::condition_variable spaceCv_;  // the queue has room, or stop
  std::condition_variable doneCv_;   // a batch was merged, or stop
  std::deque<batch> queue_;
  std::map<size_t, std::vector<std::string>> done_;  // finished batches not yet merged
  size_t issued_ = 0;
  size_t merged_ = 0;
  bool walked_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::string> matches_;
  size_t tooDeep_ = 0;
};

}  // namespace

ToolResult Agent::toolWriteFile(const std::string& input) {
  decodedInput<writeFileInput> decoded = decodeWriteFileInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  const std::string* path = &decoded.in.path;
  const std::string* content = &decoded.in.content;
  if (!actionAllowed()) return failed(std::string(kReadOnlyRefusal));
  if (TrimSpace(*path).empty()) return failed("path is required");
  if (std::optional<ToolResult> refused = moduleFileRefusal(*path)) return std::move(*refused);
  Result<std::string> relativized = relativizePath(Dir, *path);
  if (!relativized) return unsafePath(relativized.error());
  const std::string& rel = *relativized;
  Result<std::string> target = pathutil::SafeRel(Dir, rel);
  if (!target) return unsafePath(target.error());
  // The temporary file goes beside the target, so a target that is the root
  // itself (named as such or through a link) would put it outside the project.
  if (target->empty()) return failed("unsafe path rejected: " + Quote(*path) + " names the project root");
  // A link named otherwise ("deps" -> go.mod) writes the module file it reaches.
  if (std::optional<ToolResult> refused = moduleFileRefusal(*target)) return std::move(*refused);
  // Judged as it will be opened: SafeRel takes links first and ".." after them,
  // so "lnk/../config" with lnk -> .git/hooks is .git/config, whatever the name
  // cleans to.
  if (std::optional<std::string> why = protectedPathReason(Dir, rel, *target)) {
    return failed("writing " + ShowLine(rel) + " is not allowed: " + *why);
  }

  const std::string shown = ShowLine(rel);
  Result<std::string> old = readProjectFile(Dir, *target, kOldContentBytes, shown);
  std::string oldContent = old ? std::move(*old) : std::string();
  if (std::optional<std::string> refusal = approveWrite(rel, oldContent, *content)) return failed(std::move(*refusal));

  Result<UniqueFd> folder = openProjectDir(Dir, parentOf(*target), true);
  if (!folder) return failed("mkdir: " + folder.error().message());
  if (Status s = replaceProjectFile(folder->get(), baseOf(*target), *content, shown); !s) {
    return failed("write failed: " + s.error().message());
  }

  dirty = true;
  Event ev;
  ev.Kind = kEventFileDiff;
  ev.Path = rel;
  ev.OldContent = oldContent;
  ev.NewContent = *content;
  emit(ev);
  return {std::string(oldContent.empty() ? "created " : "overwrote ") + ShowLine(rel) + " (" +
              std::to_string(countLines(*content)) + " lines)",
          true};
}

ToolResult Agent::toolReadFile(const std::string& input) {
  decodedInput<fileInput> decoded = decodeFileInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  const std::string* path = &decoded.in.path;
  Result<std::string> relativized = relativizePath(Dir, *path);
  if (!relativized) return unsafePath(relativized.error());
  const std::string& rel = *relativized;
  Result<std::string> target = pathutil::SafeRel(Dir, rel);
  if (!target) return unsafePath(target.error());
  // "a.txt/" names a folder, as the file system reads it.
  const bool asDir = TrimSpace(rel).ends_with('/');
  Result<std::string> data = readProjectFile(Dir, *target, kReadFileBytes, ShowLine(rel), asDir);
  if (!data) return failed("read failed: " + data.error().message());
  if (data->size() <= kReadFileBytes) return {std::move(*data), true};
  return {std::string(CutToBytes(*data, kReadFileBytes)) + "\n...[file truncated]", true};
}

ToolResult Agent::toolDeleteFile(const std::string& input) {
  decodedInput<fileInput> decoded = decodeFileInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  const std::string* path = &decoded.in.path;
  if (!actionAllowed()) return failed(std::string(kReadOnlyRefusal));
  if (TrimSpace(*path).empty()) return failed("path is required");
  Result<std::string> relativized = relativizePath(Dir, *path);
  if (!relativized) return unsafePath(relativized.error());
  const std::string& rel = *relativized;
  if (std::optional<std::string> why = protectedPathReason(Dir, rel)) {
    return failed("deleting " + ShowLine(rel) + " is not allowed: " + *why);
  }
  if (std::optional<std::string> refusal = approveAction("delete_file", rel, kApproveDelete, "delete:" + rel)) {
    return failed(std::move(*refusal));
  }

  std::string clean = cleanRelPath(rel);
  if (clean == ".." || clean.starts_with("../")) {
    Result<std::string> refused = pathutil::SafeJoin(Dir, rel);
    return failed("unsafe path rejected: " +
                  (refused ? "path traversal not allowed: " + Quote(rel) : refused.error().message()));
  }
  if (clean.empty()) return failed("unsafe path rejected: " + Quote(*path) + " names the project root");
  // The folder is resolved through SafeRel; the last component is removed
  // itself, so deleting a link removes the link, never what it points to.
  Result<std::string> folder = pathutil::SafeRel(Dir, parentOf(clean));
  if (!folder) return unsafePath(folder.error());
  // Judged again as it is now resolved, the very entry removed: the project may
  // have changed while the question was on screen.
  const std::string removed = folder->empty() ? baseOf(clean) : *folder + "/" + baseOf(clean);
  if (std::optional<std::string> why = protectedPathReason(Dir, rel, removed)) {
    return failed("deleting " + ShowLine(rel) + " is not allowed: " + *why);
  }
  if (Status s = removeProjectEntry(Dir, *folder, baseOf(clean), ShowLine(rel)); !s) {
    if (Is(s.error(), std::errc::no_such_file_or_directory)) return {"file does not exist: " + ShowLine(rel), true};
    return failed("delete failed: " + s.error().message());
  }
  dirty = true;
  return {"deleted " + ShowLine(rel), true};
}

ToolResult Agent::toolListFiles(const std::string& input) {
  // Lenient: an input that cannot be read lists the whole project.
  std::string path = decodeFileInput(input).in.path;
  std::string rel;
  if (!TrimSpace(path).empty()) {
    Result<std::string> given = relativizePath(Dir, path);
    if (!given) return unsafePath(given.error());
    Result<std::string> target = pathutil::SafeRel(Dir, *given);
    if (!target) return unsafePath(target.error());
    rel = std::move(*target);
  }
  // Opened again beneath the project through no link: a folder swapped for a link
  // since the path was resolved is not listed (nor is anything it points to).
  std::string tree;
  if (Result<UniqueFd> folder = openProjectDir(Dir, rel, false)) {
    tree = ProjectTree(std::move(*folder), kListFilesLines);
  }
  if (tree.empty()) return {"(empty directory)", true};
  return {std::move(tree), true};
}

ToolResult Agent::toolSearchCode(const std::string& input) {
  decodedInput<searchInput> decoded = decodeSearchInput(input);
  if (decoded.err) return invalidInput(*decoded.err);
  const std::string* query = &decoded.in.query;
  if (TrimSpace(*query).empty()) return failed("query is required");

  // Matches are whole lines, so a query that spans lines matches none, even
  // where the file holds it.
  std::vector<std::string> matches;
  size_t tooDeep = 0;
  UniqueFd root(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid() && query->find('\n') == std::string::npos) {
    codeSearch search(*query);
    matches = search.run(root.get());
    tooDeep = search.tooDeep();
  }
  std::string text = matches.empty() ? "no matches for " + Quote(*query) : Join(matches, "\n");
  if (tooDeep > 0) {
    text += "\nfolders not searched (nested more than " + std::to_string(kSearchMaxDepth) +
            " levels deep): " + std::to_string(tooDeep);
  }
  return {std::move(text), true};
}

}  // namespace kest::agent
