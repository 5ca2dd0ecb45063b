/*
 * Turns the records in a project's .kest folder, its instructions file and its snapshots into
 * finished report strings. A builder opens the folder or walks the wiki, reads records through the
 * project helpers, decodes them into small structs that are empty on bad input, and formats them
 * with record text passed through shown or storedTime. Recall goes further: it splits the query
 * into needles, scores documents on several threads into slots kept in walk order, and sorts only
 * after the threads have joined. Nothing is kept between calls, so rollback lists the snapshots
 * itself and picks one by its place in that list.
 */
#include "chat/reports.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "display/format.h"
#include "display/palette.h"
#include "display/sanitize.h"
#include "display/styles.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "project/report_files.h"
#include "project/wiki.h"
#include "snapshot/snapshot.h"

namespace kest::chat {

namespace {

// Ledgers are small JSON files; a bigger one is not read.
constexpr std::size_t kMaxLedgerBytes = 16u << 20;
// Bytes of the instructions file past this limit take no part in recall's score or snippet. The
// wiki reader is given the same figure, so both kinds of document compete on similar terms.
constexpr std::size_t kRecallBodyLimit = 65536;

// ---- Text ------------------------------------------------------------------

// Record text on one line, cut, and safe for the terminal.
std::string shown(std::string_view text, std::size_t maxBytes = 0) {
  // The cut comes before the stripping, so control bytes that are removed still count against
  // maxBytes and the result can come out shorter than the limit.
  return display::StripControls(trimTo(text, maxBytes));
}

// A stored RFC 3339 time in the layout, on the clock of its own offset; as stored
// when it does not parse.
std::string storedTime(const std::string& text, std::string_view layout) {
  // The fallback goes through shown because the field can hold any string a record's writer chose:
  // "yesterday" is printed as it stands, and an empty time prints as nothing.
  auto t = ParseRFC3339(text);
  if (!t) return shown(text);
  return t->Format(layout);
}

// One decoded line of the audit log. The defaults matter, because a member the line lacks keeps
// them.
struct auditEntry {
  std::string time, tool, inputSummary, resultSummary;
  bool ok = false;
};

// Gives nothing when the line is not a JSON object or a member has the wrong type, as in
// {"tool":17}. A member that is absent is no error and leaves its default, so an entry without a
// time is still shown.
std::optional<auditEntry> decodeAuditEntry(std::string_view line) {
  auto v = ParseJson(line);
  if (!v || !v->IsObject()) return std::nullopt;
  auditEntry e;
  if (!ReadJsonMember(*v, "time", &e.time) || !ReadJsonMember(*v, "tool", &e.tool) ||
      !ReadJsonMember(*v, "input_summary", &e.inputSummary) || !ReadJsonMember(*v, "result_summary", &e.resultSummary) ||
      !ReadJsonMember(*v, "ok", &e.ok)) {
    return std::nullopt;
  }
  return e;
}

// What one ledger comes to in a report line. Each step falls in exactly one of pass, fail and
// skip, so the three add up to steps.
struct ledgerSummary {
  std::string time;
  bool passed = false;
  std::size_t checks = 0, steps = 0, pass = 0, fail = 0, skip = 0;
};

// Counts a ledger's checks and steps without keeping them. One malformed part rejects the whole
// ledger, so a report line never shows totals from half a record.
std::optional<ledgerSummary> decodeLedger(std::string_view text) {
  auto v = ParseJson(text);
  if (!v || !v->IsObject()) return std::nullopt;
  ledgerSummary l;
  if (!ReadJsonMember(*v, "time", &l.time) || !ReadJsonMember(*v, "passed", &l.passed)) return std::nullopt;
  // A ledger without checks, or with null there, counts as having none; any other value that is
  // not an array makes the ledger invalid. The steps below follow the same rule.
  if (const JsonValue* checks = v->Find("checks"); checks && !checks->IsNull()) {
    if (!checks->IsArray()) return std::nullopt;
    l.checks = checks->Size();
  }
  if (const JsonValue* steps = v->Find("steps"); steps && !steps->IsNull()) {
    if (!steps->IsArray()) return std::nullopt;
    for (const JsonValue& step : steps->Items()) {
      bool passed = false, skipped = false;
      // The name is read only for its type: a step whose name is not a string rejects the ledger,
      // and the value itself is dropped.
      std::string name;
      // A null step keeps both flags false and is therefore counted as failed.
      if (!step.IsNull()) {
        if (!step.IsObject() || !ReadJsonMember(step, "name", &name) || !ReadJsonMember(step, "passed", &passed) ||
            !ReadJsonMember(step, "skipped", &skipped)) {
          return std::nullopt;
        }
      }
      // Skipped is tested first because a step can carry both flags: passed true with skipped true
      // counts as a skip, not a pass.
      if (skipped) {
        ++l.skip;
      } else if (passed) {
        ++l.pass;
      } else {
        ++l.fail;
      }
    }
    l.steps = steps->Size();
  }
  return l;
}

// The lower-case needles of a recall, counted in a text without regard to case.
// Sixteen bytes at a time with GCC's vector extensions (SSE2 on x86-64, NEON on
// arm64): the wiki pages /recall searches add up to hundreds of megabytes.
using bytes16 = unsigned char __attribute__((vector_size(16)));

// Copies the bytes instead of casting the pointer, since p can point at any offset in a text and
// need not be aligned to sixteen.
bytes16 load16(const unsigned char* p) {
  bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Folds the sixteen lanes into two 64-bit halves, so one comparison tells whether some lane is
// non-zero.
bool anySet(bytes16 v) {
  std::uint64_t half[2];
  std::memcpy(half, &v, sizeof half);
  return (half[0] | half[1]) != 0;
}

// ORs all bytes together and looks at the top bit once at the end, which keeps the loop free of
// branches. A byte of 0x80 or more leaves that bit set. An empty text counts as ASCII.
bool allASCII(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bytes16 seen = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) seen |= load16(p + i);
  unsigned char rest = 0;
  // The last bytes, fewer than sixteen, are taken singly so that no load reaches past the end of
  // the text.
  for (; i < n; ++i) rest |= p[i];
  return !anySet(seen & 0x80) && (rest & 0x80) == 0;
}

// Changes A to Z and nothing else, so '@' does not turn into '`' here as it does under OR 0x20.
// The full comparison in countFolded depends on that difference.
unsigned char lowerASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Non-overlapping occurrences of the lower-case needle in ASCII text, letters
// compared without regard to case. Positions whose first and last bytes fit are
// found sixteen at a time (OR 0x20 folds the case of letters; a non-letter that
// it lets through is weeded out by the full comparison).
int countFolded(std::string_view text, std::string_view needle) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* t = reinterpret_cast<const unsigned char*>(needle.data());
  const std::size_t n = text.size(), m = needle.size();
  // Must come before the needle's first and last bytes are read: with m zero, t[m - 1] would lie
  // outside it.
  if (m == 0 || n < m) return 0;
  // Compares the whole needle at pos. The caller must make sure that pos + m does not exceed n;
  // both loops below do so through their conditions.
  auto matchesAt = [&](std::size_t pos) {
    for (std::size_t k = 0; k < m; ++k) {
      if (lowerASCII(p[pos + k]) != t[k]) return false;
    }
    return true;
  };
  // The needle's two bytes are folded like the text's. For a needle starting with '`' (0x60), a
  // text byte '@' (0x40) also becomes 0x60 and passes this filter, and matchesAt then turns it
  // down.
  const unsigned char first = t[0] | 0x20, last = t[m - 1] | 0x20;
  int count = 0;
  // nextFree is the first position that does not overlap the last counted match. With needle "aa"
  // in "aaaa", the match at 0 sets it to 2, position 1 is passed over, and the match at 2 makes
  // the count 2.
  std::size_t nextFree = 0, i = 0;
  // The highest start in a block is i + 15, whose last byte is at i + 15 + m - 1, so this
  // condition keeps both loads inside the text. With n 34 and m 3, blocks start at 0 and 16 and
  // cover starts 0 to 31, the last one possible.
  for (; i + (m - 1) + 16 <= n; i += 16) {
    // The second load is shifted by m - 1, so lane j of both comparisons speaks of the same
    // candidate, i + j. A lane of hit is non-zero when its first and last bytes both fit.
    const bytes16 hit =
        reinterpret_cast<bytes16>(((load16(p + i) | 0x20) == first) & ((load16(p + i + m - 1) | 0x20) == last));
    if (!anySet(hit)) continue;
    for (std::size_t j = 0; j < 16; ++j) {
      const std::size_t pos = i + j;
      if (hit[j] && pos >= nextFree && matchesAt(pos)) {
        ++count;
        nextFree = pos + m;
      }
    }
  }
  // Takes the starts left over after the last full block. nextFree carries over, so a match that
  // began in a block and runs into this stretch is not overlapped by another.
  for (; i + m <= n; ++i) {
    if (i >= nextFree && matchesAt(i)) {
      ++count;
      nextFree = i + m;
    }
  }
  return count;
}

// The lower-case needles of a recall, counted in a text without regard to case.
class needles {
 public:
  // The strings must already be lower-case: the text is folded before comparing and they are not,
  // so a needle with a capital letter would find nothing.
  explicit needles(std::vector<std::string> lowered) : texts_(std::move(lowered)) {}
  // In the order given to the constructor, which is also the order of the numbers count returns.
  const std::vector<std::string>& texts() const { return texts_; }

