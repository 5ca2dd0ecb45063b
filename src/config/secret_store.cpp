#include "config/secret_store.h"

#include <libsecret/secret.h>

#include "base/lazy_library.h"
#include "base/text.h"

namespace kest::config {

namespace {

// libsecret and the GLib it runs on, opened by the first look-up of a stored key
// (openStore).
constinit LazyLibrary libsecret{KEST_LIBSECRET_1};
constinit LazyLibrary libglib{KEST_LIBGLIB_2_0};
constinit LazyLibrary libgio{KEST_LIBGIO_2_0};
KEST_LAZY_FUNCTION(libsecret, secret_password_clear_sync);
KEST_LAZY_FUNCTION(libsecret, secret_password_free);
KEST_LAZY_FUNCTION(libsecret, secret_password_lookup_sync);
KEST_LAZY_FUNCTION(libsecret, secret_password_store_sync);
KEST_LAZY_FUNCTION(libglib, g_error_free);
KEST_LAZY_FUNCTION(libglib, g_getenv);
KEST_LAZY_FUNCTION(libgio, g_dbus_error_quark);  // G_DBUS_ERROR
KEST_LAZY_FUNCTION(libgio, g_io_error_quark);    // G_IO_ERROR

// Where the key can live instead of the store; every write failure names them.
constexpr std::string_view kKeyVariablesHint =
    "set the key in KEST_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENROUTER_API_KEY or "
    "DEEPSEEK_API_KEY instead";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.kest.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns a GError and frees it on every way out.
struct ErrorHolder {
  GError* err = nullptr;
  ~ErrorHolder() {
    if (err) g_error_free(err);
  }
  std::string text() const { return err && err->message ? err->message : "unknown error"; }
};

// True when the failure only says that no Secret Service can be reached: no session
// bus at all (no address and nothing to autolaunch, or a socket nobody listens on),
// or a bus on which nothing owns the service's name.
bool serviceUnreachable(const GError* err) {
  if (err == nullptr) return false;
  if (err->domain == G_DBUS_ERROR) {
    return err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           err->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || err->code == G_DBUS_ERROR_NO_SERVER;
  }
  if (err->domain == G_IO_ERROR) {
    // Without an address GLib tries to autolaunch a bus and fails with a generic
    // error; with one, the socket is missing or refuses the connection.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return true;
    return err->code == G_IO_ERROR_NOT_FOUND || err->code == G_IO_ERROR_CONNECTION_REFUSED;
  }
  return false;
}

// libsecret and GLib, opened before any call of theirs.
Status openStore() {
  for (LazyLibrary* library : {&libsecret, &libglib, &libgio}) {
    if (auto opened = library->Open(); !opened) return opened;
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> ReadStoredKey() {
  if (auto opened = openStore(); !opened) {
    return Fail("reading API key from the Secret Service: " + opened.error().message() + "; " +
                std::string(kKeyVariablesHint));
  }
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(keySchema(), nullptr, &e.err, "target",
                                              std::string(kKeyTarget).c_str(), nullptr);
  if (e.err != nullptr) {
    if (serviceUnreachable(e.err)) return std::optional<std::string>();
    return Fail("reading API key from the Secret Service: " + e.text());
  }
  if (secret == nullptr) return std::optional<std::string>();
  std::string key(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(key));
}

Status WriteStoredKey(std::string_view key) {
  if (!ValidUTF8(key)) return Fail("storing API key in the Secret Service: the key is not valid UTF-8");
  if (auto opened = openStore(); !opened) {
    return Fail("storing API key in the Secret Service: " + opened.error().message() + "; " +
                std::string(kKeyVariablesHint));
  }
  const std::string text(key);
  const std::string target(kKeyTarget);
  ErrorHolder e;
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, target.c_str(), text.c_str(),
                                           nullptr, &e.err, "target", target.c_str(), nullptr);
  if (ok && e.err == nullptr) return {};
  if (serviceUnreachable(e.err)) {
    return Fail("storing API key: no Secret Service is available (" + e.text() + "); " +
                std::string(kKeyVariablesHint));
  }
  return Fail("storing API key in the Secret Service: " + e.text() + "; " + std::string(kKeyVariablesHint));
}

bool KeyStoreReachable() {
  if (!openStore()) return false;
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(keySchema(), nullptr, &e.err, "target",
                                              std::string(kKeyTarget).c_str(), nullptr);
  if (secret != nullptr) secret_password_free(secret);
  return !serviceUnreachable(e.err);
}

Status DeleteStoredKey() {
  // Without libsecret no store can be reached, so none holds a key of ours.
  if (!openStore()) return {};
  ErrorHolder e;
  (void)secret_password_clear_sync(keySchema(), nullptr, &e.err, "target", std::string(kKeyTarget).c_str(), nullptr);
  if (e.err == nullptr || serviceUnreachable(e.err)) return {};
  return Fail("removing API key from the Secret Service: " + e.text());
}

}  // namespace kest::config
