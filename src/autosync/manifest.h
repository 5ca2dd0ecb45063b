// The sync manifest beside the archive (<archive>.sync.json): per transcript file,
// the fingerprint that was last read successfully. It is derived state: a missing
// or unreadable manifest only means that everything is read again.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "autosync/fingerprint.h"
#include "base/error.h"

namespace kest::autosync {

inline constexpr int kManifestVersion = 2;

struct Manifest {
  int Version = kManifestVersion;
  // Key: manifestKey of the transcript's cleaned path.
  std::map<std::string, Fingerprint> Files;

  bool operator==(const Manifest&) const = default;
};

// The manifest key of a cleaned path: the path with each byte that is not valid
// UTF-8 replaced by U+FFFD, exactly as it reads back from the JSON file, so that a
// file whose name is not UTF-8 still finds its entry.
std::string manifestKey(std::string_view cleanedPath);

// A missing, unreadable or undecodable file, or one of another version, gives an
// empty manifest.
Manifest loadManifest(const std::string& path);

// Replaces the manifest whole through a private temporary file in its directory
// (created 0700 when missing); the file is written 0600 with two-space indentation,
// keys in sorted order and a final newline.
Status saveManifest(const std::string& path, const Manifest& manifest);

// The JSON text saveManifest writes.
std::string encodeManifest(const Manifest& manifest);

}  // namespace kest::autosync
