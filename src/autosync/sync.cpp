#include "autosync/sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "archive/scope.h"
#include "archive/store.h"
#include "autosync/discover.h"
#include "autosync/fingerprint.h"
#include "autosync/fingerprint_cache.h"
#include "autosync/manifest.h"
#include "autosync/sync_lock.h"
#include "base/first_exception.h"
#include "base/paths.h"
#include "base/text.h"

namespace kest::autosync {
namespace {

std::int64_t nanos(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::function<void(const std::string&)> afterReadHook;

// What examining one discovered transcript found: unchanged since the manifest, a
// warning, or a new fingerprint and its conversation to import. Files are
// independent of each other, so outcomes are computed in parallel and then applied
// in discovery order.
struct fileOutcome {
  bool unchanged = false;
  std::string warning;
  bool record = false;  // store fp in the manifest
  Fingerprint fp;
  std::optional<archive::Conversation> conversation;  // only with messages
};

fileOutcome examine(const sourceFile& f, const Fingerprint* known, std::optional<std::string> remembered,
                    fingerprintCache& cache) {
  fileOutcome out;
  if (remembered) {
    out.fp = Fingerprint{f.Size, f.ModifiedNs, std::move(*remembered)};
  } else {
    FileIdentity identity;
    auto fp = fingerprintFile(f.Path, f.Size, f.ModifiedNs, &identity);
    if (!fp) {
      out.warning = "fingerprinting " + f.Provider + " history: " + fp.error().message();
      return out;
    }
    cache.remember(f, identity, fp->Signature);
    out.fp = std::move(*fp);
  }
  if (known != nullptr && *known == out.fp) {
    out.unchanged = true;
    return out;
  }

  auto conversation = f.Reader(f.Path);
  if (!conversation) {
    out.warning = f.Provider + ": " + conversation.error().message();
    return out;
  }
  if (afterReadHook) afterReadHook(f.Path);

  // The agent may have been writing while we read: only a file that is still the
  // one first fingerprinted may enter the manifest.
  struct stat st;
  if (::lstat(f.Path.c_str(), &st) != 0) {
    out.warning = "rechecking " + f.Provider + " history: " + OSError("lstat", f.Path, errno).message();
    return out;
  }
  auto again = fingerprintFile(f.Path, static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim));
  if (!again) {
    out.warning = "rechecking " + f.Provider + " history: " + again.error().message();
    return out;
  }
  if (*again != out.fp) {
    out.warning = f.Provider + " history changed while it was being read; it will be retried on the next recall";
    return out;
  }
  out.record = true;
  if (!conversation->Messages.empty()) out.conversation = std::move(*conversation);
  return out;
}

// Examines every discovered file. Files whose remembered signature still matches the
// manifest are settled at once; the others are fingerprinted (and, when changed,
// read) on a small pool of threads.
std::vector<fileOutcome> examineAll(const std::vector<sourceFile>& files, const Manifest& manifest) {
  fingerprintCache& cache = fingerprintCache::process();
  std::vector<fileOutcome> outcomes(files.size());
  std::vector<const Fingerprint*> known(files.size(), nullptr);
  std::vector<std::optional<std::string>> remembered(files.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto it = manifest.Files.find(manifestKey(files[i].Path));
    if (it != manifest.Files.end()) known[i] = &it->second;
    remembered[i] = cache.lookup(files[i]);
    if (remembered[i] && known[i] != nullptr && known[i]->Size == files[i].Size &&
        known[i]->ModifiedNs == files[i].ModifiedNs && known[i]->Signature == *remembered[i]) {
      outcomes[i].unchanged = true;
      continue;
    }
    pending.push_back(i);
  }

  std::atomic<std::size_t> next{0};
  // A thread that throws (an allocation that failed) ends the others' work too; the
  // exception leaves here, on the calling thread, once all are back.
  FirstException failure;
  auto work = [&] {
    failure.Catch([&] {
      for (std::size_t j = next++; j < pending.size() && !failure.Failed(); j = next++) {
        const std::size_t i = pending[j];
        outcomes[i] = examine(files[i], known[i], std::move(remembered[i]), cache);
      }
    });
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({hw, 8, pending.size()});
  if (threads <= 1) {
    work();
    failure.Rethrow();
    return outcomes;
  }
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the ones running (and this thread) take all the work
    }
  }
  work();
  pool.clear();  // joins
  failure.Rethrow();
  return outcomes;
}

}  // namespace

