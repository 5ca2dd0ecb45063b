// The user's API key in the desktop's Secret Service (libsecret): one item in the
// default collection, labelled "kest-api-key", under kest's own schema whose one
// attribute holds the target name "kest-api-key". The secret is the key as UTF-8.
//
// How the store's absence reads: with no session bus, or no Secret Service on it,
// there is no stored key and nothing to delete, while a write fails with a message
// that names the environment variables that can carry the key instead. A locked
// keyring that cannot prompt hides its items the same way. Any other failure of the
// service is an error. Without libsecret (or GLib) on the machine no store can be
// reached either and there is nothing to delete, but a read or a write fails naming
// the library, since a key may well be stored and merely out of reach.
//
// Each call is made in a program of its own (kest started again with
// kSecretCallArgument), which the calling thread waits for: GLib's threads stay
// there, and so does GLib's abort when one of them cannot start (a limit on the
// user's processes), which is then the call's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::config {

// The target name of the stored key (also the item's label).
inline constexpr std::string_view kKeyTarget = "kest-api-key";

// The stored key, or nothing when none is stored (or no store can be reached).
Result<std::optional<std::string>> ReadStoredKey();
// Creates or replaces the stored key. A key that is not valid UTF-8 is refused.
Status WriteStoredKey(std::string_view key);
// Removes the stored key; an absent key (or an unreachable store) is no failure.
Status DeleteStoredKey();
// False when no Secret Service can be reached (no session bus, or nothing on it
// owns the service), so a key could not be stored. A service that answers with
// another failure counts as reachable: storing then says what went wrong.
bool KeyStoreReachable();

// The first argument that makes kest serve one call of the above for the kest
// that started it (ServeSecretCall), the call's name following it.
inline constexpr std::string_view kSecretCallArgument = "--kest-secret-service-call";
// Makes the call named op in this process: a key to store comes on standard
// input, the answer goes to standard output. Returns the exit status.
int ServeSecretCall(std::string_view op);
// The program started for each call: the running one unless set here, by a
// program other than kest (a benchmark) that names kest.
void SetSecretCallProgram(std::string program);

}  // namespace kest::config
