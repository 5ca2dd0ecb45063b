// The user's settings for the coding agent: config.toml in ~/.kest, plus the API key,
// which lives in the Secret Service (secret_store.h) and never in the file.
//
// The file is loaded afresh by every command that needs it and replaced whole by
// the few that change it: each save writes a temporary file beside it, forces it to
// storage and renames it over config.toml, so a reader (another kest process) sees
// either the old file or the new one, never half of one. A config.toml that is a
// symbolic link stays one: its target is replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::config {

struct EngineConfig {
  std::string Provider;  // [engine] provider; any text, checked when a provider is built
  std::string BaseURL;   // [engine] base_url
  std::string Model;     // [engine] model: the global default model
  // The key in force from the stored settings: a legacy [engine] api_key of the file
  // when it has one, else the Secret Service's key. Saved to the Secret Service only.
  std::string APIKey;
  bool operator==(const EngineConfig&) const = default;
};

struct DisplayConfig {
  bool ShowTokenMeter = true;  // [display] show_token_meter: loaded and saved only
  bool operator==(const DisplayConfig&) const = default;
};

struct SafetyConfig {
  // [safety] permission_mode, as written; readers interpret it and take an
  // unrecognised value as "full-auto".
  std::string PermissionMode = "full-auto";
  bool operator==(const SafetyConfig&) const = default;
};

struct Config {
  EngineConfig Engine;
  DisplayConfig Display;
  SafetyConfig Safety;
  bool operator==(const Config&) const = default;
};

// Every string empty except permission_mode ("full-auto"); show_token_meter true.
Config DefaultConfig();

// The home directory joined with ".kest", or "resolving home directory: …". Does not
// create it.
Result<std::string> KestDir();
// KestDir()/config.toml.
Result<std::string> ConfigPath();

// The defaults overlaid with config.toml (absent keys keep their defaults, unknown
// keys are ignored) and the API key. A missing file gives the defaults; a file that
// cannot be read or decoded, or a key of the wrong type, gives "decoding config
// (<path>): …"; a failing Secret Service is an error too, so that no save follows a
// load that did not see the stored key. Creates and changes nothing.
Result<Config> LoadConfig();
// LoadConfig without the stored key: Engine.APIKey is only the file's legacy
// api_key. Never for a load that is saved again (SaveConfig would delete the key).
Result<Config> LoadConfigFile();
// Puts the stored key into cfg when it holds none; its errors are LoadConfig's.
Status LoadStoredKey(Config& cfg);

// Writes cfg: the key to the Secret Service (an empty key deletes the stored one),
// then the rest to config.toml in its fixed layout. A value that TOML cannot hold
// (not valid UTF-8) fails with "encoding config: …" before anything is written; a
// failed key write leaves the file as it was.
Status SaveConfig(const Config& cfg);

// Loads, sets [engine] model to model and saves; the first error unchanged.
Status SaveModel(std::string_view model);

// The text SaveConfig writes to config.toml ([engine], [display], [safety]; every key
// but api_key), or "encoding config: …" for a value that is not valid UTF-8.
Result<std::string> EncodeConfig(const Config& cfg);

// The settings held in a config.toml text, over the defaults; the API key is only the
// text's own api_key. Errors name the key (for example "engine.model: expected a
// string, found an integer") or the TOML syntax problem, without the file's path.
Result<Config> DecodeConfig(std::string_view text, std::string_view sourceName);

}  // namespace kest::config