void setAfterReadHookForTesting(std::function<void(const std::string& path)> hook) {
  afterReadHook = std::move(hook);
}

std::vector<std::string> supportedSources() { return {"codex", "claude-code", "qwen-code"}; }

Report Sync(const std::string& archivePath, const std::string& home) {
  Report report;
  report.Sources.emplace();
  report.AvailableSources.emplace();
  report.SupportedSources = supportedSources();

  auto lock = acquireSyncLock(archivePath + ".sync.lock");
  if (!lock) {
    report.Warnings.push_back(lock.error().message());
    return report;
  }

  std::string homeDir = home;
  if (TrimSpace(homeDir).empty()) {
    auto h = HomeDir();
    if (!h) {
      report.Warnings.push_back(h.error().message());
      return report;
    }
    homeDir = std::move(*h);
  }

  const std::string manifestPath = archivePath + ".sync.json";
  Manifest manifest = loadManifest(manifestPath);
  struct stat st;
  if (::stat(archivePath.c_str(), &st) != 0 && errno == ENOENT) {
    // A new archive: read everything again into it.
    manifest = Manifest{};
  }

  std::vector<sourceFile> files = discover(homeDir, report);
  for (const sourceFile& f : files) (*report.AvailableSources)[f.Provider]++;
  fingerprintCache::process().prepare(files);

  std::vector<fileOutcome> outcomes = examineAll(files, manifest);
  std::vector<archive::Conversation> batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    fileOutcome& o = outcomes[i];
    report.Scanned++;
    if (o.unchanged) {
      report.Skipped++;
      continue;
    }
    if (!o.warning.empty()) {
      report.Warnings.push_back(std::move(o.warning));
      continue;
    }
    if (!o.record) continue;
    manifest.Files[manifestKey(files[i].Path)] = std::move(o.fp);
    if (o.conversation) {
      batch.push_back(std::move(*o.conversation));
      (*report.Sources)[files[i].Provider]++;
    }
  }
  outcomes.clear();

  if (!batch.empty()) {
    archive::MergeCounts counts;
    auto updated = archive::Update(archivePath, [&](archive::Store& store) -> Status {
      counts = archive::Merge(store, std::move(batch));
      return {};
    });
    if (!updated) {
      // Not saving the manifest makes every changed file count as changed again.
      report.Warnings.push_back("updating Kest archive: " + updated.error().message());
      return report;
    }
    report.Imported = counts.Added;
    report.Updated = counts.Updated;
  }

  if (auto saved = saveManifest(manifestPath, manifest); !saved) {
    report.Warnings.push_back("saving sync state: " + saved.error().message());
  }
  return report;
}

JsonValue ToJson(const Report& report) {
  auto counts = [](const std::optional<Report::Counts>& m) {
    if (!m) return JsonValue();
    JsonValue v = JsonValue::Object();
    for (const auto& [provider, n] : *m) v.Set(provider, n);
    return v;
  };
  auto list = [](const std::vector<std::string>& items) {
    JsonValue v = JsonValue::Array();
    for (const std::string& s : items) v.Push(s);
    return v;
  };
  JsonValue v = JsonValue::Object();
  v.Set("scanned", report.Scanned);
  v.Set("imported", report.Imported);
  v.Set("updated", report.Updated);
  v.Set("unchanged", report.Skipped);
  v.Set("sources", counts(report.Sources));
  v.Set("available_sources", counts(report.AvailableSources));
  v.Set("supported_sources", report.SupportedSources ? list(*report.SupportedSources) : JsonValue());
  if (!report.Warnings.empty()) v.Set("warnings", list(report.Warnings));
  return v;
}

void WriteReport(JsonWriter& w, const Report& report) { w.Value(ToJson(report)); }

std::string ReportJSON(const Report& report) {
  std::string out;
  JsonWriter w(out);
  WriteReport(w, report);
  return out;
}

}  // namespace kest::autosync
