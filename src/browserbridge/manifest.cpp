/*
 * Writes the files through which a browser starts the host, and later reads two of them back to
 * choose the archive for a start. InstallHost puts one manifest text and settings.json under the
 * home folder, then registers copies of the manifest with the browsers. ApprovedStore works from
 * the home folder alone: it looks for the origin in the manifest there and, once that is found,
 * takes the store from settings.json. The two share no memory, just these files, so an origin is
 * approved after an install that named its extension.
 */
#include "browserbridge/manifest.h"

#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "kestfs/kestfs.h"

namespace kest::browserbridge {
namespace {

constexpr std::string_view kManifestDescription = "Kest local project memory";
// Our own small files; anything bigger is not one of them.
constexpr std::size_t kMaxBrowserFileBytes = 1 << 20;

std::string browserDir(std::string_view home) { return JoinPath(home, ".kest", "browser"); }
std::string manifestFile() { return std::string(kHostName) + ".json"; }

Result<std::string> readBrowserFile(const std::string& path) {
  // Only a regular file: a FIFO put there must not hang the browser's host.
  auto data = kestfs::ReadRegular(path, kMaxBrowserFileBytes);
  if (!data) return Fail(data.error());
  // The bound is inclusive: 1,048,576 bytes pass this check and 1,048,577 do not.
  if (data->size() > kMaxBrowserFileBytes) return Fail(path + ": file too large");
  return data;
}

// The folders are made without asking whether that browser is installed.
Status registerHost(std::string_view manifest) {
  auto dirs = HostManifestDirs();
  if (!dirs) return Fail(dirs.error());
  for (const std::string& dir : *dirs) {
    if (auto made = kestfs::MkdirPrivate(dir); !made) return made;
    if (auto written = kestfs::WritePrivate(JoinPath(dir, manifestFile()), manifest); !written) return written;
  }
  return {};
}

}  // namespace

bool ValidExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::string ManifestJSON(std::string_view program, std::string_view extensionID) {
  std::string out;
  JsonWriter w(out, /*indent=*/true);
  w.BeginObject();
  w.Key("name");
  w.String(kHostName);
  w.Key("description");
  w.String(kManifestDescription);
  w.Key("path");
  w.String(program);
  w.Key("type");
  w.String("stdio");
  w.Key("allowed_origins");
  w.BeginArray();
  // The closing slash is part of the origin. ApprovedStore compares whole strings, so an entry
  // without it would match no origin that has one.
  w.String("chrome-extension://" + std::string(extensionID) + "/");
  w.EndArray();
  w.EndObject();
  return out;
}

Result<std::vector<std::string>> ManifestOrigins(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->IsNull()) return std::vector<std::string>{};
  if (!parsed->IsObject()) return Fail("cannot decode " + std::string(parsed->TypeName()) + " as a browser manifest");
  // Find also matches without regard to case, so {"TYPE":true} fails here, and the error names the
  // key as listed: "into type (string)".
  for (std::string_view key : {"name", "description", "path", "type"}) {
    const JsonValue* v = parsed->Find(key);
    if (v != nullptr && !v->IsNull() && !v->IsString()) {
      return Fail("cannot decode " + std::string(v->TypeName()) + " into " + std::string(key) + " (string)");
    }
  }
  std::vector<std::string> origins;
  const JsonValue* list = parsed->Find("allowed_origins");
  // No list is not an error; ApprovedStore then finds no match and answers "Unapproved extension
  // origin".
  if (list == nullptr || list->IsNull()) return origins;
  if (!list->IsArray()) {
    return Fail("cannot decode " + std::string(list->TypeName()) + " into allowed_origins (list)");
  }
  for (const JsonValue& v : list->Items()) {
    if (!v.IsNull() && !v.IsString()) {
      return Fail("cannot decode " + std::string(v.TypeName()) + " into allowed_origins (string)");
    }
    // A null entry keeps its place as an empty string: ["a",null,"b"] gives "a", "", "b".
    origins.push_back(v.AsString());
  }
  return origins;
}

std::string SettingsJSON(std::string_view store) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("store");
  w.String(store);
  w.EndObject();
  return out;
}

Result<std::string> SettingsStore(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsNull() && !parsed->IsObject()) {
    return Fail("cannot decode " + std::string(parsed->TypeName()) + " as browser settings");
  }
  // Unlike the manifest, members of any name are checked: {"store":"/a.json","n":1} fails although
  // its store is readable.
  for (const JsonMember& m : parsed->Members()) {
    if (!m.value.IsNull() && !m.value.IsString()) {
      return Fail("cannot decode " + std::string(m.value.TypeName()) + " into settings value (string)");
    }
  }
  // With FindExact, a member spelled "Store" counts as absent and gives "".
  const JsonValue* store = parsed->FindExact("store");
  return store == nullptr ? std::string() : store->AsString();
}

Result<std::vector<std::string>> HostManifestDirs() {
  auto config = ConfigDir();
  if (!config) return Fail(config.error());
  std::string chrome = *config;
  // An empty variable counts as unset. With /x here and /c as the configuration folder, Chrome and
  // Chromium get folders under /x and Edge stays under /c.
  if (const char* c = std::getenv("CHROME_CONFIG_HOME"); c != nullptr && c[0] != '\0') chrome = c;
  return std::vector<std::string>{
      JoinPath(chrome, "google-chrome", "NativeMessagingHosts"),
      JoinPath(chrome, "chromium", "NativeMessagingHosts"),
      JoinPath(*config, "microsoft-edge", "NativeMessagingHosts"),
  };
}

Status InstallHost(std::string_view home, std::string_view program, std::string_view extensionID,
                   std::string_view store) {
  const std::string dir = browserDir(home);
  if (auto made = kestfs::MkdirPrivate(dir); !made) return made;
  // Built once, so the home file and the browsers' copies are the same bytes.
  const std::string manifest = ManifestJSON(program, extensionID);
  if (auto w = kestfs::WritePrivate(JoinPath(dir, manifestFile()), manifest); !w) return w;
  if (auto w = kestfs::WritePrivate(JoinPath(dir, "settings.json"), SettingsJSON(store)); !w) return w;
  // Registration comes last: by the time a browser can find the host through a new copy, both
  // files that ApprovedStore reads are in place.
  if (auto registered = registerHost(manifest); !registered) {
    return Fail(registered.error().Wrap("registering browser host"));
  }
  return {};
}

Result<std::string> ApprovedStore(std::string_view home, std::string_view origin) {
  const std::string dir = browserDir(home);
  auto manifest = readBrowserFile(JoinPath(dir, manifestFile()));
  if (!manifest) return Fail(manifest.error().Wrap("Kest browser is not connected"));
  auto origins = ManifestOrigins(*manifest);
  if (!origins) return Fail(origins.error());
  bool approved = false;
  for (const std::string& o : *origins) approved = approved || o == origin;
  // Decided before settings.json is opened, so a refused origin gets this answer whatever state
  // the settings are in.
  if (!approved) return Fail("Unapproved extension origin");

  auto settings = readBrowserFile(JoinPath(dir, "settings.json"));
  if (!settings) return Fail(settings.error());
  auto store = SettingsStore(*settings);
  if (!store) return Fail(store.error());
  // Trimming serves the blank test alone; the store is returned with its spaces as written.
  if (TrimSpace(*store).empty()) return Fail("Missing browser memory store");
  return store;
}

}  // namespace kest::browserbridge