  // Non-overlapping occurrences of each needle in the lower-case form of text.
  std::vector<int> count(std::string_view text) const {
    std::vector<int> counts;
    // The fast path for plain ASCII, which compares in place and makes no lower-case copy of the
    // text.
    if (allASCII(text)) {
      // A needle with other letters than ASCII ones cannot occur here.
      for (const auto& t : texts_) counts.push_back(allASCII(t) ? countFolded(text, t) : 0);
      return counts;
    }
    // Letters beyond ASCII need ToLower, which can change more than single bytes, so the text is
    // copied here and searched plainly.
    const std::string lowered = ToLower(text);
    for (const auto& t : texts_) {
      int found = 0;
      // An empty needle would keep find at the same position for ever, as pos + 0 makes no
      // progress. It counts 0, as in countFolded.
      if (!t.empty()) {
        for (std::size_t pos = lowered.find(t); pos != std::string::npos; pos = lowered.find(t, pos + t.size())) {
          ++found;
        }
      }
      counts.push_back(found);
    }
    return counts;
  }

 private:
  std::vector<std::string> texts_;
};

// The project's instructions file as a recall document: KEST.md, else kest.md, a
// regular file in the project root. A link there is not read: recall shows what it
// finds on the terminal, and a cloned project could point it anywhere.
std::optional<project::kestDoc> instructionsDoc(const std::string& projectDir) {
  // An empty project directory stands for the working directory.
  auto project = kestfs::OpenDir(projectDir.empty() ? "." : projectDir);
  if (!project) return std::nullopt;
  for (std::string_view name : {"KEST.md", "kest.md"}) {
    struct stat st {};
    auto fd = project::openRecord(project->get(), name, &st);
    if (!fd) continue;
    std::string text;
    // A file that cannot be read or is too big is passed over rather than ending the search, so
    // kest.md still gets its turn after a bad KEST.md.
    if (!kestfs::ReadAll(fd->get(), &text, std::string(name), project::kReportMaxDocBytes) || text.size() > project::kReportMaxDocBytes) {
      continue;
    }
    project::kestDoc doc;
    doc.Rel = std::string(name);
    // Taken from the whole text, before the body is cut or moved away below.
    doc.Title = project::markdownTitle(text, name);
    doc.Size = st.st_size;
    doc.Mod = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (text.size() > kRecallBodyLimit) {
      doc.Body = std::string(CutToBytes(text, kRecallBodyLimit)) + "...";
    } else {
      doc.Body = std::move(text);
    }
    return doc;
  }
  return std::nullopt;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = RuneCount(s);
  // Text already at the width or beyond comes back whole: this pads but never cuts, so callers
  // that need a fixed column shorten first.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::int64_t countNonEmptyLines(const std::string& path) {
  auto fd = project::openRecord(AT_FDCWD, path);
  return fd ? project::countNonEmptyLinesAt(fd->get()) : 0;
}

std::optional<std::size_t> snapshotNumber(std::string_view text, std::size_t max) {
  bool negative = false;
  // One sign at most is taken off. In "+-3" the second sign then fails the digit test.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > max) return std::nullopt;  // also keeps long digit strings from overflowing
  }
  // The sign is judged only after the digits, and zero is refused because the lists are numbered
  // from 1. "007" gives 7, while "-1" and "0" give nothing.
  if (negative || n < 1) return std::nullopt;
  return n;
}

