// How a browser finds and starts the host: the native-messaging manifest and the
// settings file beside it.
//
// Installing writes two files into <home>/.kest/browser: the manifest
// (<host name>.json) and settings.json, which names the archive. The browsers find
// the host through a copy of the manifest in their own configuration folders:
// <config>/google-chrome, <config>/chromium and <config>/microsoft-edge, each in its
// NativeMessagingHosts folder. When a browser starts the program, the origin it
// passes must be one that the installed manifest allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kest::browserbridge {

// The host's name: the manifest's "name", its file name without ".json", and what
// the extension passes to the browser to reach the host.
inline constexpr std::string_view kHostName = "dev.kest.memory";
// The published extension's ID.
inline constexpr std::string_view kDefaultExtensionID = "mdecpphfongendicbampfplllgbmeokj";

// Exactly 32 characters, each a lower-case letter from a to p (the form of every
// Chrome extension ID).
bool ValidExtensionID(std::string_view id);

// The manifest for the program and the extension: two-space indentation, no line
// break at the end.
std::string ManifestJSON(std::string_view program, std::string_view extensionID);
// The allowed origins of a manifest's text; the other members are checked for
// their kind only. A JSON null allows nothing.
Result<std::vector<std::string>> ManifestOrigins(std::string_view text);

// settings.json for the archive store: compact, {"store":…}.
std::string SettingsJSON(std::string_view store);
// The "store" of a settings text (an object of string values); "" when it has none.
Result<std::string> SettingsStore(std::string_view text);

// Where each browser looks for the user's native-messaging hosts, in the order
// they are registered: Chrome, Chromium, Edge. Chrome and Chromium honour
// CHROME_CONFIG_HOME before the XDG configuration folder.
Result<std::vector<std::string>> HostManifestDirs();

// Writes the manifest and settings.json into <home>/.kest/browser, then the
// browsers' manifest copies (Chrome, Chromium, Edge, in that order; the first
// failure stops with "registering browser host: <cause>" and the files already
// written remain).
Status InstallHost(std::string_view home, std::string_view program, std::string_view extensionID,
                   std::string_view store);

// The archive a browser start with this origin serves: the origin must be one that
// the installed manifest allows, byte for byte, and the store is the one
// settings.json names. Errors: "Kest browser is not connected: <cause>",
// "Unapproved extension origin", "Missing browser memory store", and those of
// reading and decoding the two files.
Result<std::string> ApprovedStore(std::string_view home, std::string_view origin);

}  // namespace kest::browserbridge
