#include "cmd/browser_cmd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "browserbridge/host.h"
#include "cmd/memory_cmd.h"
#include "cmd/memory_signals.h"
#include "cmd/version.h"
#include "kestfs/kestfs.h"

namespace kest::cmd {
namespace {

constexpr std::string_view kManifestDescription = "Kest local project memory";
// Our own small files; anything bigger is not one of them.
constexpr std::size_t kMaxBrowserFileBytes = 1 << 20;

std::string browserDir(std::string_view home) { return JoinPath(home, ".kest", "browser"); }
std::string manifestFile() { return std::string(kBrowserHostName) + ".json"; }

// The manifest: two-space indentation, no line break at the end.
std::string manifestJSON(std::string_view program, std::string_view extensionID) {
  std::string out;
  JsonWriter w(out, /*indent=*/true);
  w.BeginObject();
  w.Key("name");
  w.String(kBrowserHostName);
  w.Key("description");
  w.String(kManifestDescription);
  w.Key("path");
  w.String(program);
  w.Key("type");
  w.String("stdio");
  w.Key("allowed_origins");
  w.BeginArray();
  w.String("chrome-extension://" + std::string(extensionID) + "/");
  w.EndArray();
  w.EndObject();
  return out;
}

std::string settingsJSON(std::string_view store) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("store");
  w.String(store);
  w.EndObject();
  return out;
}

// Where each browser looks for the user's native-messaging hosts, in the order
// they are registered: Chrome, Chromium, Edge. Chrome and Chromium honour
// CHROME_CONFIG_HOME before the XDG configuration folder.
Result<std::vector<std::string>> hostManifestDirs() {
  auto config = ConfigDir();
  if (!config) return Fail(config.error());
  std::string chrome = *config;
  if (const char* c = std::getenv("CHROME_CONFIG_HOME"); c != nullptr && c[0] != '\0') chrome = c;
  return std::vector<std::string>{
      JoinPath(chrome, "google-chrome", "NativeMessagingHosts"),
      JoinPath(chrome, "chromium", "NativeMessagingHosts"),
      JoinPath(*config, "microsoft-edge", "NativeMessagingHosts"),
  };
}

Status registerHost(std::string_view manifest) {
  auto dirs = hostManifestDirs();
  if (!dirs) return Fail(dirs.error());
  for (const std::string& dir : *dirs) {
    if (auto made = kestfs::MkdirPrivate(dir); !made) return made;
    if (auto written = kestfs::WritePrivate(JoinPath(dir, manifestFile()), manifest); !written) return written;
  }
  return {};
}

Result<std::string> readBrowserFile(const std::string& path) {
  // Only a regular file: a FIFO put there must not hang the browser's host.
  auto opened = kestfs::OpenRegular(path);
  if (!opened) return Fail(opened.error());
  std::string data;
  Status read = kestfs::ReadAll(opened->get(), &data, path, kMaxBrowserFileBytes);
  if (!read) return Fail(read.error());
  if (data.size() > kMaxBrowserFileBytes) return Fail(path + ": file too large");
  return data;
}

// The allowed origins of the installed manifest. The other members are checked
// for their kind only.
Result<std::vector<std::string>> manifestOrigins(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->IsNull()) return std::vector<std::string>{};
  if (!parsed->IsObject()) return Fail("cannot decode " + std::string(parsed->TypeName()) + " as a browser manifest");
  for (std::string_view key : {"name", "description", "path", "type"}) {
    const JsonValue* v = parsed->Find(key);
    if (v != nullptr && !v->IsNull() && !v->IsString()) {
      return Fail("cannot decode " + std::string(v->TypeName()) + " into " + std::string(key) + " (string)");
    }
  }
  std::vector<std::string> origins;
  const JsonValue* list = parsed->Find("allowed_origins");
  if (list == nullptr || list->IsNull()) return origins;
  if (!list->IsArray()) {
    return Fail("cannot decode " + std::string(list->TypeName()) + " into allowed_origins (list)");
  }
  for (const JsonValue& v : list->Items()) {
    if (!v.IsNull() && !v.IsString()) {
      return Fail("cannot decode " + std::string(v.TypeName()) + " into allowed_origins (string)");
    }
    origins.push_back(v.AsString());
  }
  return origins;
}

// settings.json: an object of string values; its "store".
Result<std::string> settingsStore(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsNull() && !parsed->IsObject()) {
    return Fail("cannot decode " + std::string(parsed->TypeName()) + " as browser settings");
  }
  for (const JsonMember& m : parsed->Members()) {
    if (!m.value.IsNull() && !m.value.IsString()) {
      return Fail("cannot decode " + std::string(m.value.TypeName()) + " into settings value (string)");
    }
  }
  const JsonValue* store = parsed->FindExact("store");
  return store == nullptr ? std::string() : store->AsString();
}

Status serve(std::string archivePath, std::string home, int in, int out) {
  // The browser may close its end at any time; that is a write error for this
  // request, not a signal that kills the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  ShutdownSignals signals;
  browserbridge::Host host{std::move(archivePath), std::move(home), Version()};
  return host.Serve(in, out, signals.context());
}

}  // namespace

bool validExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

Status runBrowserInstall(const BrowserInstallOptions& options, std::ostream& out) {
  if (!validExtensionID(options.extensionID)) {
    return Fail("--extension-id must be the 32-letter ID shown by the Kest extension");
  }
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto program = ProgramPath(options.executable);
  if (!program) return Fail(program.error());
  auto store = resolvedMemoryStore(options.store);
  if (!store) return Fail(store.error());

  const std::string dir = browserDir(*home);
  if (auto made = kestfs::MkdirPrivate(dir); !made) return made;
  const std::string manifest = manifestJSON(*program, options.extensionID);
  if (auto w = kestfs::WritePrivate(JoinPath(dir, manifestFile()), manifest); !w) return w;
  if (auto w = kestfs::WritePrivate(JoinPath(dir, "settings.json"), settingsJSON(*store)); !w) return w;
  if (auto registered = registerHost(manifest); !registered) {
    return Fail(registered.error().Wrap("registering browser host"));
  }

  out << "Kest browser connected. Open the extension, select a project, and enable capture. Updates "
         "replacing this installed executable are used automatically.\n";
  return {};
}

Status runBrowserHostCommand(const BrowserHostOptions& options) {
  auto store = resolvedMemoryStore(options.store);
  if (!store) return Fail(store.error());
  auto home = HomeDir();
  return serve(std::move(*store), home ? *home : std::string(), options.in, options.out);
}

Status runBrowserHost(const BrowserHostStart& start) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  const std::string dir = browserDir(*home);

  auto manifest = readBrowserFile(JoinPath(dir, manifestFile()));
  if (!manifest) return Fail(manifest.error().Wrap("Kest browser is not connected"));
  auto origins = manifestOrigins(*manifest);
  if (!origins) return Fail(origins.error());
  bool approved = false;
  for (const std::string& o : *origins) approved = approved || o == start.origin;
  if (!approved) return Fail("Unapproved extension origin");

  auto settings = readBrowserFile(JoinPath(dir, "settings.json"));
  if (!settings) return Fail(settings.error());
  auto store = settingsStore(*settings);
  if (!store) return Fail(store.error());
  if (TrimSpace(*store).empty()) return Fail("Missing browser memory store");

  return serve(std::move(*store), std::move(*home), start.in, start.out);
}

}  // namespace kest::cmd