// The unit is chosen from the exact byte count, before rounding. 1048575 is therefore still in KB
// and prints as "1024.0 KB", while one byte more gives "1.0 MB".
std::string displayBytes(std::int64_t n) {
  if (n > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
}

std::vector<std::string> recallTerms(std::string_view query) {
  const std::string lower = ToLower(query);
  std::vector<std::string> terms;
  std::string field;
  auto finish = [&] {
    // One-byte pieces are dropped, and repeats are found by a linear search that keeps the order
    // of first appearance.
    if (field.size() >= 2 && std::find(terms.begin(), terms.end(), field) == terms.end()) terms.push_back(field);
    field.clear();
  };
  for (char c : lower) {
    // The test is on bytes, so a letter beyond ASCII splits a word: "ärger" gives the term "rger".
    // The whole phrase, which recallWiki keeps apart, still holds such letters.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      field += c;
    } else {
      finish();
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  finish();
  return terms;
}

std::string firstMatchingLine(std::string_view text, const std::vector<std::string>& keywords) {
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    const std::string lower = ToLower(line);
    for (const auto& k : keywords) {
      // A line matches on a single keyword, so a line with one term can come before the line with
      // the full phrase. The line is returned in its own spelling, not in lower case.
      if (!k.empty() && lower.find(k) != std::string::npos) return std::string(line);
    }
    pos = end + 1;
  }
  // Reached in a recall when the title alone matched, for instance a title taken from the file
  // name.
  return "(match found)";
}

// ---- Reports ---------------------------------------------------------------

std::string projectStatus(const SessionStatus& session, const std::string& projectDir) {
  // Counting the wiki reads no bodies; a file that cannot be opened is left out,
  // as kestMarkdownDocs leaves it out.
  std::size_t wikiDocs = 0;
  {
    const project::wikiTree tree = project::walkWikiTree(projectDir);
    project::wikiOpener opener(tree, projectDir);
    for (const project::wikiEntry& e : tree.docs) wikiDocs += opener.open(e) ? 1 : 0;
  }
  int notes = 0, ledgers = 0;
  std::int64_t audit = 0;
  // Each count starts at zero and stays there when its folder or file cannot be opened, so a
  // project without .kest still gets all the lines.
  if (auto kest = project::openKestDir(projectDir)) {
    if (auto fd = project::openRecord(kest->get(), "memory.md")) notes = project::memoryNoteCountAt(fd->get());
    if (auto fd = project::openRecord(kest->get(), "audit.jsonl")) audit = project::countNonEmptyLinesAt(fd->get());
  }
  if (auto runs = project::openKestDir(projectDir, "runs")) ledgers = project::countFilesAt(runs->get(), ".json");

  std::string out = "status:\n";
  out += fmt::format("  state: {}\n", session.running ? "running" : "idle");
  out += fmt::format("  engine: {}\n", display::StripLine(session.engine));
  out += fmt::format("  permission: {}\n", session.permission);
  out +=
      fmt::format("  session billed tokens: {}\n", display::FormatCommas(session.inputTokens + session.outputTokens));
  out += fmt::format("  wiki docs: {}\n", wikiDocs);
  out += fmt::format("  memory notes: {}\n", notes);
  out += fmt::format("  verification ledgers: {}\n", ledgers);
  out += fmt::format("  audit entries: {}", audit);
  return std::string(TrimSpace(out));
}

std::string wikiIndex(const std::string& projectDir, int limit) {
  const project::wikiTree tree = project::walkWikiTree(projectDir);
  project::wikiOpener opener(tree, projectDir);
  std::vector<std::string> lines;
  for (const project::wikiEntry& e : tree.docs) {
    // The limit is on listed documents, not on visited ones: an unreadable entry uses up neither a
    // number nor a place. Stopping here also spares the reading of later bodies.
    if (static_cast<int>(lines.size()) >= limit) break;
    auto body = opener.read(e, 0);
    if (!body) continue;  // unreadable: not a document
    lines.push_back(fmt::format("  {:2d}.  {}  {}  {}", lines.size() + 1, padRight(shown(e.rel, 40), 40),
                                displayBytes(e.size), shown(project::markdownTitle(*body, e.name), 70)));
  }
  if (lines.empty()) return "No Kest wiki documents yet. Run `kest init` to create .kest/.";
  return fmt::format("wiki documents ({}):\n{}", lines.size(), Join(lines, "\n"));
}

namespace {

// One document's recall: its score against the phrase and terms, and, for a hit,
// its title and snippet.
struct recallHit {
  // rank comes from the document's path and decides between equal scores, the lower one first.
  std::string rel, title, snippet;
  int score = 0;
  int rank = 0;
};

// needles holds the phrase first, then the terms.
std::optional<recallHit> scoreDocument(std::string_view rel, std::string_view body, std::string title,
                                       const needles& wanted) {
  // Needs at least one needle, since entry 0 is the phrase.
  const std::vector<int> inBody = wanted.count(body);
  const std::vector<int> inTitle = wanted.count(title);
  // Each phrase occurrence in the body gives 4 and each term occurrence 1; a title match adds 11
  // for the phrase and 3 for a term, once. For "retry logic" with the phrase twice in the body,
  // "retry" three times, "logic" twice and all of them in the title: 8 + 11 + 3 + 3 + 2 + 3 = 30.
  int score = 4 * inBody[0] + (inTitle[0] > 0 ? 11 : 0);
  for (std::size_t k = 1; k < inBody.size(); ++k) score += inBody[k] + (inTitle[k] > 0 ? 3 : 0);
  if (score <= 0) return std::nullopt;
  return recallHit{std::string(rel), std::move(title), firstMatchingLine(body, wanted.texts()), score,
                   project::kestDocPriority(rel)};
}

}  // namespace

std::string recallWiki(const std::string& projectDir, std::string_view query, int limit) {
  const std::string trimmed(TrimSpace(query));
  if (trimmed.empty()) return "usage: /recall <query>";
  // The phrase has to be first, as scoreDocument weighs entry 0 differently. A query of one plain
  // word is in the list twice, as phrase and as term, so each occurrence in a body gives 5.
  std::vector<std::string> keywords{ToLower(trimmed)};
  for (auto& t : recallTerms(trimmed)) keywords.push_back(std::move(t));
  const needles wanted(std::move(keywords));

  // The wiki's bodies are read and scored on several threads, in batches of
  // documents of one folder (so each thread opens a folder once a batch); each
  // result keeps its place in the walk's order.
  const project::wikiTree tree = project::walkWikiTree(projectDir);
  // Positions are sorted instead of the entries, so tree.docs stays in walk order and a position
  // still names the document's slot in results.
  std::vector<std::size_t> byFolder(tree.docs.size());
  for (std::size_t i = 0; i < byFolder.size(); ++i) byFolder[i] = i;
  std::stable_sort(byFolder.begin(), byFolder.end(),
                   [&](std::size_t a, std::size_t b) { return tree.docs[a].folder < tree.docs[b].folder; });
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [from, to) in byFolder
  for (std::size_t from = 0; from < byFolder.size();) {
    std::size_t to = from + 1;
    // Splitting at 128 lets several threads share a big folder: 300 documents in one folder make
    // batches of 128, 128 and 44.
    while (to < byFolder.size() && to - from < 128 &&
           tree.docs[byFolder[to]].folder == tree.docs[byFolder[from]].folder) {
      ++to;
    }
    batches.emplace_back(from, to);
    from = to;
  }
  // Sized before the threads start and never resized while they run. Each document is in one batch
  // only, so no two threads write the same slot and no lock is needed.
  std::vector<std::optional<recallHit>> results(tree.docs.size());
  // next hands out batch numbers. readable counts the bodies that could be read, which later tells
  // a wiki without documents from one without matches.
  std::atomic<std::size_t> next{0}, readable{0};
  auto work = [&] {
    // Each thread has an opener of its own; only the tree is shared, and it is not changed.
    project::wikiOpener opener(tree, projectDir);
    // fetch_add gives every batch number to one thread. A thread stops at the first number past
    // the end.
    for (std::size_t b; (b = next.fetch_add(1)) < batches.size();) {
      for (std::size_t k = batches[b].first; k < batches[b].second; ++k) {
        const std::size_t i = byFolder[k];
        const project::wikiEntry& e = tree.docs[i];
        auto body = opener.read(e, kRecallBodyLimit);
        if (!body) continue;
        readable.fetch_add(1);
        results[i] = scoreDocument(e.rel, *body, project::markdownTitle(*body, e.name), wanted);
      }
    }
  };
  // hardware_concurrency may return 0, and there may be no batches; the lower bound of 1 covers
  // both. The calling thread is one of the count: with 16 cores and 3 batches there are two
  // helpers.
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), batches.size()), 1, 8);
  {
    // The jthreads join when the pool goes out of scope at the closing brace, so results is
    // complete before it is read. The pool must also not outlive the locals that work captures by
    // reference.
    std::vector<std::jthread> pool;
    try {
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers: the ones running (and this thread) take all the batches.
    }
    work();
  }

  // Hits are collected in walk order with the instructions file last. The stable sort below keeps
  // that order where both score and rank are equal.
  std::vector<recallHit> hits;
  for (auto& r : results) {
    if (r) hits.push_back(std::move(*r));
  }
  auto instructions = instructionsDoc(projectDir);
  if (instructions) {
    if (auto hit = scoreDocument(instructions->Rel, instructions->Body, instructions->Title, wanted)) {
      hits.push_back(std::move(*hit));
    }
  }
  if (readable.load() == 0 && !instructions) return "No Kest memory or wiki documents found.";
  if (hits.empty()) return "No memory/wiki matches for " + Quote(trimmed) + ".";
  std::stable_sort(hits.begin(), hits.end(), [](const recallHit& a, const recallHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rank < b.rank;
  });
  // The limit is raised to zero before the cast, because a negative one would become a huge size.
  if (static_cast<int>(hits.size()) > limit) hits.resize(static_cast<std::size_t>(std::max(limit, 0)));

  std::string out = "recall matches for " + Quote(trimmed) + ":";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    out +=
        fmt::format("\n  {:2d}.  {}  score:{}  {}", i + 1, shown(hits[i].rel), hits[i].score, shown(hits[i].title, 60));
    out += "\n      " + shown(hits[i].snippet, 110);
  }
  return out;
}

