#include "autosync/manifest.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::autosync {
namespace {

// Anything but a regular file (a FIFO there must not hang a sync) is unreadable.
bool readWholeFile(const std::string& path, std::string* out) {
  auto opened = kestfs::OpenRegular(path);
  if (!opened) return false;
  struct stat st;
  if (::fstat(opened->get(), &st) == 0 && st.st_size > 0) out->reserve(static_cast<std::size_t>(st.st_size));
  return kestfs::ReadAll(opened->get(), out, path).has_value();
}

// A JSON integer member as a typed record reads it: missing or null is 0, anything
// but an integer fails.
bool decodeInt(const JsonValue& object, std::string_view name, std::int64_t* out) {
  const JsonValue* v = object.Find(name);
  if (v == nullptr || v->IsNull()) {
    *out = 0;
    return true;
  }
  auto n = v->AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool decodeFingerprint(const JsonValue& v, Fingerprint* fp) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  if (!decodeInt(v, "size", &fp->Size) || !decodeInt(v, "modified_ns", &fp->ModifiedNs)) return false;
  const JsonValue* sig = v.Find("signature");
  if (sig == nullptr || sig->IsNull()) return true;
  if (!sig->IsString()) return false;
  fp->Signature = sig->AsString();
  return true;
}

// The manifest this process last wrote, with what stat said about the file right
// after. The manifest is derived state written only under the sync lock, and always
// replaced by a rename: while the file at the path is still that very file (same
// device, inode, size, modification and change time) its content is the one kept
// here, and a long-lived process need not decode it again.
struct manifestMemo {
  std::mutex mu;
  bool valid = false;
  std::string path;
  struct stat identity {};
  Manifest manifest;
  std::string encoded;
};

manifestMemo& memo() {
  static manifestMemo m;
  return m;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Manifest decodeManifest(const std::string& data) {
  auto root = ParseJson(data);
  if (!root || !root->IsObject()) return Manifest{};
  std::int64_t version = 0;
  if (!decodeInt(*root, "version", &version) || version != kManifestVersion) return Manifest{};
  Manifest m;
  const JsonValue* files = root->Find("files");
  if (files == nullptr || files->IsNull()) return m;
  if (!files->IsObject()) return Manifest{};
  for (const JsonMember& member : files->Members()) {
    Fingerprint fp;
    if (!decodeFingerprint(member.value, &fp)) return Manifest{};
    // Decoded into a map, a later duplicate key wins.
    m.Files[member.name] = std::move(fp);
  }
  return m;
}

}  // namespace

std::string manifestKey(std::string_view cleanedPath) {
  if (ValidUTF8(cleanedPath)) return std::string(cleanedPath);
  return ToValidUTF8(cleanedPath);
}

Manifest loadManifest(const std::string& path) {
  {
    manifestMemo& mm = memo();
    std::lock_guard<std::mutex> lock(mm.mu);
    struct stat st;
    if (mm.valid && mm.path == path && ::stat(path.c_str(), &st) == 0 && sameFile(st, mm.identity)) {
      return mm.manifest;
    }
  }
  std::string data;
  if (!readWholeFile(path, &data)) return Manifest{};
  return decodeManifest(data);
}

std::string encodeManifest(const Manifest& manifest) {
  std::string out;
  out.reserve(64 + manifest.Files.size() * 200);
  JsonWriter w(out, /*indent=*/true);
  // Every object's keys in ascending byte order: files before version, and each
  // fingerprint's modified_ns, signature, size. std::map orders the paths.
  w.BeginObject();
  w.Key("files");
  w.BeginObject();
  for (const auto& [key, fp] : manifest.Files) {
    w.Key(key);
    w.BeginObject();
    w.Key("modified_ns");
    w.Int(fp.ModifiedNs);
    w.Key("signature");
    w.String(fp.Signature);
    w.Key("size");
    w.Int(fp.Size);
    w.EndObject();
  }
  w.EndObject();
  w.Key("version");
  w.Int(manifest.Version);
  w.EndObject();
  out.push_back('\n');
  return out;
}

Status saveManifest(const std::string& path, const Manifest& manifest) {
  manifestMemo& mm = memo();
  std::lock_guard<std::mutex> memoLock(mm.mu);
  const bool same = mm.valid && mm.path == path && mm.manifest == manifest;
  mm.valid = false;
  std::string encoded;
  if (!same) encoded = encodeManifest(manifest);
  const std::string& data = same ? mm.encoded : encoded;
  const std::string dir = DirName(path);
  if (auto s = kestfs::MkdirPrivate(dir); !s) return s;

  // A private temporary beside the manifest, "<name>.<n>.tmp" (never ending in
  // ".json"). No sync: the rename already keeps readers from a half-written file,
  // and after a crash a lost or empty manifest only means that every transcript is
  // read again. Forcing it to disk would cost a flush before every search of the
  // MCP server, which syncs first.
  kestfs::ReplaceOptions options;
  const std::string tmpPrefix = BaseName(path) + ".";
  options.tmpPrefix = tmpPrefix;
  options.tmpSuffix = ".tmp";
  options.sync = false;
  options.errorsNameTemp = true;
  auto file = kestfs::PendingFile::Create(path, options);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  struct stat written;
  if (auto s = file->Commit(&written); !s) return s;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_dev == written.st_dev && st.st_ino == written.st_ino) {
    mm.valid = true;
    mm.path = path;
    mm.identity = st;
    if (!same) {
      mm.manifest = manifest;
      mm.encoded = std::move(encoded);
    }
  }
  return {};
}

}  // namespace kest::autosync
