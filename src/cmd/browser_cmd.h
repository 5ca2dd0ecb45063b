// kest browser install, kest browser host, and the start of the program by a
// browser as the extension's native-messaging host.
//
// install writes two files into ~/.kest/browser: the native-messaging manifest
// (<host name>.json) and settings.json, which names the archive. The browsers
// find a host through a copy of the manifest in their own configuration folders:
// <config>/google-chrome, <config>/chromium and <config>/microsoft-edge, each in
// its NativeMessagingHosts folder.
// Each action gets its flags and arguments as a plain struct; the parser fills it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::cmd {

// The host's name: the manifest's "name", its file name without ".json", and what
// the extension passes to the browser to reach the host.
inline constexpr std::string_view kBrowserHostName = "dev.kest.memory";
inline constexpr std::string_view kDefaultExtensionID = "mdecpphfongendicbampfplllgbmeokj";

// Exactly 32 characters, each a lower-case letter from a to p (the form of every
// Chrome extension ID).
bool validExtensionID(std::string_view id);

// kest browser install: registers the program with Chrome and Edge.
struct BrowserInstallOptions {
  std::string store;        // --store (persistent on browser) as given ("" for the default archive)
  std::string extensionID;  // --extension-id, default the published extension
  std::string executable;   // the running program; "" asks the system
};
// Writes the manifest and settings.json, then the browsers' manifest copies (Chrome,
// Chromium, Edge, in that order; the first failure stops the command with
// "registering browser host: <cause>" and the files already written remain), then
// prints the success line on out.
Status runBrowserInstall(const BrowserInstallOptions& opts, std::ostream& out);

// kest browser host: serves the native-messaging host on the given streams without
// the origin check.
struct BrowserHostOptions {
  std::string store;  // --store as given ("" for the default archive)
  int in = 0;         // the browser's end of the pipe: requests
  int out = 1;        // replies; nothing else is ever written there
};
Status runBrowserHostCommand(const BrowserHostOptions& opts);

// The native-messaging start: the browser runs kest with the extension's origin as
// the first argument.
struct BrowserHostStart {
  std::string origin;  // the first program argument, "chrome-extension://<id>/"
  int in = 0;
  int out = 1;
};
// The origin must be one that the installed manifest allows, byte for byte; the
// archive is the one settings.json names. Serves the host until the browser closes
// the pipe.
Status runBrowserHost(const BrowserHostStart& start);

}  // namespace kest::cmd