std::string verificationRuns(const std::string& projectDir, int limit) {
  const std::string none = "No verification ledgers yet. They are created after verify_app runs.";
  auto runs = project::openKestDir(projectDir, "runs");
  if (!runs) return none;
  struct item {
    std::string name;
    Time mod;
  };
  std::vector<item> items;
  // Only names and times are gathered here. The ledgers are opened after the sort and the cut, so
  // a long history costs no more reads than the lines shown.
  bool listed = project::forEachEntry(runs->get(), [&](std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode) || !name.ends_with(".json")) return;
    items.push_back({std::string(name), Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  });
  if (!listed || items.empty()) return none;
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    // The name settles equal times, so the order does not depend on how the folder happens to be
    // listed.
    return a.name < b.name;
  });
  if (static_cast<int>(items.size()) > limit) items.resize(static_cast<std::size_t>(std::max(limit, 0)));

  std::string out = fmt::format("verification runs (last {}):", items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string path = shown(".kest/runs/" + items[i].name);
    auto text = project::readRecord(runs->get(), items[i].name, kMaxLedgerBytes);
    // A ledger that cannot be read or decoded keeps its numbered line, so the numbers agree with
    // the count in the heading.
    if (!text) {
      out += fmt::format("\n  {:2d}.  {}  unreadable", i + 1, path);
      continue;
    }
    auto l = decodeLedger(*text);
    if (!l) {
      out += fmt::format("\n  {:2d}.  {}  invalid JSON", i + 1, path);
      continue;
    }
    // The layout is written as a sample time: "2006-01-02 15:04" turns 2025-03-07T14:05:09+02:00
    // into "2025-03-07 14:05".
    out += fmt::format("\n  {:2d}.  {}  {}  checks:{}  steps:{}  pass:{} fail:{} skip:{}  {}", i + 1,
                       padRight(l->passed ? "PASS" : "FAIL", 4), storedTime(l->time, "2006-01-02 15:04"), l->checks,
                       l->steps, l->pass, l->fail, l->skip, path);
  }
  return out;
}

