/*
 * Reads and writes the user's settings in ~/.kest/config.toml and joins them with the API key kept
 * in the secret store. Loading starts from the defaults, lays the file's values over them, then
 * takes the stored key if the file gave none. Saving turns the settings into text, decodes that
 * text again as a check, updates the key store and replaces the file last. An empty key on saving
 * deletes the stored one, so settings must have their key loaded before they are saved. Failures
 * come back as Result or Status; the TOML parser's exceptions end inside DecodeConfig.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <toml++/toml.h>

#include "base/paths.h"
#include "base/quote.h"
#include "base/toml_depth.h"
#include "config/secret_store.h"
#include "kestfs/kestfs.h"
#include "kestfs/replace.h"

namespace kest::config {

namespace {

// config.toml is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string_view tomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

Error wrongType(std::string_view key, std::string_view want, const toml::node& got) {
  return Error(std::string(key) + ": expected " + std::string(want) + ", found " +
               std::string(tomlTypeName(got.type())));
}

// The table under name, or null when the file has none; another kind is an error.
Result<const toml::table*> subTable(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (n == nullptr) return static_cast<const toml::table*>(nullptr);
  if (!n->is_table()) return Fail(wrongType(name, "a table", *n));
  return n->as_table();
}

// A missing key is no error and leaves into untouched, which is how the defaults set by
// DecodeConfig survive a partial file. A key of another type fails with its full name: model = 5
// under [engine] gives "engine.model: expected a string, found an integer".
Status readString(const toml::table& t, std::string_view table, std::string_view key, std::string& into) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string()) return Fail(wrongType(std::string(table) + "." + std::string(key), "a string", *n));
  into = n->as_string()->get();
  return {};
}

Status readBool(const toml::table& t, std::string_view table, std::string_view key, bool& into) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_boolean()) return Fail(wrongType(std::string(table) + "." + std::string(key), "a boolean", *n));
  into = n->as_boolean()->get();
  return {};
}

// Follows symbolic links from path to the file they finally name (which may not
// exist yet), so that a saved config.toml that is a link stays one.
Result<std::string> finalTarget(std::string path) {
  // The bound turns a circle of links into the ELOOP error below instead of an endless loop.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      // ENOENT also ends a chain whose last link points at a file not yet created; that name is
      // returned, so the save creates the file there.
      if (errno == EINVAL || errno == ENOENT) return path;  // not a link, or nothing there
      return Fail(OSError("readlink", path, errno));
    }
    // readlink writes no terminating zero, so the length has to come from n.
    std::string target(buf, static_cast<std::size_t>(n));
    // A relative target counts from the directory of the link, not from the working directory:
    // /a/b/config.toml linking to real.toml goes on with /a/b/real.toml.
    path = target.starts_with('/') ? CleanPath(target) : JoinPath(DirName(path), target);
  }
  return Fail(OSError("open", path, ELOOP));
}

// Replaces path by data whole: a link is followed to the file it names, whose mode
// is kept (0600 when there is none), synced. The temporary ends ".tmp-<n>"; errors
// name it, as the file being written.
Status replaceWhole(const std::string& path, std::string_view data) {
  auto target = finalTarget(path);
  if (!target) return Fail(target.error().Wrap("creating config file"));
  kestfs::ReplaceOptions options;
  const std::string tmpPrefix = BaseName(*target) + ".tmp-";
  options.tmpPrefix = tmpPrefix;
  // The temporary takes the place of the old file, so without this a mode the user had set would
  // be lost with each save.
  options.keepMode = true;
  options.errorsNameTemp = true;
  auto file = kestfs::PendingFile::Create(*target, options);
  if (!file) return Fail(file.error().Wrap("creating config file"));
  if (auto s = file->Write(data); !s) return Fail(s.error().Wrap("encoding config"));
  if (auto s = file->Commit(); !s) return Fail(s.error().Wrap("creating config file"));
  return {};
}

// The file's text: a regular file opened without blocking (a FIFO there is an
// error, not a hang), read up to the cap.
Result<std::string> readConfigFile(const std::string& path) {
  auto text = kestfs::ReadRegular(path, kMaxConfigBytes);
  if (!text) return Fail(text.error());
  // Exactly 1048576 bytes still pass; one byte more is refused here, before the text reaches the
  // parser.
  if (text->size() > kMaxConfigBytes) return Fail(Error("read " + path + ": file is larger than 1 MiB"));
  return text;
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Result<std::string> KestDir() {
  auto home = HomeDir();
  if (!home) return Fail(home.error().Wrap("resolving home directory"));
  return JoinPath(*home, ".kest");
}

Result<std::string> ConfigPath() {
  auto dir = KestDir();
  if (!dir) return Fail(dir.error());
  return JoinPath(*dir, "config.toml");
}

// Unknown tables and keys are ignored, while a known one of the wrong type fails the whole decode,
// so a caller never gets half-read settings. sourceName only labels the text for the parser.
Result<Config> DecodeConfig(std::string_view text, std::string_view sourceName) {
  Config cfg = DefaultConfig();
  // Checked first: the library would exhaust the stack on a header or key
  // thousands of parts long.
  if (auto deep = CheckTomlDepth(text); !deep) return Fail(deep.error());
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail("line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                std::string(e.description()));
  }
  auto engine = subTable(root, "engine");
  if (!engine) return Fail(engine.error());
  if (*engine != nullptr) {
    const toml::table& t = **engine;
    // Each key is paired with the field it fills, so a new string setting under [engine] needs a
    // row here and a line in EncodeConfig; with only one of them, SaveConfig's read-back check
    // fails once the value differs from its default.
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"provider", &cfg.Engine.Provider},
                              {"base_url", &cfg.Engine.BaseURL},
                              {"model", &cfg.Engine.Model},
                              {"api_key", &cfg.Engine.APIKey}}) {
      if (auto s = readString(t, "engine", key, *field); !s) return Fail(s.error());
    }
  }
  auto display = subTable(root, "display");
  if (!display) return Fail(display.error());
  if (*display != nullptr) {
    if (auto s = readBool(**display, "display", "show_token_meter", cfg.Display.ShowTokenMeter); !s) {
      return Fail(s.error());
    }
  }
  auto safety = subTable(root, "safety");
  if (!safety) return Fail(safety.error());
  if (*safety != nullptr) {
    if (auto s = readString(**safety, "safety", "permission_mode", cfg.Safety.PermissionMode); !s) {
      return Fail(s.error());
    }
  }
  return cfg;
}

// The API key is deliberately absent from the text, although DecodeConfig accepts api_key. The
// text is built from cfg alone, so comments and unknown keys in an existing config.toml do not
// survive a save.
Result<std::string> EncodeConfig(const Config& cfg) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) -> Status {
    auto q = TomlQuote(value);
    if (!q) return Fail("encoding config: " + std::string(key) + " is not valid UTF-8");
    out += "  ";
    out += key;
    out += " = ";
    out += *q;
    out += "\n";
    return {};
  };
  out += "[engine]\n";
  if (auto s = line("provider", cfg.Engine.Provider); !s) return Fail(s.error());
  if (auto s = line("base_url", cfg.Engine.BaseURL); !s) return Fail(s.error());
  if (auto s = line("model", cfg.Engine.Model); !s) return Fail(s.error());
  out += "\n[display]\n";
  out += cfg.Display.ShowTokenMeter ? "  show_token_meter = true\n" : "  show_token_meter = false\n";
  out += "\n[safety]\n";
  if (auto s = line("permission_mode", cfg.Safety.PermissionMode); !s) return Fail(s.error());
  return out;
}

Result<Config> LoadConfigFile() {
  auto path = ConfigPath();
  if (!path) return Fail(path.error());
  Config cfg = DefaultConfig();
  struct stat st;
  // Only ENOENT means defaults. Any other stat failure, such as a directory that may not be
  // searched, goes on to the read so that it is reported rather than hidden behind default
  // settings. stat follows links, so a link to a missing file also gives the defaults.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    // No file: the defaults.
  } else {
    auto text = readConfigFile(*path);
    if (!text) return Fail(text.error().Wrap("decoding config (" + *path + ")"));
    auto decoded = DecodeConfig(*text, *path);
    if (!decoded) return Fail(decoded.error().Wrap("decoding config (" + *path + ")"));
    cfg = std::move(*decoded);
  }
  return cfg;
}

// A key written in config.toml wins, and the store is then not even read. Having no stored key is
// not an error: the field just stays empty.
Status LoadStoredKey(Config& cfg) {
  if (!cfg.Engine.APIKey.empty()) return {};
  auto stored = ReadStoredKey();
  if (!stored) return Fail(stored.error());
  if (*stored) cfg.Engine.APIKey = std::move(**stored);
  return {};
}

Result<Config> LoadConfig() {
  auto cfg = LoadConfigFile();
  if (!cfg) return cfg;
  if (auto s = LoadStoredKey(*cfg); !s) return Fail(s.error());
  return cfg;
}

Status SaveConfig(const Config& cfg) {
  auto dir = KestDir();
  if (!dir) return Fail(dir.error());
  auto text = EncodeConfig(cfg);
  if (!text) return Fail(text.error());
  // What is about to replace the file must read back as the same settings.
  auto check = DecodeConfig(*text, "config.toml");
  if (!check) return Fail(check.error().Wrap("encoding config"));
  // The encoded text carries no key, so the comparison must be made against a copy without one.
  Config want = cfg;
  want.Engine.APIKey.clear();
  if (!(*check == want)) return Fail("encoding config: the written settings do not read back unchanged");

  if (auto s = kestfs::MkdirPrivate(*dir); !s) return Fail(s.error().Wrap("creating config directory"));
  // The store is updated before the file is replaced: if that fails, config.toml is still as it
  // was, including an api_key written in it.
  if (!cfg.Engine.APIKey.empty()) {
    if (auto s = WriteStoredKey(cfg.Engine.APIKey); !s) return s;
  } else {
    if (auto s = DeleteStoredKey(); !s) return s;
  }
  return replaceWhole(JoinPath(*dir, "config.toml"), *text);
}

Status SaveModel(std::string_view model) {
  // LoadConfig rather than LoadConfigFile, because SaveConfig would take the empty key of the
  // latter as an order to delete the stored one.
  auto cfg = LoadConfig();
  if (!cfg) return Fail(cfg.error());
  cfg->Engine.Model = std::string(model);
  return SaveConfig(*cfg);
}

}  // namespace kest::config
