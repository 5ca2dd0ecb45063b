/*
 * Turns contract records into JSON and back, and creates, updates, lists and prints them as files
 * of one folder. Each writer opens or makes the folder, takes folderLock and then puts the whole
 * encoded record in place through kestfs::ReplaceAt. Readers go without the lock: loadContract
 * picks from listContracts, which decodes file after file through readContractAt. The file name is
 * built from the record's ID, so plainFileName checks an ID that comes from a file or a caller
 * before a path is made of it.
 */
#include "project/contracts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "kestfs/beneath.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"
#include "kestfs/walk.h"
#include "project/layout.h"
#include "verify/check_json.h"

namespace kest::project {

namespace {

constexpr std::string_view kJsonExt = ".json";
// In bytes, which are characters too, as a slug holds only a–z, 0–9 and '-'. With a four-digit
// year the time and its dash add 16, so an ID has at most 58 bytes, or 64 with the suffix
// "-10000", well under kMaxIDBytes.
constexpr std::size_t kSlugMax = 42;
// Far above any real contract (proofs carry summaries of a few KiB), so that a
// huge file planted in the folder cannot exhaust memory.
constexpr std::size_t kMaxContractBytes = 32 << 20;
// An ID stays a file name the file system takes with ".json" after it.
constexpr std::size_t kMaxIDBytes = 200;

std::string contractsPath(const std::string& projectDir) { return KestPath(projectDir, kContractsDir); }

std::string fileName(const std::string& id) { return id + std::string(kJsonExt); }

// A name that stays inside the folder: no separator, no NUL, not hidden (so never
// "." or ".." and never one of our temporary files).
bool plainFileName(std::string_view id) {
  // The explicit length 2 matters: a view made from the literal alone would end at the NUL, and
  // the search would look for '/' only.
  return !id.empty() && id.size() <= kMaxIDBytes && id.front() != '.' &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// ---- Encoding ----------------------------------------------------------------

void writeStrings(JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
  // No key is written for an empty list; getStrings accepts its absence, so the record reads back
  // the same.
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

void writeProof(JsonWriter& w, const contractProof& p) {
  w.BeginObject();
  w.Key("time");
  w.String(p.Time.FormatRFC3339Nano());
  w.Key("kind");
  w.String(p.Kind);
  // Written even when false, unlike the optional members below, so a failed proof says so in the
  // file.
  w.Key("passed");
  w.Bool(p.Passed);
  if (!p.Detail.empty()) {
    w.Key("detail");
    w.String(p.Detail);
  }
  if (!p.Engine.empty()) {
    w.Key("engine");
    w.String(p.Engine);
  }
  if (p.InputTokens != 0) {
    w.Key("input_tokens");
    w.Int(p.InputTokens);
  }
  if (p.OutputTokens != 0) {
    w.Key("output_tokens");
    w.Int(p.OutputTokens);
  }
  w.EndObject();
}

// ---- Decoding ----------------------------------------------------------------

Status getTime(const JsonValue& obj, std::string_view key, Time* out) {
  std::string text;
  if (auto s = ReadJsonMember(obj, key, &text); !s) return s;
  // Empty text counts as no time given: out keeps its value and the read succeeds. Other text has
  // to parse, or the error is wrapped with the key.
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error().Wrap(key));
  *out = *t;
  return {};
}

Status getStrings(const JsonValue& obj, std::string_view key, std::vector<std::string>* out) {
  const JsonArray* items = nullptr;
  // Two cases leave here: a failed read returns its error, and a successful one that found no list
  // returns success with out untouched.
  if (auto s = ReadJsonMember(obj, key, &items); !s || items == nullptr) return s;
  for (const JsonValue& item : *items) {
    // One wrong item fails the whole list. The items before it are already in out, but
    // decodeContract then gives up the record they belong to.
    if (!item.IsString()) return Fail(JsonKindError(key, item, "string"));
    out->push_back(item.AsString());
  }
  return {};
}

Result<contractProof> decodeProof(const JsonValue& v) {
  if (!v.IsObject()) return Fail(JsonKindError("proofs", v, "object"));
  contractProof p;
  // s carries the first failure past the remaining reads, so the error returned is that of the
  // earliest bad member in this order.
  Status s = getTime(v, "time", &p.Time);
  if (s) s = ReadJsonMember(v, "kind", &p.Kind);
  if (s) s = ReadJsonMember(v, "passed", &p.Passed);
  if (s) s = ReadJsonMember(v, "detail", &p.Detail);
  if (s) s = ReadJsonMember(v, "engine", &p.Engine);
  if (s) s = ReadJsonMember(v, "input_tokens", &p.InputTokens);
  if (s) s = ReadJsonMember(v, "output_tokens", &p.OutputTokens);
  if (!s) return Fail(s.error());
  return p;
}

// ---- The folder ----------------------------------------------------------------

// The project's `.kest/contracts`, reached without following a link on the way.
// make creates what is missing (private).
Result<UniqueFd> openContracts(const std::string& projectDir, bool make) {
  if (make) return MakeKest(projectDir, kContractsDir);
  // Nothing is created for a reader; listContracts turns the error for a missing folder into an
  // empty list.
  return OpenKest(projectDir, kContractsDir);
}

// The folder made and opened for a change, "creating contracts directory: …".
Result<UniqueFd> contractsForWriting(const std::string& projectDir) {
  auto dir = openContracts(projectDir, true);
  if (!dir) return Fail(dir.error().Wrap("creating contracts directory"));
  return dir;
}

// An exclusive flock on the folder, held while it lives. Every kest process that
// changes a contract takes it; readers never do.
class folderLock {
 public:
  static Result<folderLock> Take(int dirFd, const std::string& path) {
    int rc;
    do {
      // Blocks until the present holder lets go. A signal can interrupt the wait, which is no
      // failure, so the call is repeated. flock ties the lock to the open file description, so
      // separate opens of the folder exclude each other even within one process.
      rc = ::flock(dirFd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(OSError("lock", path, errno));
    return folderLock(dirFd);
  }
  // Leaves -1 behind so that the moved-from object's destructor does nothing. Otherwise the
  // temporary that Take returns through would unlock the folder while the new owner still counts
  // on the lock.
  folderLock(folderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;
  folderLock& operator=(folderLock&&) = delete;
  ~folderLock() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
  }

 private:
  explicit folderLock(int fd) : fd_(fd) {}
  // Borrowed, not owned: the caller's UniqueFd has to outlive the lock. Callers declare dir before
  // lock, so destruction unlocks first and closes afterwards.
  int fd_;
};

Result<kestContract> readContractAt(int dirFd, const std::string& name, const std::string& path) {
  auto fd = kestfs::OpenRegularAt(dirFd, name, path, nullptr);
  if (!fd) return Fail(fd.error());
  std::string text;
  if (auto s = kestfs::ReadAll(fd->get(), &text, path, kMaxContractBytes); !s) return Fail(s.error());
  // Exactly 33554432 bytes still pass; anything longer is refused before decoding.
  if (text.size() > kMaxContractBytes) return Fail(Error("read " + path + ": file too large"));
  return decodeContract(text);
}

// Contract temporaries start with '.' and do not end in ".json", so listings pass
// them over.
kestfs::ReplaceOptions replaceOptions() {
  kestfs::ReplaceOptions options;
  options.tmpPrefix = ".contract.tmp-";
  return options;
}

// Puts data at name in dirFd only when nothing is there yet: false when the name is
// taken. The file appears whole or not at all.
Result<bool> createAt(int dirFd, const std::string& name, std::string_view data, const std::string& path) {
  kestfs::ReplaceOptions options = replaceOptions();
  options.overwrite = false;
  auto s = kestfs::ReplaceAt(dirFd, name, data, path, options);
  if (s) return true;
  // A taken name is an answer here, not a failure: false sends createContract on to the next
  // suffix.
  if (Is(s.error(), std::errc::file_exists)) return false;
  return Fail(s.error());
}

}  // namespace

void kestContract::addProof(const contractProof& p) {
  Proofs.push_back(p);
  // The proof's own time, not the time of writing, becomes the sort key, and the newest proof
  // alone sets Status: a failure after three passes leaves "failed".
  UpdatedAt = p.Time;
  Status = p.Passed ? "passed" : "failed";
}

std::string contractID(const Time& now, std::string_view intent) {
  const std::string lower = ToLower(intent);
  std::string slug;
  // A dash is owed until the next kept character arrives. "Add  login!" gives "add-login": the two
  // blanks owe one dash, and the one owed for "!" is never written.
  bool pendingDash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !slug.empty()) slug += '-';
      pendingDash = false;
      slug += c;
    } else {
      // The bytes of non-ASCII letters come here too, so "café bar" becomes "caf-bar".
      pendingDash = true;
    }
  }
  // Leading dashes were never written and a trailing run is still pending.
  if (slug.size() > kSlugMax) {
    // Cannot split a character, as the slug is plain ASCII, but it can leave a dash at the end,
    // which the loop below removes: with a dash as byte 42, 41 bytes remain.
    slug.resize(kSlugMax);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  if (slug.empty()) slug = "work";
  // For Unix time 1741356000 in a UTC zone and the intent "Add login" this gives
  // "20250307-140000-add-login".
  return now.Local().Format("20060102-150405") + "-" + slug;
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  // The transparent comparison lets contains take a string_view without building a string for each
  // lookup.
  std::set<std::string, std::less<>> seen;
  for (const std::string& v : values) {
    // t points into values, and both inserts below make their own copy. Repeats are compared after
    // trimming, so " a", "a " and "" leave a single "a".
    std::string_view t = TrimSpace(v);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

// The order of the calls fixes the order of keys in the file; decodeContract looks members up by
// name and does not depend on it.
std::string encodeContract(const kestContract& c) {
  std::string out;
  JsonWriter w(out, true);
  w.BeginObject();
  w.Key("id");
  w.String(c.ID);
  w.Key("created_at");
  w.String(c.CreatedAt.FormatRFC3339Nano());
  w.Key("updated_at");
  w.String(c.UpdatedAt.FormatRFC3339Nano());
  w.Key("status");
  w.String(c.Status);
  w.Key("intent");
  w.String(c.Intent);
  writeStrings(w, "success_criteria", c.SuccessCriteria);
  writeStrings(w, "allowed_paths", c.AllowedPaths);
  writeStrings(w, "forbidden_paths", c.ForbiddenPaths);
  if (!c.Checks.empty()) {
    w.Key("checks");
    w.BeginArray();
    for (const verify::Check& check : c.Checks) verify::WriteCheck(w, check);
    w.EndArray();
  }
  if (!c.Proofs.empty()) {
    w.Key("proofs");
    w.BeginArray();
    for (const contractProof& p : c.Proofs) writeProof(w, p);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<kestContract> decodeContract(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const JsonValue& v = *parsed;
  if (!v.IsObject()) return Fail(JsonKindError("contract", v, "object"));
  kestContract c;
  Status s = ReadJsonMember(v, "id", &c.ID);
  if (s) s = getTime(v, "created_at", &c.CreatedAt);
  if (s) s = getTime(v, "updated_at", &c.UpdatedAt);
  if (s) s = ReadJsonMember(v, "status", &c.Status);
  if (s) s = ReadJsonMember(v, "intent", &c.Intent);
  if (s) s = getStrings(v, "success_criteria", &c.SuccessCriteria);
  if (s) s = getStrings(v, "allowed_paths", &c.AllowedPaths);
  if (s) s = getStrings(v, "forbidden_paths", &c.ForbiddenPaths);
  if (!s) return Fail(s.error());
  // A name such as "../x" stops the decoding, so an ID that came from a file cannot lead out of
  // the folder later. An empty ID passes: listContracts drops such a record, and updateContract
  // sees that it differs from its own copy's ID.
  if (!c.ID.empty() && !plainFileName(c.ID)) return Fail(Error("id: not a plain file name: " + Quote(c.ID)));
  // A missing key leaves Checks empty; what a present one may hold is for DecodeChecks to judge.
  if (const JsonValue* checks = v.Get("checks"); checks != nullptr) {
    auto decoded = verify::DecodeChecks(*checks);
    if (!decoded) return Fail(decoded.error().Wrap("checks"));
    c.Checks = std::move(*decoded);
  }
  const JsonArray* proofs = nullptr;
  if (auto s = ReadJsonMember(v, "proofs", &proofs); !s) return Fail(s.error());
  // Normal for a draft, as encodeContract writes no key before the first proof.
  if (proofs == nullptr) return c;
  for (const JsonValue& item : *proofs) {
    auto p = decodeProof(item);
    // A single bad proof fails the whole contract, so a record is never returned with part of its
    // history missing.
    if (!p) return Fail(p.error());
    c.Proofs.push_back(std::move(*p));
  }
  return c;
}

Result<kestContract> createContract(const std::string& projectDir, std::string_view intent,
                                    const std::vector<std::string>& criteria,
                                    const std::vector<std::string>& checks,
                                    const std::vector<std::string>& allowed,
                                    const std::vector<std::string>& forbidden, const Time& now) {
  const std::string_view trimmed = TrimSpace(intent);
  if (trimmed.empty()) return Fail(Error("contract intent cannot be empty"));
  kestContract c;
  c.CreatedAt = now.Local();
  // Both times start out equal, which puts a new contract first in the listing unless another
  // carries a later time.
  c.UpdatedAt = c.CreatedAt;
  c.Status = "draft";
  c.Intent = std::string(trimmed);
  c.SuccessCriteria = cleanStrings(criteria);
  c.AllowedPaths = cleanStrings(allowed);
  c.ForbiddenPaths = cleanStrings(forbidden);
  // cleanStrings gives a new vector that lives as long as the loop, so its strings can be moved
  // out without touching the caller's list.
  for (std::string& command : cleanStrings(checks)) {
    verify::Check check;
    check.Type = "cli";
    check.Command = std::move(command);
    c.Checks.push_back(std::move(check));
  }
  // Tested after the cleaning, so a list of nothing but blanks gets the default criteria too.
  if (c.SuccessCriteria.empty()) {
    c.SuccessCriteria = {"Implementation satisfies the stated intent.", "Verification passes without regressions."};
  }

  auto dir = contractsForWriting(projectDir);
  if (!dir) return Fail(dir.error());
  const std::string folder = contractsPath(projectDir);
  auto lock = folderLock::Take(dir->get(), folder);
  if (!lock) return Fail(lock.error());
  const std::string base = contractID(now, c.Intent);
  // Two contracts of the same second and slug: the later one gets a suffix, so
  // neither replaces the other. The ID still begins with the time.
  for (int n = 1; n <= 10000; ++n) {
    // The ID is set before the encoding below because the record carries it as well: file name and
    // "id" must agree. The names tried are base, base-2, base-3 and so on.
    c.ID = n == 1 ? base : base + "-" + std::to_string(n);
    const std::string name = fileName(c.ID);
    struct stat st;
    // Spares the encoding and writing for a name that is plainly taken. Without following links, a
    // dangling one counts as taken as well. When the call fails for whatever reason, createAt
    // decides.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    auto created = createAt(dir->get(), name, encodeContract(c), JoinPath(folder, name));
    if (!created) return Fail(created.error());
    // On false the name was taken after the test above, by a program that does not use the
    // folder's lock, and the loop goes on with the next suffix.
    if (*created) return c;
  }
  // Reached only when all 10000 names are taken; the error names the first of them.
  return Fail(OSError("create", JoinPath(folder, fileName(base)), EEXIST));
}

std::string contractPath(const std::string& projectDir, std::string_view id) {
  return JoinPath(contractsPath(projectDir), fileName(std::string(id)));
}

// The lock keeps this write apart from other changes, but the stored file is not read first: a
// proof added since c was loaded is replaced along with the rest. updateContract is the one that
// keeps it.
Status writeContract(const std::string& projectDir, const kestContract& c) {
  if (!plainFileName(c.ID)) return Fail(Error("contract id is not a plain file name: " + Quote(c.ID)));
  auto dir = contractsForWriting(projectDir);
  if (!dir) return Fail(dir.error());
  const std::string folder = contractsPath(projectDir);
  auto lock = folderLock::Take(dir->get(), folder);
  if (!lock) return Fail(lock.error());
  const std::string name = fileName(c.ID);
  return kestfs::ReplaceAt(dir->get(), name, encodeContract(c), JoinPath(folder, name), replaceOptions());
}

Result<kestContract> updateContract(const std::string& projectDir, const kestContract& ownCopy,
                                    const std::function<void(kestContract&)>& change) {
  // Checked before the folder is made, so a bad ID leaves nothing behind on disk.
  if (!plainFileName(ownCopy.ID)) {
    return Fail(Error("contract id is not a plain file name: " + Quote(ownCopy.ID)));
  }
  auto dir = contractsForWriting(projectDir);
  if (!dir) return Fail(dir.error());
  const std::string folder = contractsPath(projectDir);
  // Has to come before the read. If two writers both read a file with one proof and each wrote
  // back its own second, the later write would drop the other's; under the lock the second writer
  // reads two and stores three.
  auto lock = folderLock::Take(dir->get(), folder);
  if (!lock) return Fail(lock.error());
  const std::string name = fileName(ownCopy.ID);
  const std::string path = JoinPath(folder, name);
  auto stored = readContractAt(dir->get(), name, path);
  // The stored record is used only if it carries the expected ID. A read that fails for any
  // reason, or a file holding another contract's record, falls back to ownCopy, and the write
  // below then replaces what was there.
  kestContract c = stored && stored->ID == ownCopy.ID ? std::move(*stored) : ownCopy;
  // Runs with the folder locked, so it should be short and must not call createContract,
  // writeContract or updateContract for the same project: they would wait for the lock this call
  // holds.
  change(c);
  if (auto s = kestfs::ReplaceAt(dir->get(), name, encodeContract(c), path, replaceOptions()); !s) return Fail(s.error());
  return c;
}

Result<std::vector<kestContract>> listContracts(const std::string& projectDir) {
  std::vector<kestContract> out;
  auto dir = openContracts(projectDir, false);
  if (!dir) {
    // A project without the folder simply has no contracts yet.
    if (Is(dir.error(), std::errc::no_such_file_or_directory)) return out;
    return Fail(dir.error());
  }
  const std::string folder = contractsPath(projectDir);
  std::vector<std::string> names;
  auto listed = kestfs::ForEachEntry(dir->get(), folder, [&](std::string_view name, unsigned char type) {
    // Some file systems report DT_UNKNOWN, so only a certain folder is left out here;
    // OpenRegularAt deals with the rest.
    if (type != DT_DIR && name.ends_with(kJsonExt)) names.emplace_back(name);
    return true;
  });
  if (!listed) return Fail(listed.error());
  for (const std::string& name : names) {
    // Links, folders, unreadable and damaged files are all passed over alike.
    auto c = readContractAt(dir->get(), name, JoinPath(folder, name));
    if (c && !c->ID.empty()) out.push_back(std::move(*c));
  }
  std::sort(out.begin(), out.end(), [](const kestContract& a, const kestContract& b) {
    // Equal times fall back to the ID, so the order does not hang on how the folder lists its
    // entries. The comparison is of text and descending: "-2" comes before "-10", and both before
    // the name without a suffix.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID > b.ID;
  });
  return out;
}

Result<kestContract> loadContract(const std::string& projectDir, std::string_view ref) {
  auto all = listContracts(projectDir);
  if (!all) return Fail(all.error());
  if (all->empty()) return Fail(Error("no contracts found"));
  const std::string_view want = TrimSpace(ref);
  // The list is sorted and not empty here, so its front is the most recently updated contract. It
  // is moved out, as the list ends with this call.
  if (want.empty() || want == "latest") return std::move(all->front());
  for (kestContract& c : *all) {
    // The first hit in listing order wins: "20250307" gives the most recently updated contract of
    // that day.
    if (std::string_view(c.ID).starts_with(want)) return std::move(c);
  }
  return Fail(Error("contract " + Quote(want) + " not found"));
}

std::string formatContract(const kestContract& c) {
  std::string out;
  // Every field comes from a file a cloned repository may carry: a line feed in
  // one must not start a line of its own, which could pass for one of kest's
  // (a forged "RESULT:" line after the real one).
  auto line = [&out](std::string_view text) {
    out += trimTo(text, 0);
    out += '\n';
  };
  auto section = [&](std::string_view title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    // The empty line belongs to the section that follows, so a section left out leaves no gap.
    out += '\n';
    line(title);
    for (const std::string& item : items) line("  - " + item);
  };
  line("contract: " + c.ID);
  line("status:   " + c.Status);
  line("intent:   " + c.Intent);
  section("success criteria:", c.SuccessCriteria);
  section("allowed paths:", c.AllowedPaths);
  section("forbidden paths:", c.ForbiddenPaths);
  if (!c.Checks.empty()) {
    out += '\n';
    line("checks:");
    for (const verify::Check& check : c.Checks) line("  - " + check.Command);
  }
  if (!c.Proofs.empty()) {
    out += '\n';
    line("proofs:");
    for (const contractProof& p : c.Proofs) {
      // Format is called without Local(), so the time appears in the zone the value carries.
      line("  - " + p.Time.Format("2006-01-02 15:04:05") + " " + (p.Passed ? "PASS" : "FAIL") + " " + p.Kind);
      if (!p.Engine.empty()) line("    engine: " + p.Engine);
      if (!p.Detail.empty()) {
        // Line feeds are replaced before line() sees the text, so the parts of a detail stay apart
        // on one line: "a\nb" prints as "a | b". The limit of 160 is applied after the joining, so
        // the separators count towards it.
        std::string joined;
        for (std::size_t i = 0; i < p.Detail.size(); ++i) {
          if (p.Detail[i] == '\n') {
            joined += " | ";
          } else {
            joined += p.Detail[i];
          }
        }
        line("    " + trimTo(joined, 160));
      }
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string contractContext(const kestContract& c) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  auto section = [&](std::string_view title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    line(title);
    for (const std::string& item : items) line("- " + item);
  };
  // Status and proofs are left out of this block: the agent gets the goal, the scope and the
  // checks, not earlier outcomes.
  line("### Active Kest contract: " + c.ID);
  line("Intent: " + c.Intent);
  section("Success criteria:", c.SuccessCriteria);
  section("Allowed paths:", c.AllowedPaths);
  section("Forbidden paths:", c.ForbiddenPaths);
  if (!c.Checks.empty()) {
    line("Required contract checks:");
    for (const verify::Check& check : c.Checks) line("- " + check.Command);
  }
  // Added whatever lists are empty, so the block closes with this instruction even for a contract
  // without checks.
  line("Before claiming completion, satisfy this contract and preserve proof in the final response.");
  return out;
}

}  // namespace kest::project