std::string auditTrail(const std::string& projectDir, int limit) {
  const std::string none = "No audit trail yet. Tool activity is logged after agent tool calls.";
  auto kest = project::openKestDir(projectDir);
  if (!kest || limit <= 0) return none;
  auto fd = project::openRecord(kest->get(), "audit.jsonl");
  if (!fd) return none;
  auto lines = project::lastNonBlankLines(fd->get(), limit);
  if (!lines || lines->empty()) return none;

  std::string out = fmt::format("tool audit (last {}):", lines->size());
  for (const auto& line : *lines) {
    auto e = decodeAuditEntry(TrimSpace(line));
    if (!e) {
      out += "\n  - invalid audit entry";
      continue;
    }
    // The result stands in when a call has no input summary. The reference points into e and is
    // good only within this turn of the loop.
    const std::string& summary = e->inputSummary.empty() ? e->resultSummary : e->inputSummary;
    out += fmt::format("\n  - {}  {}  {} {}", storedTime(e->time, "15:04:05"), padRight(e->ok ? "OK" : "FAIL", 4),
                       padRight(shown(e->tool), 13), shown(summary, 96));
  }
  return out;
}

std::string snapshotHistory(int limit) {
  // Works on the process's working directory, unlike the other reports, which are given a project
  // directory.
  auto cwd = AbsPath(".");
  if (!cwd) return display::ErrorStyle.Render(display::StripControls(cwd.error().message()));
  auto snaps = snapshot::ListSnapshots(*cwd, static_cast<std::size_t>(std::max(limit, 0)));
  if (!snaps) {
    return display::ErrorStyle.Render(display::StripControls("Error listing snapshots: " + snaps.error().message()));
  }
  if (snaps->empty()) return "No snapshots yet. A snapshot is taken before each agent task.";
  constexpr display::Style hashStyle = display::Style().Foreground(display::ColorWarning);
  std::string out = fmt::format("snapshots (last {}):", snaps->size());
  for (std::size_t i = 0; i < snaps->size(); ++i) {
    // The number printed is the place in the list plus one, and doRollback turns it back the same
    // way.
    const snapshot::Snapshot& s = (*snaps)[i];
    out += fmt::format("\n  {:2d}.  {}  {}  {}", i + 1, s.Timestamp.Format("2006-01-02 15:04"),
                       hashStyle.Render(shown(s.ShortHash)), shown(s.Message));
  }
  return out;
}

rollbackAnswer doRollback(const std::string& projectDir, std::string_view typed) {
  // Ten is also what /history shows, and both take the order ListSnapshots gives. A different
  // limit in one of them would leave numbers that are shown but refused, or accepted but not
  // shown.
  auto snaps = snapshot::ListSnapshots(projectDir, 10);
  if (!snaps || snaps->empty()) return {"No snapshots available."};
  // The upper bound is the number of snapshots found, which keeps the index below in range: with
  // two snapshots "3" is refused.
  auto n = snapshotNumber(TrimSpace(typed), snaps->size());
  if (!n) return {"Invalid number " + Quote(typed) + " — use /history to see snapshots."};
  const snapshot::Snapshot& s = (*snaps)[*n - 1];
  // The full hash selects the snapshot; the short one is only for display. On failure the answer
  // keeps its default of not restored.
  if (auto restored = snapshot::RestoreSnapshot(projectDir, s.Hash); !restored) {
    return {"Restore failed: " + display::StripControls(restored.error().message())};
  }
  return {"Rolled back to " + shown(s.ShortHash) + " (" + shown(s.Message) + ")", true};
}

}  // namespace kest::chat
